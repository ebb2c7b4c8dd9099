// Which disks of this machine could be the CF card, and which must never be written.
// Everything is read below a root directory, so that tests can lay out a machine of their
// own; the tools always pass "/".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfen {

struct CardPartition {
    std::string name;  // the kernel's name, such as sdb1
    std::string label;
    std::vector<std::string> mountPoints;
};

struct CandidateCard {
    std::string name;        // the kernel's name, such as sdb
    std::string devicePath;  // /dev/sdb
    std::string stablePath;  // the /dev/disk/by-id/ link when there is one, else devicePath
    std::string vendor;
    std::string model;
    std::uint64_t sizeBytes = 0;
    std::uint64_t volumeCount = 0;
    bool readOnly = false;
    // A file system on the whole disk, without a partition table, as cards often have.
    std::string label;
    std::vector<std::string> mountPoints;
    std::vector<CardPartition> partitions;
    std::string grantNote;  // set by --list-cards when the user may open it without a password
};

// Whole disks that are removable or hang off a USB, MMC/SD or FireWire bus, with media of at
// least one volume, holding none of the system's mounts (/, /boot, /boot/efi, /usr, /var,
// /home) and no active swap, and named by no line of /etc/fstab for one of them or for swap;
// by name.
std::vector<CandidateCard> findCandidateCards(const std::string& root, std::uint64_t volumeSize);

// The card that findCandidateCards offers whose disk is this device or holds it as a
// partition; nullopt when that disk is not offered.
std::optional<CandidateCard> candidateCardHolding(const std::string& root, dev_t device);

// How the disk that holds a block device (the device itself, or the disk it is a partition
// of) is in use.
struct DiskUse {
    std::string diskName;                  // empty when the device is no disk of sysfs
    std::vector<std::string> systemUses;   // "/boot", "swap on /dev/sda3", "/home in /etc/fstab"
    std::vector<std::string> mountPoints;  // of the device itself and what it holds
};

DiskUse diskUseOf(const std::string& root, dev_t device);

// What sysfs names a block device by: its node under /dev (such as /dev/sdb), and for a loop
// device the path of the file behind it. Each is empty when sysfs does not tell.
struct DeviceNames {
    std::string node;
    std::string loopFile;
};

DeviceNames deviceNamesOf(const std::string& root, dev_t device);

// A mount point as mount and systemd read it: repeated slashes, a trailing slash, "." and ".."
// taken out, and the symlinks of a path that exists now (below root) followed.
std::string mountPointAsRead(const std::string& root, const std::string& point);

// A line of /etc/fstab for one of the system's mount points (as mount reads it) or for swap.
struct SystemFstabEntry {
    std::string use;       // "/home", "swap"
    std::string source;    // as written, escapes undone
    std::string tag;       // UUID, LABEL, PARTUUID, PARTLABEL, ID, ... when source is one
    std::string tagValue;  // its value, without quotes
};

std::vector<SystemFstabEntry> systemFstabEntries(const std::string& root);

}  // namespace quillfen
