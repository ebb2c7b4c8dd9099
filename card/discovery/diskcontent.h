// What a disk holds, read from the disk itself: its partition table and the identity of each
// file system on it. The root side decides by this which disk a line of /etc/fstab names,
// whichever partition devices and /dev/disk links udev has made so far, and whoever owns them.
// Linked into cardgrant alone (libblkid), never into the tools.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillfen {

// One identity that a line of fstab can name a device by: UUID, LABEL, PARTUUID or PARTLABEL.
struct DiskIdentity {
    std::string tag;
    std::string value;
    std::string where;  // "/dev/sdb", "partition 2 of /dev/sdb"
};

struct DiskContent {
    std::vector<DiskIdentity> identities;
    std::string error;  // set when the table or a file system's header could not be read
};

// Probes the disk that holds the device (the device itself when it is a disk) through its
// node under /dev: the file system on the whole disk, the partition table, the file system at
// each partition's place (whether the partition's device exists yet or not), and the file
// systems of what is built on it (LVM, LUKS) whose nodes exist. Only the headers are read, with
// no cache.
DiskContent probeDiskContent(dev_t device);

// Why the disk that holds the device carries the identity of an fstab line for a system mount
// or swap (root is "/" but in tests), or empty; also not empty when the disk cannot be read.
std::string whyHoldsSystemIdentity(const std::string& root, dev_t device);

// Why an active swap file cannot be located, or empty: /proc/swaps names a file of a file system
// that was lazily unmounted by its path inside that file system, where another file, or none,
// may be. The file at the path is the swap only when the kernel refuses to open it for writing
// (ETXTBSY), which needs root.
std::string whySwapFileIsLost();

}  // namespace quillfen
