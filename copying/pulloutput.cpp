#include "pulloutput.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "helpers.h"

namespace quillfen {
namespace {

// What a symbolic link points to, as written in it.
std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static unsigned counter = 0;
        const unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761UL +
                                   static_cast<unsigned long>(++counter);
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
    }
    return suffix;
}

// FILE itself, or what it points to when it is a symbolic link: the link stays, its target is
// replaced. Like cp, never through a link that points nowhere, which would replace the link by
// a file.
Parsed<std::string> followedLink(const std::string& path) {
    using Result = Parsed<std::string>;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return Result::success(path);
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
        std::string result = resolved;
        std::free(resolved);
        return Result::success(std::move(result));
    }
    const int error = errno;
    const std::string link = path + " -> " + linkTarget(path);
    if (error == ENOENT) {
        return Result::failure(path + " is a symbolic link to a file that does not exist (" + link +
                               "); it is not written through");
    }
    if (error == ELOOP) {
        return Result::failure(path + " is a symbolic link in a loop of links (" + link +
                               "); it is not written through");
    }
    return Result::failure("cannot follow the symbolic link " + link + ": " + errorText(error));
}
}  // namespace

Parsed<PullTarget> checkPullTarget(const std::string& path, const Card& card) {
    using Result = Parsed<PullTarget>;
    if (path.empty()) {
        return Result::failure("no file name given");
    }
    PullTarget target;
    target.path = path;
    const Parsed<std::string> followed = followedLink(path);
    if (!followed) {
        return Result::failure(followed.error);
    }
    const std::string& resolvedPath = *followed.value;
    const std::size_t slash = resolvedPath.rfind('/');
    target.dirPath = slash == std::string::npos ? std::string(".")
                     : slash == 0               ? std::string("/")
                                                : resolvedPath.substr(0, slash);
    target.name = slash == std::string::npos ? resolvedPath : resolvedPath.substr(slash + 1);
    if (target.name.empty() || target.name == "." || target.name == "..") {
        // "exact/": a name that only a directory may have, given to a file that is none.
        const std::string named = resolvedPath.substr(0, resolvedPath.find_last_not_of('/') + 1);
        struct stat st {};
        if (!named.empty() && ::stat(named.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            return Result::failure(path + ": " + named +
                                   " is not a directory; give the name of a disk file, without "
                                   "a slash at its end");
        }
        return Result::failure(path + " names a directory; give the name of a disk file");
    }
    target.dir.reset(::open(target.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir.valid()) {
        if (errno == ENOENT) {
            return Result::failure("cannot create " + path + ": the directory " + target.dirPath +
                                   " does not exist");
        }
        return Result::failure("cannot create " + path + ": " + target.dirPath + ": " +
                               errorText(errno));
    }
    struct stat st {};
    const bool exists = ::fstatat(target.dir.get(), target.name.c_str(), &st, 0) == 0;
    if (card.isNamedBy(target.dir.get(), target.name)) {
        return Result::failure(path + " is " + asCard(card, st) +
                               ": a volume pulled into it would replace the whole card; give "
                               "another file name");
    }
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            return Result::failure(path + " is a directory; give the name of a disk file");
        }
        if (!S_ISREG(st.st_mode)) {
            return Result::failure(path + " exists and is not a regular file; it is not replaced");
        }
    }
    return Result::success(std::move(target));
}

PullOutput::PullOutput(const PullTarget& target)
    : target_(target), file_(target.dir.get(), target.dirPath, target.name, target.path) {}

std::string PullOutput::create() {
    // Looked at again: another copy may have created the file while this one waited.
    std::optional<mode_t> existingMode;
    struct stat st {};
    if (::fstatat(target_.dir.get(), target_.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
        existed_ = true;
        existingMode = st.st_mode & 0777;
    }
    const mode_t mode = existingMode.value_or(0666 & ~currentUmask());
    if (std::string error = file_.create(0666); !error.empty()) {
        return error;
    }
    // A named temporary starts private, an unnamed file with what the umask leaves of 0666,
    // which a new FILE keeps; the file gets its final mode before it has data.
    if (!file_.isUnnamed() || existingMode) {
        return file_.setMode(mode);
    }
    return {};
}

CopyResult PullOutput::commit() {
    return file_.commit([this] { return giveName(); }, unchangedText());
}

std::string PullOutput::giveName() {
    if (file_.isUnnamed()) {
        return linkUnnamed();
    }
    const int dir = file_.dir();
    if (::renameat(dir, file_.temporaryName().c_str(), dir, target_.name.c_str()) != 0) {
        return "cannot replace " + target_.path + ": " + errorText(errno) + "; " + unchangedText();
    }
    file_.forgetTemporary();
    return {};
}

std::string PullOutput::linkUnnamed() {
    const std::string procPath = file_.procPath();
    const int dir = file_.dir();
    const std::string& name = target_.name;
    if (::linkat(AT_FDCWD, procPath.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return "cannot create " + target_.path + ": " + errorText(errno);
    }
    // rename() is atomic. A SIGKILL between the two steps leaves the hidden name behind, FILE
    // intact. The hidden name is a free one found by linkat() itself: no mkostemps() here,
    // which would take the name with a file of its own.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = hiddenTemporaryName(name, randomSuffix());
        if (::linkat(AT_FDCWD, procPath.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return "cannot create " + target_.path + ": " + errorText(errno);
        }
        if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
            const int error = errno;
            ::unlinkat(dir, temp.c_str(), 0);
            return "cannot replace " + target_.path + ": " + errorText(error) + "; " +
                   unchangedText();
        }
        return {};
    }
    return "cannot create " + target_.path + ": no free temporary name";
}

}  // namespace quillfen
