/*
 * Writes a kept copy of a volume through StagedFile: create makes the file and forces mode 0600,
 * and commit passes link to StagedFile::commit, so the file gets its name only by linkat, which
 * fails where the name is already taken.
 */
#include "keptfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "helpers.h"

namespace quillfen {
namespace {

constexpr mode_t kKeptMode = 0600;

}  // namespace

KeptFile::KeptFile(int dir, const std::string& dirPath, const std::string& name)
    : file_(dir, dirPath, name, dirPath + "/" + name) {}

std::string KeptFile::create() {
    if (std::string error = file_.create(kKeptMode); !error.empty()) {
        return error;
    }
    // 0600 whatever the umask took from the mode it was created with.
    return file_.setMode(kKeptMode);
}

CopyResult KeptFile::commit() {
    return file_.commit([this] { return link(); }, notCreated());
}

std::string KeptFile::link() {
    const int dir = file_.dir();
    const char* name = file_.name().c_str();
    if (file_.isUnnamed()) {
        // AT_SYMLINK_FOLLOW makes linkat link the file procPath refers to, not that path entry
        // itself.
        if (::linkat(AT_FDCWD, file_.procPath().c_str(), dir, name, AT_SYMLINK_FOLLOW) != 0) {
            return "cannot create " + file_.path() + ": " + errorText(errno);
        }
        return {};
    }
    // The named temporary gains the final name as a second link; its temporary name is then
    // removed and forgotten.
    if (::linkat(dir, file_.temporaryName().c_str(), dir, name, 0) != 0) {
        return "cannot create " + file_.path() + ": " + errorText(errno);
    }
    ::unlinkat(dir, file_.temporaryName().c_str(), 0);
    file_.forgetTemporary();
    return {};
}

}  // namespace quillfen
