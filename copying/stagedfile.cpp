/*
 * Gives StagedFile its file: an unnamed O_TMPFILE where allowed, else a hidden temporary that the
 * stop-signal handler knows about. Calls go create, then setMode if wanted, write, then commit,
 * which flushes, names the file through the caller's giveName and flushes the directory. The
 * destructor's discard removes whatever was never committed.
 */
#include "stagedfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "helpers.h"
#include "stopsignals.h"

namespace quillfen {
namespace {

// What the hidden temporaries end with, and how much of the final name they keep.
constexpr const char* kPartSuffix = ".part";
// With a six-character middle, the hidden name is at most 1 + 200 + 1 + 6 + 5 = 213 bytes.
constexpr std::size_t kKeptNameBytes = 200;

}  // namespace

std::string hiddenTemporaryName(const std::string& name, const std::string& middle) {
    // Appended piece by piece: GCC's -Wrestrict misfires on a chain of operator+ at -O3.
    std::string hidden = ".";
    hidden += name.substr(0, kKeptNameBytes);
    hidden += '.';
    hidden += middle;
    hidden += kPartSuffix;
    return hidden;
}

StagedFile::StagedFile(int dir, std::string dirPath, std::string name, std::string path)
    : dir_(dir), dirPath_(std::move(dirPath)), name_(std::move(name)), path_(std::move(path)) {}

std::string StagedFile::create(mode_t tmpfileMode) {
    const char* noTmpfile = std::getenv(kNoTmpfileVariable);
    // The unnamed file is linked later through procPath(), so it is tried only where /proc/self/fd
    // is reachable, and not when the test variable is set to anything non-empty.
    const bool tryUnnamed =
        (noTmpfile == nullptr || *noTmpfile == '\0') && ::access("/proc/self/fd", X_OK) == 0;
    if (tryUnnamed) {
        // Where the file system refuses O_TMPFILE, fd_ stays invalid and the named path below
        // runs.
        fd_.reset(::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, tmpfileMode));
        unnamed_ = fd_.valid();
    }
    if (unnamed_) {
        return {};
    }
    std::string full = dirPath_ + "/" + hiddenTemporaryName(name_, "XXXXXX");
    // Signals wait until the handler knows the name, so that none leaves the file behind.
    SignalBlock block;
    // The suffix length tells mkostemps to fill the XXXXXX that come before ".part".
    fd_.reset(::mkostemps(full.data(), static_cast<int>(std::strlen(kPartSuffix)), O_CLOEXEC));
    if (!fd_.valid()) {
        return "cannot create a file in " + dirPath_ + ": " + errorText(errno);
    }
    // When the handler cannot take the name, the file is removed at once and the failure is
    // reported as a name too long.
    if (!keepTemporaryForHandler(full)) {
        ::unlink(full.c_str());
        fd_.reset();
        return "cannot create " + path_ + ": " + errorText(ENAMETOOLONG);
    }
    // Only the name within dir_ is kept, as discard removes it with unlinkat.
    temporaryName_ = full.substr(full.rfind('/') + 1);
    return {};
}

std::string StagedFile::setMode(mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) {
        return "cannot set the mode of " + path_ + ": " + errorText(errno);
    }
    return {};
}

void StagedFile::forgetTemporary() {
    forgetTemporaryForHandler();
}

CopyResult StagedFile::write(const unsigned char* data, std::size_t count, std::uint64_t offset,
                             const std::string& whatIsLeft) {
    if (pwriteFull(fd_.get(), data, count, offset) < count) {
        return ioError("cannot write " + path_ + ": " + errorText(errno) + "; " + whatIsLeft);
    }
    return {};
}

CopyResult StagedFile::commit(const std::function<std::string()>& giveName,
                              const std::string& whatIsLeft) {
    // The data is flushed before the name is given, so a name never points at data not yet on
    // disk.
    if (::fsync(fd_.get()) != 0) {
        return ioError("cannot write " + path_ + ": " + errorText(errno) + "; " + whatIsLeft);
    }
    {
        SignalBlock block;
        // A stop that came before the block is honoured here, and none can fall between naming and
        // committed_ being set.
        if (interruptSignal() != 0) {
            return interrupted(whatIsLeft);
        }
        if (std::string error = giveName(); !error.empty()) {
            return ioError(error);
        }
        committed_ = true;
    }
    // Makes the new name itself survive a power cut.
    if (::fsync(dir_) != 0) {
        return ioError(path_ +
                       " was written, but its directory could not be flushed: " + errorText(errno));
    }
    return {};
}

void StagedFile::discard() {
    if (committed_) {
        return;
    }
    // Closing the descriptor is the end of an unnamed O_TMPFILE that was never linked.
    fd_.reset();
    if (!temporaryName_.empty()) {
        SignalBlock block;
        // Only while the handler still holds the name: after forgetTemporary the file was renamed
        // or already removed.
        if (temporaryKeptForHandler()) {
            ::unlinkat(dir_, temporaryName_.c_str(), 0);
            forgetTemporaryForHandler();
        }
    }
}

}  // namespace quillfen
