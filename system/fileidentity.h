// What a file is, whatever name reaches it: the card must be recognised under every name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillfen {

// A file as the kernel knows it, whatever name reaches it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FileId&) const = default;
};

// A device number in the kernel's own 32-bit encoding, in which a loop device tells its file's
// device: the minor's low 8 bits, then 12 bits of major, then the minor's other 12 bits.
dev_t deviceFromKernelEncoding(std::uint64_t encoded);

// The file behind a loop device open as fd (LOOP_GET_STATUS64), or nullopt when fd is no loop
// device or has no file attached.
std::optional<FileId> loopBackingFile(int fd);

// Whether name in the directory dirFd is the root of a mount, such as a file bind-mounted
// onto it; name itself is not followed when it is a symbolic link. Where the kernel cannot
// tell, the answer is yes, the careful one for the callers.
bool isMountRoot(int dirFd, const std::string& name);

}  // namespace quillfen
