#include "carddiscovery.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "helpers.h"
#include "mounttable.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// A chain of holders (device mapper on md on a partition) is never this deep.
constexpr int kMaxHolderDepth = 8;

// A mount table of many thousand mounts still fits.
constexpr std::size_t kMaxProcFileBytes = std::size_t{64} * 1024 * 1024;

// The mount points that make a disk the system's own.
constexpr std::string_view kSystemMountPoints[] = {"/",    "/boot", "/boot/efi",
                                                   "/usr", "/var",  "/home"};

// Buses whose disks come and go while the machine runs; built-in card readers on them
// report removable 0.
constexpr std::string_view kHotPlugBuses[] = {"usb", "mmc", "firewire", "ieee1394"};

// The most that is read of a file here: mountinfo holds a line per mount, some thousands where
// containers run.
constexpr std::size_t kMaxFileBytes = std::size_t{16} * 1024 * 1024;

// The whole file, or empty when it cannot be read.
std::string readFile(const fs::path& path) {
    return readSmallFile(path.string(), kMaxFileBytes).text;
}

// One line of a sysfs attribute, without its blanks.
std::string readAttribute(const fs::path& path) {
    return std::string(trimmed(readFile(path)));
}

std::optional<std::uint64_t> readNumber(const fs::path& path) {
    return parseDecimal(readAttribute(path));
}

// "8:17" as sysfs writes it in dev and mountinfo in its third field.
std::optional<dev_t> parseDeviceNumber(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    unsigned int major = 0;
    unsigned int minor = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto majorEnd = std::from_chars(first, first + colon, major);
    const auto minorEnd = std::from_chars(first + colon + 1, last, minor);
    if (majorEnd.ec != std::errc() || majorEnd.ptr != first + colon || minorEnd.ec != std::errc() ||
        minorEnd.ptr != last) {
        return std::nullopt;
    }
    return makedev(major, minor);
}

// udev writes unsafe bytes of the names in /dev/disk as \xNN.
std::string unescapeHex(std::string_view text) {
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.size() - i >= 4 && text[i + 1] == 'x' &&
            hexValue(text[i + 2]) >= 0 && hexValue(text[i + 3]) >= 0) {
            result += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

// sysfs writes a '/' of a device's name as '!' (cciss!c0d0 is /dev/cciss/c0d0).
std::string devicePathOf(const std::string& kernelName) {
    std::string path = "/dev/" + kernelName;
    std::replace(path.begin() + 5, path.end(), '!', '/');
    return path;
}

// mountinfo and /proc/swaps are read by the parser that the window shares, from whatever
// root it is given, so the machine may be one that a test laid out. sysfs and /dev/disk are
// read here as the files and links they are: sd_device reads only the real /sys and udev's
// database, and libblkid would open every device to probe its label, which a user may not do,
// so neither could look at a test's machine.
std::string systemFileText(const fs::path& file) {
    const SmallFile read = readSmallFile(file.string(), kMaxProcFileBytes);
    return read.read() ? read.text : std::string();  // a missing file has nothing in it
}

struct Mount {
    std::optional<dev_t> device;
    std::string source;
    std::string mountPoint;
};

struct Swap {
    std::string name;
    bool isFile = false;
};

// A line of /etc/fstab for a system mount point or swap, and the kernel name of the device it
// names, when that is there now.
struct SystemEntry {
    std::string use;  // "/home", "swap"
    std::string deviceName;
};

// What is read once for a whole look at the machine.
class Machine {
public:
    explicit Machine(const std::string& root);

    struct Disk {
        std::string name;
        fs::path sysPath;  // root/sys/block/NAME
        std::optional<dev_t> device;
        std::vector<std::string> partitions;  // kernel names, sorted
    };

    const std::vector<Disk>& disks() const { return disks_; }
    std::optional<dev_t> deviceOf(const fs::path& sysPath) const {
        return parseDeviceNumber(readAttribute(sysPath / "dev"));
    }

    // Mount points of a disk or partition and of whatever is built on it.
    std::vector<std::string> mountPointsOf(const fs::path& sysPath, const std::string& name) const;
    // The system mount points and swap on a whole disk and its partitions.
    std::vector<std::string> systemUsesOf(const Disk& disk) const;

    bool isOnHotPlugBus(const Disk& disk) const;
    // Whether the device or file of an active swap is found: a swap that is not may be on
    // any disk.
    bool isLocated(const Swap& swap) const;
    std::string stablePathOf(const std::string& name) const;
    std::string labelOf(const std::string& name) const {
        const auto found = labels_.find(name);
        return found == labels_.end() ? std::string() : found->second;
    }

private:
    void readDisks();
    void readMounts();
    void readLinks();
    void readFstab();
    std::string kernelNameOfSource(const mounttable::FstabEntry& entry) const;

    // The device and every holder above it, as (sysfs directory, kernel name).
    void collectStack(const fs::path& sysPath, const std::string& name, int depth,
                      std::vector<std::pair<fs::path, std::string>>& stack) const;
    std::vector<std::string> ownMountPoints(const fs::path& sysPath, const std::string& name) const;

    fs::path root_;
    std::vector<Disk> disks_;
    std::vector<Mount> mounts_;
    std::vector<Swap> swaps_;
    std::vector<SystemEntry> fstab_;
    std::map<std::string, std::vector<std::string>> byId_;  // kernel name -> link names
    std::map<std::string, std::string> labels_;             // kernel name -> label
};

Machine::Machine(const std::string& root) : root_(root) {
    readDisks();
    readMounts();
    readLinks();
    readFstab();
}

void Machine::readDisks() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "sys/block", error)) {
        Disk disk;
        disk.name = entry.path().filename().string();
        disk.sysPath = entry.path();
        disk.device = deviceOf(disk.sysPath);
        std::error_code partitionError;
        for (const auto& sub : fs::directory_iterator(disk.sysPath, partitionError)) {
            if (fs::exists(sub.path() / "partition", partitionError)) {
                disk.partitions.push_back(sub.path().filename().string());
            }
        }
        std::sort(disk.partitions.begin(), disk.partitions.end());
        disks_.push_back(std::move(disk));
    }
    std::sort(disks_.begin(), disks_.end(),
              [](const Disk& a, const Disk& b) { return a.name < b.name; });
}

void Machine::readMounts() {
    for (mounttable::MountInfoEntry& entry :
         mounttable::parseMountInfo(systemFileText(root_ / "proc/self/mountinfo"))) {
        mounts_.push_back(
            Mount{entry.device, std::move(entry.source), std::move(entry.mountPoint)});
    }
    for (mounttable::SwapEntry& entry :
         mounttable::parseSwaps(systemFileText(root_ / "proc/swaps"))) {
        swaps_.push_back(Swap{std::move(entry.path), entry.isFile});
    }
}

void Machine::readLinks() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "dev/disk/by-id", error)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        if (!linkError) {
            byId_[target.filename().string()].push_back(entry.path().filename().string());
        }
    }
    for (const auto& entry : fs::directory_iterator(root_ / "dev/disk/by-label", error)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        if (!linkError) {
            labels_[target.filename().string()] = unescapeHex(entry.path().filename().string());
        }
    }
}

// The names udev gives links under /dev/disk: bytes other than these written as \xNN.
std::string udevLinkName(std::string_view value) {
    constexpr std::string_view kKept = "#+-.:=@_";
    std::string name;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kKept.find(c) != std::string_view::npos || byte >= 0x80) {
            name += c;
        } else {
            constexpr std::string_view kHex = "0123456789abcdef";
            name += "\\x";
            name += kHex[byte >> 4];
            name += kHex[byte & 0xf];
        }
    }
    return name;
}

// The device a line of fstab names, through the links udev makes: at boot udev sees a disk
// before anything of fstab is mounted, so the mount table alone cannot tell a system disk.
std::string Machine::kernelNameOfSource(const mounttable::FstabEntry& entry) const {
    fs::path link;
    if (!entry.tag.empty()) {
        const std::map<std::string_view, std::string_view> directories{
            {"UUID", "by-uuid"},
            {"LABEL", "by-label"},
            {"PARTUUID", "by-partuuid"},
            {"PARTLABEL", "by-partlabel"},
            {"ID", "by-id"}};
        const auto directory = directories.find(entry.tag);
        if (directory == directories.end() || entry.tagValue.empty()) {
            return {};
        }
        link = root_ / "dev/disk" / directory->second / udevLinkName(entry.tagValue);
    } else if (entry.source.starts_with("/dev/")) {
        link = root_ / fs::path(entry.source).relative_path();
    } else {
        return {};
    }
    // Followed within the machine's root, whether the node is there or not.
    std::error_code error;
    for (int depth = 0; depth < kMaxHolderDepth && fs::is_symlink(link, error); ++depth) {
        const fs::path target = fs::read_symlink(link, error);
        if (error) {
            return {};
        }
        link = (target.is_absolute() ? root_ / target.relative_path() : link.parent_path() / target)
                   .lexically_normal();
    }
    return link.filename().string();
}

}  // namespace

std::string mountPointAsRead(const std::string& root, const std::string& point) {
    const fs::path root_(root);
    if (!point.starts_with('/')) {
        return point;
    }
    std::string text = fs::path(point).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    std::error_code error;
    const fs::path base = fs::canonical(root_, error);
    const fs::path real = fs::canonical(root_ / fs::path(text).relative_path(), error);
    if (error) {
        return text;  // mount would refuse it; the spelling is all there is
    }
    const fs::path inside = real.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..") {
        return text;  // a link out of a test's root
    }
    return inside == "." ? std::string("/") : "/" + inside.string();
}

std::vector<SystemFstabEntry> systemFstabEntries(const std::string& root) {
    std::vector<SystemFstabEntry> entries;
    for (const mounttable::FstabEntry& entry :
         mounttable::parseFstab(systemFileText(fs::path(root) / "etc/fstab"))) {
        const bool swap = entry.isSwap();
        std::string point = mountPointAsRead(root, entry.mountPoint);
        if (!swap && std::find(std::begin(kSystemMountPoints), std::end(kSystemMountPoints),
                               point) == std::end(kSystemMountPoints)) {
            continue;
        }
        entries.push_back(SystemFstabEntry{swap ? "swap" : std::move(point), entry.source,
                                           entry.tag, entry.tagValue});
    }
    return entries;
}

namespace {

void Machine::readFstab() {
    for (const SystemFstabEntry& entry : systemFstabEntries(root_.string())) {
        mounttable::FstabEntry named;
        named.source = entry.source;
        named.tag = entry.tag;
        named.tagValue = entry.tagValue;
        if (std::string name = kernelNameOfSource(named); !name.empty()) {
            fstab_.push_back(SystemEntry{entry.use, std::move(name)});
        }
    }
}

void Machine::collectStack(const fs::path& sysPath, const std::string& name, int depth,
                           std::vector<std::pair<fs::path, std::string>>& stack) const {
    stack.emplace_back(sysPath, name);
    if (depth >= kMaxHolderDepth) {
        return;
    }
    std::error_code error;
    for (const auto& holder : fs::directory_iterator(sysPath / "holders", error)) {
        const std::string holderName = holder.path().filename().string();
        collectStack(root_ / "sys/block" / holderName, holderName, depth + 1, stack);
    }
}

std::vector<std::string> Machine::ownMountPoints(const fs::path& sysPath,
                                                 const std::string& name) const {
    const std::optional<dev_t> device = deviceOf(sysPath);
    const std::string path = devicePathOf(name);
    std::vector<std::string> points;
    for (const Mount& mount : mounts_) {
        // Btrfs shows a device number of its own, so the source counts too.
        if ((device && mount.device == device) || mount.source == path) {
            points.push_back(mount.mountPoint);
        }
    }
    return points;
}

std::vector<std::string> Machine::mountPointsOf(const fs::path& sysPath,
                                                const std::string& name) const {
    std::vector<std::pair<fs::path, std::string>> stack;
    collectStack(sysPath, name, 0, stack);
    std::vector<std::string> points;
    for (const auto& [path, deviceName] : stack) {
        for (std::string& point : ownMountPoints(path, deviceName)) {
            if (std::find(points.begin(), points.end(), point) == points.end()) {
                points.push_back(std::move(point));
            }
        }
    }
    return points;
}

std::vector<std::string> Machine::systemUsesOf(const Disk& disk) const {
    std::vector<std::pair<fs::path, std::string>> stack;
    collectStack(disk.sysPath, disk.name, 0, stack);
    for (const std::string& partition : disk.partitions) {
        collectStack(disk.sysPath / partition, partition, 0, stack);
    }
    std::set<dev_t> devices;
    std::set<std::string> paths;
    std::set<std::string> names;
    for (const auto& [path, name] : stack) {
        if (const auto device = deviceOf(path)) {
            devices.insert(*device);
        }
        paths.insert(devicePathOf(name));
        names.insert(name);
    }

    std::vector<std::string> uses;
    const auto add = [&uses](std::string use) {
        if (std::find(uses.begin(), uses.end(), use) == uses.end()) {
            uses.push_back(std::move(use));
        }
    };
    for (const Mount& mount : mounts_) {
        const bool onDisk =
            (mount.device && devices.count(*mount.device) != 0) || paths.count(mount.source) != 0;
        if (onDisk && std::find(std::begin(kSystemMountPoints), std::end(kSystemMountPoints),
                                mount.mountPoint) != std::end(kSystemMountPoints)) {
            add(mount.mountPoint);
        }
    }
    for (const Swap& swap : swaps_) {
        bool onDisk = paths.count(swap.name) != 0;
        struct stat st {};
        if (swap.isFile &&
            ::stat((root_ / fs::path(swap.name).relative_path()).c_str(), &st) == 0) {
            onDisk = devices.count(st.st_dev) != 0;
        }
        if (onDisk) {
            add("swap on " + swap.name);
        } else if (!isLocated(swap)) {
            // It may be on this disk: a swap file of a lazily unmounted file system.
            add("swap on " + swap.name + ", whose device cannot be found");
        }
    }
    for (const SystemEntry& entry : fstab_) {
        if (names.count(entry.deviceName) != 0 &&
            std::find(uses.begin(), uses.end(), entry.use) == uses.end()) {
            add(entry.use + " in /etc/fstab");
        }
    }
    return uses;
}

bool Machine::isLocated(const Swap& swap) const {
    const fs::path path = root_ / fs::path(swap.name).relative_path();
    std::error_code error;
    if (swap.isFile) {
        return fs::is_regular_file(path, error);
    }
    std::set<std::string> names{fs::path(swap.name).filename().string()};
    if (fs::is_symlink(path, error)) {
        names.insert(fs::canonical(path, error).filename().string());
    }
    return std::any_of(disks_.begin(), disks_.end(), [&names](const Disk& disk) {
        return names.count(disk.name) != 0 ||
               std::any_of(disk.partitions.begin(), disk.partitions.end(),
                           [&names](const std::string& name) { return names.count(name) != 0; });
    });
}

bool Machine::isOnHotPlugBus(const Disk& disk) const {
    std::error_code error;
    const fs::path devices = fs::canonical(root_ / "sys/devices", error);
    fs::path path = fs::canonical(disk.sysPath, error);
    if (error) {
        return false;
    }
    // From the disk up to the machine: a USB reader has a USB device among its parents.
    for (; path != devices && path.has_relative_path() && path != path.parent_path();
         path = path.parent_path()) {
        const fs::path subsystem = fs::read_symlink(path / "subsystem", error);
        if (error) {
            continue;
        }
        const std::string bus = subsystem.filename().string();
        if (std::find(std::begin(kHotPlugBuses), std::end(kHotPlugBuses), bus) !=
            std::end(kHotPlugBuses)) {
            return true;
        }
    }
    return false;
}

std::string Machine::stablePathOf(const std::string& name) const {
    const auto found = byId_.find(name);
    if (found == byId_.end() || found->second.empty()) {
        return devicePathOf(name);
    }
    // A bus name (usb-, ata-, mmc-) tells a person more than a world-wide number (wwn-).
    std::vector<std::string> links = found->second;
    std::sort(links.begin(), links.end(), [](const std::string& a, const std::string& b) {
        const bool aNumber = a.starts_with("wwn-") || a.starts_with("nvme-eui.");
        const bool bNumber = b.starts_with("wwn-") || b.starts_with("nvme-eui.");
        return aNumber != bNumber ? bNumber : a < b;
    });
    return "/dev/disk/by-id/" + links.front();
}

bool isEmmcBootArea(const std::string& name) {
    // mmcblk0boot0 and mmcblk0boot1: fixed areas of a soldered eMMC chip, never a card.
    return name.starts_with("mmcblk") && name.find("boot") != std::string::npos;
}

// A CD or DVD drive is removable too, but never holds a card.
bool isOpticalDrive(const fs::path& sysPath) {
    constexpr std::string_view kScsiTypeRom = "5";
    return readAttribute(sysPath / "device/type") == kScsiTypeRom;
}

}  // namespace

std::vector<CandidateCard> findCandidateCards(const std::string& root, std::uint64_t volumeSize) {
    const Machine machine(root);
    std::vector<CandidateCard> cards;
    for (const Machine::Disk& disk : machine.disks()) {
        const bool removable = readAttribute(disk.sysPath / "removable") == "1";
        if ((!removable && !machine.isOnHotPlugBus(disk)) || isEmmcBootArea(disk.name) ||
            isOpticalDrive(disk.sysPath)) {
            continue;
        }
        // sysfs counts in sectors of 512 bytes, whatever the device's own sector size.
        const std::uint64_t sizeBytes = readNumber(disk.sysPath / "size").value_or(0) * 512;
        if (sizeBytes == 0 || sizeBytes < volumeSize || !disk.device) {
            continue;
        }
        if (!machine.systemUsesOf(disk).empty()) {
            continue;
        }
        CandidateCard card;
        card.name = disk.name;
        card.devicePath = devicePathOf(disk.name);
        card.stablePath = machine.stablePathOf(disk.name);
        card.vendor = readAttribute(disk.sysPath / "device/vendor");
        card.model = readAttribute(disk.sysPath / "device/model");
        if (card.model.empty()) {
            card.model = readAttribute(disk.sysPath / "device/name");  // MMC and SD cards
        }
        card.sizeBytes = sizeBytes;
        card.volumeCount = volumeSize == 0 ? 0 : sizeBytes / volumeSize;
        card.readOnly = readAttribute(disk.sysPath / "ro") == "1";
        card.label = machine.labelOf(disk.name);
        card.mountPoints = machine.mountPointsOf(disk.sysPath, disk.name);
        for (const std::string& partition : disk.partitions) {
            card.partitions.push_back(
                CardPartition{partition, machine.labelOf(partition),
                              machine.mountPointsOf(disk.sysPath / partition, partition)});
        }
        cards.push_back(std::move(card));
    }
    return cards;
}

std::optional<CandidateCard> candidateCardHolding(const std::string& root, dev_t device) {
    const std::string diskName = diskUseOf(root, device).diskName;
    for (CandidateCard& card : findCandidateCards(root, 1)) {
        if (!diskName.empty() && card.name == diskName) {
            return std::move(card);
        }
    }
    return std::nullopt;
}

DiskUse diskUseOf(const std::string& root, dev_t device) {
    const Machine machine(root);
    for (const Machine::Disk& disk : machine.disks()) {
        DiskUse use;
        if (disk.device == device) {
            use.mountPoints = machine.mountPointsOf(disk.sysPath, disk.name);
            for (const std::string& partition : disk.partitions) {
                for (std::string& point :
                     machine.mountPointsOf(disk.sysPath / partition, partition)) {
                    use.mountPoints.push_back(std::move(point));
                }
            }
        } else {
            const auto partition = std::find_if(
                disk.partitions.begin(), disk.partitions.end(), [&](const std::string& name) {
                    return machine.deviceOf(disk.sysPath / name) == device;
                });
            if (partition == disk.partitions.end()) {
                continue;
            }
            use.mountPoints = machine.mountPointsOf(disk.sysPath / *partition, *partition);
        }
        use.diskName = disk.name;
        use.systemUses = machine.systemUsesOf(disk);
        return use;
    }
    return {};
}

DeviceNames deviceNamesOf(const std::string& root, dev_t device) {
    const fs::path sysPath = fs::path(root) / "sys/dev/block" /
                             (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    DeviceNames names;
    forEachLine(readFile(sysPath / "uevent"), [&](std::string_view line) {
        constexpr std::string_view kName = "DEVNAME=";
        if (line.starts_with(kName) && line.size() > kName.size()) {
            names.node = "/dev/" + std::string(line.substr(kName.size()));
        }
    });
    names.loopFile = readAttribute(sysPath / "loop/backing_file");
    return names;
}

}  // namespace quillfen
