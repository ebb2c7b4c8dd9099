#include "datalock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen {

std::string dataLockPath(const FileId& data) {
    return std::string(kDataLockDirectory) + "/quillfen-" + std::to_string(major(data.device)) +
           "." + std::to_string(minor(data.device)) + "-" + std::to_string(data.inode) + ".lock";
}

OpenedDataLock openDataLock(const std::string& path) {
    OpenedDataLock opened;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    // Opened first without O_CREAT, which a sticky directory may refuse for a file that
    // belongs to another user (fs.protected_regular) although it may be read.
    for (int attempt = 0; attempt < 100; ++attempt) {
        opened.fd.reset(::open(path.c_str(), kFlags));
        if (!opened.fd.valid() && errno == ENOENT) {
            opened.fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0444));
            if (!opened.fd.valid() && errno == EEXIST) {
                continue;  // another copy made it just now
            }
            if (!opened.fd.valid()) {
                opened.error = errno;
                opened.unavailable = errno == ENOENT || errno == EROFS || errno == EACCES;
                return opened;
            }
            // Whatever the umask: every user must be able to open it to lock it.
            ::fchmod(opened.fd.get(), 0444);
        }
        if (!opened.fd.valid()) {
            opened.error = errno;
            opened.unavailable = errno == EACCES && ::access(kDataLockDirectory, X_OK) != 0;
            return opened;
        }
        struct stat st {};
        if (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            opened.fd.reset();
            opened.error = EINVAL;
        }
        return opened;
    }
    opened.error = EEXIST;
    return opened;
}

bool stillNamedBy(int fd, const std::string& path) {
    struct stat named {};
    struct stat held {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

DataLock& DataLock::operator=(DataLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

void DataLock::release() {
    if (!fd_.valid()) {
        return;
    }
    // Exclusive at once only when no other copy holds it; one that opened it and waits finds
    // the name gone once it has the lock, and opens the lock again.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && stillNamedBy(fd_.get(), path_)) {
        ::unlink(path_.c_str());
    }
    fd_.reset();
}

}  // namespace quillfen
