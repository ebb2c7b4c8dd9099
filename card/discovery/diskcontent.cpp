/*
 * Reads a disk's partition table and file system headers straight from its /dev node with
 * libblkid, to tell whether the disk carries a UUID, LABEL, PARTUUID or PARTLABEL that an
 * /etc/fstab line for a system mount or swap names. probeDiskContent climbs from the device to its
 * whole disk in sysfs and opens the disk node only after checking that it is that device. It then
 * probes the whole disk, each table entry's region, each sysfs partition's region and the holders
 * built on them, gathering identities into one DiskContent. whyHoldsSystemIdentity matches these
 * against the fstab lines through namedIdentity and sameIdentity, and whySwapFileIsLost separately
 * checks whether each active swap file can be found at its path.
 */
#include "diskcontent.h"

#include <blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "carddiscovery.h"
#include "helpers.h"
#include "mounttable.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// A chain of holders (device mapper on md on a partition) is never this deep.
constexpr int kMaxHolderDepth = 8;
// Multiplying by this turns sector counts into byte offsets: a start of 2048 is byte 1048576.
constexpr std::uint64_t kSectorBytes = 512;  // sysfs and libblkid count partitions so

// Owns one file descriptor and closes it on destruction, so every early return of probeDiskContent
// and probeHolders releases the node. Copying is deleted so that the descriptor is closed once.
// The value -1, which openNode returns on failure, holds nothing.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

using Probe = std::unique_ptr<blkid_struct_probe, decltype(&::blkid_free_probe)>;

std::string sysAttribute(const fs::path& path) {
    return std::string(trimmed(readSmallFile(path.string(), 4096).text));
}

// Parses the "major:minor" text of the dev attribute, such as "8:16", into a dev_t. It gives
// nullopt when the attribute is missing, has no colon, or either side is not decimal, and callers
// then skip that device.
std::optional<dev_t> deviceNumberOf(const fs::path& sysPath) {
    const std::string text = sysAttribute(sysPath / "dev");
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> major = parseDecimal(text.substr(0, colon));
    const std::optional<std::uint64_t> minor = parseDecimal(text.substr(colon + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
}

// sysfs writes a '/' of a device's name as '!' (cciss!c0d0 is /dev/cciss/c0d0).
std::string nodeOf(const std::string& kernelName) {
    std::string path = "/dev/" + kernelName;
    // Starting at index 5 leaves the "/dev/" prefix alone and rewrites only the kernel name.
    std::replace(path.begin() + 5, path.end(), '!', '/');
    return path;
}

// The device opened read-only through its node, when the node is this device.
int openNode(const std::string& node, dev_t device, std::string* error) {
    // With O_NOFOLLOW, a node that is a symlink fails to open instead of leading to whatever it
    // points at.
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        *error = "cannot open " + node + ": " + errorText(errno);
        return -1;
    }
    struct stat st {};
    // A path under /dev can name another device than the one sysfs reports. The opened file must
    // therefore be a block device with exactly the expected number; otherwise it is closed and -1
    // is returned with the reason in *error.
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
        ::close(fd);
        *error = node + " is not the device that sysfs names so";
        return -1;
    }
    return fd;
}

void keepValue(const Probe& probe, const char* tag, const std::string& where,
               std::vector<DiskIdentity>& into) {
    const char* value = nullptr;
    std::size_t length = 0;
    // Nothing is appended when the probe found no value for this tag, for example for a file
    // system without a label.
    if (::blkid_probe_lookup_value(probe.get(), tag, &value, &length) == 0 && value != nullptr) {
        // libblkid counts the terminating zero.
        into.push_back(DiskIdentity{tag, std::string(value, ::strnlen(value, length)), where});
    }
}

// The file system's UUID and LABEL in a region of the device; false when it cannot be read.
bool probeFileSystem(int fd, std::uint64_t offset, std::uint64_t size, const std::string& where,
                     DiskContent& content) {
    // The probe is limited to size bytes from offset. A size of 0 makes libblkid use the rest of
    // the device, which is how the whole disk and holders are probed.
    Probe probe(::blkid_new_probe(), ::blkid_free_probe);
    if (!probe || ::blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                           static_cast<blkid_loff_t>(size)) != 0) {
        content.error = "cannot probe " + where;
        return false;
    }
    ::blkid_probe_enable_superblocks(probe.get(), 1);
    ::blkid_probe_set_superblocks_flags(probe.get(),
                                        BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    ::blkid_probe_enable_partitions(probe.get(), 0);
    // Safeprobe returns 0 for one file system, 1 for none and -2 for conflicting signatures. With
    // 1 the lookups below find nothing and the result is still true.
    const int found = ::blkid_do_safeprobe(probe.get());
    if (found < 0 && found != -2) {
        content.error = "cannot read the file system header of " + where;
        return false;
    }
    if (found == -2) {
        // Two file systems' headers at once: either could be what a mount finds.
        ::blkid_reset_probe(probe.get());
        // blkid_do_probe steps through the signatures one at a time, so each candidate's UUID and
        // LABEL is kept and an fstab line naming either of them matches.
        while (::blkid_do_probe(probe.get()) == 0) {
            keepValue(probe, "UUID", where, content.identities);
            keepValue(probe, "LABEL", where, content.identities);
        }
        return true;
    }
    keepValue(probe, "UUID", where, content.identities);
    keepValue(probe, "LABEL", where, content.identities);
    return true;
}

// What is built on a device (sysPath/holders), by the nodes that exist.
void probeHolders(const fs::path& sysPath, int depth, std::set<std::string>& seen,
                  DiskContent& content) {
    // The depth limit keeps a looping or very deep holders tree from recursing without end.
    if (depth >= kMaxHolderDepth) {
        return;
    }
    std::error_code error;
    // When a device has no holders directory, error is set and the loop has no entries.
    for (const auto& holder : fs::directory_iterator(sysPath / "holders", error)) {
        const std::string name = holder.path().filename().string();
        // seen is shared across the whole disk, so a holder built on two of its partitions, such
        // as an md array over sdb1 and sdb2, is probed only once.
        if (!seen.insert(name).second) {
            continue;
        }
        const fs::path holderSys = fs::path("/sys/class/block") / name;
        const std::optional<dev_t> number = deviceNumberOf(holderSys);
        std::string openError;
        const std::string node = nodeOf(name);
        if (number) {
            // A holder whose node is absent, or is not that device, is skipped without an error,
            // and its own holders are still walked below. A failed probe of an opened holder still
            // leaves its message in content.error.
            const Descriptor fd(openNode(node, *number, &openError));
            if (fd.fd >= 0) {
                probeFileSystem(fd.fd, 0, 0, node, content);
            }
        }
        probeHolders(holderSys, depth + 1, seen, content);
    }
}

// Only ASCII letters are lowered, regardless of the locale, which is all that hex digits need.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// udev writes unsafe bytes of the names in /dev/disk as \xNN.
std::string unescapedLinkName(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // A match needs a backslash, an x and two hex digits, with at least four characters left:
        // "My\x20Card" becomes "My Card", while "\xZ1" or a trailing "\x" is copied as it is.
        if (text[i] == '\\' && text.size() - i >= 4 && text[i + 1] == 'x' &&
            std::sscanf(std::string(text.substr(i + 2, 2)).c_str(), "%2x", &value) == 1 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3])) != 0) {
            result += static_cast<char>(value);
            // Together with the loop's increment, this skips the backslash, the x and both digits.
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

// The identity an fstab line names its device by: its TAG=value, or the link of /dev/disk
// that it names, read as the tag that the link stands for.
std::optional<std::pair<std::string, std::string>> namedIdentity(const SystemFstabEntry& entry) {
    constexpr std::pair<std::string_view, std::string_view> kLinkDirectories[] = {
        {"/dev/disk/by-uuid/", "UUID"},
        {"/dev/disk/by-label/", "LABEL"},
        {"/dev/disk/by-partuuid/", "PARTUUID"},
        {"/dev/disk/by-partlabel/", "PARTLABEL"}};
    // A tag other than the four that headers or partition tables yield, such as ID, cannot be
    // matched on the disk and gives nullopt.
    if (!entry.tag.empty()) {
        if (entry.tag == "UUID" || entry.tag == "LABEL" || entry.tag == "PARTUUID" ||
            entry.tag == "PARTLABEL") {
            return std::pair{entry.tag, entry.tagValue};
        }
        return std::nullopt;
    }
    // Normalizing first lets "/dev/disk//by-uuid/./abc" match as "/dev/disk/by-uuid/abc".
    const std::string source = fs::path(entry.source).lexically_normal().string();
    for (const auto& [directory, tag] : kLinkDirectories) {
        // The rest must be non-empty and contain no further slash. So "/dev/disk/by-label/CARD"
        // gives LABEL=CARD, while a deeper path or a /dev/disk/by-id link gives nullopt.
        if (source.starts_with(directory) && source.size() > directory.size() &&
            source.find('/', directory.size()) == std::string::npos) {
            return std::pair{std::string(tag),
                             unescapedLinkName(std::string_view(source).substr(directory.size()))};
        }
    }
    return std::nullopt;
}

// Labels are compared byte for byte, so CARD and card are different LABELs.
bool sameIdentity(const std::string& tag, const std::string& named, const std::string& held) {
    // A UUID is one number however its hex digits are written.
    return tag == "UUID" || tag == "PARTUUID" ? asciiLower(named) == asciiLower(held)
                                              : named == held;
}

}  // namespace

// For a partition, which has a partition attribute, the parent sysfs directory is its disk, so
// sdb1 leads to sdb. A failure before the region probes returns at once with error set and no
// identities. A failing region probe returns with the identities gathered so far.
DiskContent probeDiskContent(dev_t device) {
    DiskContent content;
    std::error_code error;
    fs::path sysPath = fs::canonical(
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)),
        error);
    if (error) {
        content.error = "sysfs does not know the device " + std::to_string(major(device)) + ":" +
                        std::to_string(minor(device));
        return content;
    }
    if (fs::exists(sysPath / "partition", error)) {
        sysPath = sysPath.parent_path();
    }
    const std::string diskName = sysPath.filename().string();
    const std::string node = nodeOf(diskName);
    const std::optional<dev_t> diskNumber = deviceNumberOf(sysPath);
    if (!diskNumber) {
        content.error = "sysfs gives " + diskName + " no device number";
        return content;
    }
    const Descriptor fd(openNode(node, *diskNumber, &content.error));
    if (fd.fd < 0) {
        return content;
    }
    Probe probe(::blkid_new_probe(), ::blkid_free_probe);
    if (!probe || ::blkid_probe_set_device(probe.get(), fd.fd, 0, 0) != 0) {
        content.error = "cannot probe " + node;
        return content;
    }
    ::blkid_probe_enable_superblocks(probe.get(), 0);
    ::blkid_probe_enable_partitions(probe.get(), 1);
    ::blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
    // -2, an ambivalent result, is not treated as an unreadable table.
    if (const int found = ::blkid_do_safeprobe(probe.get()); found < 0 && found != -2) {
        content.error = "cannot read the partition table of " + node;
        return content;
    }
    // Each region that holds a file system of the disk: the whole disk, each entry of its
    // table, and each partition that the kernel knows, which may differ from the table.
    std::set<std::pair<std::uint64_t, std::uint64_t>> regions;
    // Regions are byte (offset, size) pairs, and {0, 0} is the whole disk. A table entry and a
    // kernel partition at the same place give equal pairs, and the regions set lets such a pair be
    // probed only once.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> toProbe{
        {{0, 0}, node}};
    if (blkid_partlist list = ::blkid_probe_get_partitions(probe.get()); list != nullptr) {
        const int count = ::blkid_partlist_numof_partitions(list);
        for (int i = 0; i < count; ++i) {
            blkid_partition partition = ::blkid_partlist_get_partition(list, i);
            if (partition == nullptr) {
                continue;
            }
            const std::string where = "partition " +
                                      std::to_string(::blkid_partition_get_partno(partition)) +
                                      " of " + node;
            if (const char* uuid = ::blkid_partition_get_uuid(partition); uuid != nullptr) {
                content.identities.push_back(DiskIdentity{"PARTUUID", uuid, where});
            }
            if (const char* name = ::blkid_partition_get_name(partition); name != nullptr) {
                content.identities.push_back(DiskIdentity{"PARTLABEL", name, where});
            }
            const blkid_loff_t start = ::blkid_partition_get_start(partition);
            const blkid_loff_t size = ::blkid_partition_get_size(partition);
            // Entries with a start of 0 or no size are left out of toProbe, but their PARTUUID and
            // PARTLABEL were already kept above.
            if (start > 0 && size > 0) {
                toProbe.push_back({{static_cast<std::uint64_t>(start) * kSectorBytes,
                                    static_cast<std::uint64_t>(size) * kSectorBytes},
                                   where});
            }
        }
    }
    // Partitions that the kernel knows appear as subdirectories with a partition attribute, such
    // as sdb/sdb1, and their start and size are in 512-byte sectors. They are probed even where
    // they differ from what libblkid read in the table.
    for (const auto& entry : fs::directory_iterator(sysPath, error)) {
        if (!fs::exists(entry.path() / "partition", error)) {
            continue;
        }
        const std::optional<std::uint64_t> start =
            parseDecimal(sysAttribute(entry.path() / "start"));
        const std::optional<std::uint64_t> size = parseDecimal(sysAttribute(entry.path() / "size"));
        if (start && size && *size > 0) {
            toProbe.push_back({{*start * kSectorBytes, *size * kSectorBytes},
                               nodeOf(entry.path().filename().string())});
        }
    }
    // The first region probe that fails ends the whole call.
    for (const auto& [region, where] : toProbe) {
        if (regions.insert(region).second &&
            !probeFileSystem(fd.fd, region.first, region.second, where, content)) {
            return content;
        }
    }
    std::set<std::string> seen;
    // The holders of the disk and those of each partition share seen, and each holder is probed
    // through its own node with offset 0 and size 0.
    probeHolders(sysPath, 0, seen, content);
    for (const auto& entry : fs::directory_iterator(sysPath, error)) {
        if (fs::exists(entry.path() / "partition", error)) {
            probeHolders(entry.path(), 0, seen, content);
        }
    }
    return content;
}

std::string whySwapFileIsLost() {
    const SmallFile swaps = readSmallFile("/proc/swaps", std::size_t{1} << 20);
    for (const mounttable::SwapEntry& swap : mounttable::parseSwaps(swaps.text)) {
        if (!swap.isFile) {
            continue;
        }
        // Opening for writing serves only as a test, since the kernel refuses writes to an active
        // swap file with ETXTBSY. Any other result, a successful open or ENOENT alike, means that
        // the path does not name the active swap.
        const int fd =
            ::open(swap.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            ::close(fd);
        }
        // The first swap file that fails this test returns the message. The result is empty only
        // when every swap file gave ETXTBSY or there is no swap file.
        if (error != ETXTBSY) {
            return "the active swap " + swap.path +
                   " cannot be located (its file system may have been unmounted lazily), so it "
                   "may be on any disk, and no disk is granted while it is active.";
        }
    }
    return {};
}

std::string whyHoldsSystemIdentity(const std::string& root, dev_t device) {
    // Each element is a (tag, value) pair that fstab names, with the mount or swap it is for, such
    // as ((UUID, 1234-ABCD), /home).
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> named;
    for (const SystemFstabEntry& entry : systemFstabEntries(root)) {
        if (std::optional<std::pair<std::string, std::string>> identity = namedIdentity(entry);
            identity && !identity->second.empty()) {
            named.emplace_back(std::move(*identity), entry.use);
        }
    }
    // When no line names a device by an identity, as when every source is a plain /dev path, the
    // disk is never opened.
    if (named.empty()) {
        return {};  // nothing to read the disk for
    }
    const DiskContent content = probeDiskContent(device);
    // An unreadable disk is reported rather than taken as holding nothing, since an identity could
    // lie in what was not read.
    if (!content.error.empty()) {
        return content.error +
               ", so it cannot be told whether it holds a file system that "
               "/etc/fstab names for a system mount or swap.";
    }
    std::vector<std::string> held;
    for (const DiskIdentity& identity : content.identities) {
        for (const auto& [tagValue, use] : named) {
            // The tags must be equal before the values are compared, so a LABEL whose text equals
            // a UUID does not count.
            if (tagValue.first == identity.tag &&
                sameIdentity(identity.tag, tagValue.second, identity.value)) {
                held.push_back(identity.where + " holds " + identity.tag + "=" + identity.value +
                               ", which /etc/fstab names for " + use);
            }
        }
    }
    if (held.empty()) {
        return {};
    }
    // Sorting and dropping repeats reports each held identity once and in a fixed order, even when
    // the same tag, value and place were found twice.
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    return joinedWithAnd(held) + "; it is never granted.";
}

}  // namespace quillfen
