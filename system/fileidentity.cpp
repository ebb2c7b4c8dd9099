/*
 * Turns kernel answers into file identities: the device and inode behind a loop device, decoded
 * from the kernel's packed device number, and whether a directory entry is a mount root according
 * to statx.
 */
#include "fileidentity.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

namespace quillfen {

dev_t deviceFromKernelEncoding(std::uint64_t encoded) {
    // Example: 0x0803 gives major (0x0803 >> 8) & 0xfff = 8 and minor 0x03 | 0 = 3, so the result
    // is makedev(8, 3).
    const auto majorNumber = static_cast<unsigned>((encoded >> 8U) & 0xfffU);
    const auto minorNumber =
        static_cast<unsigned>((encoded & 0xffU) | ((encoded >> 12U) & 0xfff00U));
    return makedev(majorNumber, minorNumber);
}

std::optional<FileId> loopBackingFile(int fd) {
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        return std::nullopt;
    }
    return FileId{deviceFromKernelEncoding(info.lo_device), static_cast<ino_t>(info.lo_inode)};
}

bool isMountRoot(int dirFd, const std::string& name) {
    struct statx status {};
    // AT_NO_AUTOMOUNT keeps the lookup from triggering an automount at name, so the answer is
    // about the entry as it stands.
    if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS,
                &status) != 0 ||
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
        return true;
    }
    return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace quillfen
