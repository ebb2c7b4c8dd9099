// A lock on a file's data that is found from the file's device and inode alone. A copy through
// an image and a copy through a loop device over it both compute it, also where the loop
// device's file has no name that this process can open (its name was deleted, or it was set
// up in another mount namespace).
#pragma once

#include <string>

#include "basictypes.h"
#include "fileidentity.h"

namespace quillfen {

// Where the locks live: shared by every user and every copy of this machine's mount namespace.
inline constexpr const char* kDataLockDirectory = "/run/lock";

// The lock file that stands for the data of this file.
std::string dataLockPath(const FileId& data);

// The lock file opened for reading (all that flock needs), created when missing, never
// written, never followed when it is a symbolic link.
struct OpenedDataLock {
    UniqueFd fd;
    int error = 0;  // the errno of the failed open or create, or 0
    // The directory offers no lock to this process at all: it is missing, read-only, or this
    // user may not create files in it. Any other failure is a lock file that is there but
    // cannot be used, as a hostile one made unreadable would be.
    bool unavailable = false;
};

OpenedDataLock openDataLock(const std::string& path);

// Whether path still names the file open as fd: a copy that finished may have removed the
// name while another one waited for its lock; that one then opens the lock again.
bool stillNamedBy(int fd, const std::string& path);

// A data lock held for the rest of the run. Released by its destructor, which also removes the
// file when no other copy holds or waits for it and this user may remove it, so that no lock
// files pile up.
class DataLock {
public:
    DataLock() = default;
    DataLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    DataLock(DataLock&&) noexcept = default;
    DataLock& operator=(DataLock&& other) noexcept;
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
    ~DataLock() { release(); }

    bool held() const { return fd_.valid(); }

private:
    void release();

    UniqueFd fd_;
    std::string path_;
};

}  // namespace quillfen
