// What a file is, whatever name reaches it: the card must be recognised under every name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quillfen {

// A file as the kernel knows it, whatever name reaches it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileId&) const = default;
};

// The file behind a loop device open as fd (LOOP_GET_STATUS64), or nullopt when fd is no loop
// device or has no file attached.
std::optional<FileId> loopBackingFile(int fd);

// Whether name in the directory dirFd is the root of a mount, such as a file bind-mounted
// onto it; name itself is not followed when it is a symbolic link. Where the kernel cannot
// tell, the answer is yes, the careful one for the callers.
bool isMountRoot(int dirFd, const std::string& name);

}  // namespace quillfen
