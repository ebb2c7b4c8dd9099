/*
 * Builds, reads and lists grant files in a udev rules directory, and asks udev, through the loaded
 * libsystemd, which block devices a reader's grant covers. grantFileText writes comment lines, a
 * record line and a rule line from a GrantRecord. parseGrantFile accepts a text only when it holds
 * exactly one record and one rule, and the rule equals the one that record makes with the same
 * program, so writing and reading go through the same two helpers. grantsOf scans the directory
 * and keeps a file only when its name is the one grantFileName gives for its record. The udev
 * queries return empty when libsystemd is missing, and blockNodes is the single place that
 * enumerates, filters, sorts and deduplicates block devices. hasUserAcl decodes the access list
 * xattr bytes itself.
 */
#include "grantrecord.h"

#include <dirent.h>
#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>

#include "carddiscovery.h"
#include "helpers.h"
#include "libsystemd.h"

namespace quillfen {
namespace {

// Upper bounds enforced by isPlainSerial, isPlainBus and isPlainUserName; a longer value is
// refused, not cut.
constexpr std::size_t kMaxSerialLength = 200;
constexpr std::size_t kMaxBusLength = 32;
constexpr std::size_t kMaxUserNameLength = 32;

// A rule file of a grant is a few comment lines, the record and one rule.
constexpr std::size_t kMaxGrantFileBytes = std::size_t{64} * 1024;

// A grant's file name is this prefix, the uid, a dash, the serial and kFileSuffix; grantsOf skips
// any other name before reading it.
constexpr std::string_view kFilePrefix = "70-quillfen-card-";
constexpr std::string_view kFileSuffix = ".rules";
// recordLine writes this prefix and parseGrantFile splits on it; no comment line that
// grantFileText writes starts with it.
constexpr std::string_view kRecordPrefix = "# Grant record: ";

// Compares ASCII ranges instead of calling a locale-dependent classifier, so bytes beyond ASCII
// never count as letters.
bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An empty text passes, so callers that need content test emptiness themselves; isPlainBus does
// not, which lets a bus be empty.
bool holdsOnly(std::string_view text, std::string_view others) {
    return std::all_of(text.begin(), text.end(), [others](char c) {
        return isAsciiLetterOrDigit(c) || others.find(c) != std::string_view::npos;
    });
}

// Only the shape is tested, four digits, dash, two digits, dash, two digits; the digit values
// themselves are not range-checked.
bool isPlainDate(std::string_view date) {
    return date.size() == 10 && date[4] == '-' && date[7] == '-' &&
           isDecimalDigits(date.substr(0, 4)) && isDecimalDigits(date.substr(5, 2)) &&
           isDecimalDigits(date.substr(8, 2));
}

// Matches every event but remove on disks and partitions by exact ID_SERIAL and ID_BUS, then runs
// `program check UID $devnode`. The values go in between quotes unescaped, so they must pass the
// plain checks first. parseGrantFile compares each file's rule to this string byte for byte, so
// changing it makes every existing grant file stop parsing.
std::string ruleLine(const GrantRecord& record, std::string_view program) {
    std::string line = R"(ACTION!="remove", SUBSYSTEM=="block", ENV{DEVTYPE}=="disk|partition", )";
    line += R"(ENV{ID_SERIAL}==")" + record.serial + R"(", ENV{ID_BUS}==")" + record.bus + "\", ";
    line +=
        R"(RUN+=")" + std::string(program) + " check " + std::to_string(record.uid) + " $devnode\"";
    return line;
}

// Fields are key=value pairs separated by one blank, in the order parseRecordFields expects; the
// plain checks keep blanks out of every value.
std::string recordLine(const GrantRecord& record) {
    return std::string(kRecordPrefix) + "uid=" + std::to_string(record.uid) +
           " user=" + record.user + " serial=" + record.serial + " bus=" + record.bus +
           " date=" + record.date;
}

// "uid=1001 user=anna serial=S bus=usb date=2026-01-31", each field once, in this order; the
// earlier version wrote no user.
std::optional<GrantRecord> parseRecordFields(std::string_view text) {
    std::vector<std::string_view> parts = fields(text);
    std::string_view user;
    constexpr std::string_view kUser = "user=";
    // The user field is optional and only recognised in second place. Removing it leaves the four
    // fields a record without a user has, so "uid=1001 serial=S bus=usb date=YYYY-MM-DD" parses
    // with user empty.
    if (parts.size() > 1 && parts[1].starts_with(kUser)) {
        user = parts[1].substr(kUser.size());
        // A user field that is present but not plain, including an empty "user=", rejects the
        // whole record rather than being dropped.
        if (!isPlainUserName(user)) {
            return std::nullopt;
        }
        parts.erase(parts.begin() + 1);
    }
    constexpr std::string_view kKeys[] = {"uid=", "serial=", "bus=", "date="};
    // An extra or missing field fails here. A user field out of second place fails the key check
    // below.
    if (parts.size() != std::size(kKeys)) {
        return std::nullopt;
    }
    std::string_view values[std::size(kKeys)];
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        // Keys are matched by position, so reordered fields are refused even when each one is
        // valid.
        if (!parts[i].starts_with(kKeys[i])) {
            return std::nullopt;
        }
        values[i] = parts[i].substr(kKeys[i].size());
    }
    // uid must be decimal and non-zero. serial must be non-empty, while bus may be empty.
    const std::optional<uid_t> uid = parseGranteeUid(values[0]);
    if (!uid || !isPlainSerial(values[1]) || !isPlainBus(values[2]) || !isPlainDate(values[3])) {
        return std::nullopt;
    }
    return GrantRecord{*uid, std::string(values[1]), std::string(values[2]), std::string(values[3]),
                       std::string(user)};
}

}  // namespace

// A leading dash is refused so the name cannot be read as an option where it is passed on a
// command line.
bool isPlainUserName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxUserNameLength && name.front() != '-' &&
           holdsOnly(name, "_-.");
}

// Without "/" in the set, a serial cannot add a directory to grantFileName's result. The
// leading-dot ban keeps the file from being hidden.
bool isPlainSerial(std::string_view serial) {
    return !serial.empty() && serial.size() <= kMaxSerialLength && serial.front() != '.' &&
           holdsOnly(serial, "#+-.:=@_");
}

// An empty bus is plain; byIdName then uses the serial alone.
bool isPlainBus(std::string_view bus) {
    return bus.size() <= kMaxBusLength && holdsOnly(bus, "_-");
}

// The path is written between double quotes in the rule's RUN value, so quotes, blanks and "$" are
// outside the allowed set.
bool isPlainProgramPath(std::string_view path) {
    return path.size() > 1 && path.size() < PATH_MAX && path.front() == '/' &&
           path.find("/../") == std::string_view::npos && holdsOnly(path, "/._-+");
}

bool isPlainMountPoint(std::string_view path) {
    if (path.empty() || path.size() >= PATH_MAX || path.front() != '/' ||
        !holdsOnly(path, "/._-+@:,=~")) {
        return false;
    }
    // The appended "/" lets a trailing "." or ".." component be caught too: "/mnt/.." becomes
    // "/mnt/../" and is refused.
    const std::string text = std::string(path) + "/";
    return text.find("/./") == std::string::npos && text.find("/../") == std::string::npos;
}

// "/dev/" alone is refused by the length test; anything longer must also meet the mount point
// rules.
bool isPlainDevicePath(std::string_view path) {
    return path.starts_with("/dev/") && path.size() > 5 && isPlainMountPoint(path);
}

std::optional<uid_t> parseUid(std::string_view text) {
    const std::optional<std::uint64_t> number = parseDecimal(text);
    // uid_t's maximum and anything above it are refused, since that value stands for no user;
    // parsing through a 64-bit number means a too-long input fails instead of wrapping.
    if (!number || *number >= std::numeric_limits<uid_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uid_t>(*number);
}

std::optional<uid_t> parseGranteeUid(std::string_view text) {
    const std::optional<uid_t> uid = parseUid(text);
    // Root's 0 is refused, so a record or argument naming uid 0 never yields a grant.
    if (!uid || *uid == 0) {
        return std::nullopt;
    }
    return uid;
}

// uid 1001 and serial S give "70-quillfen-card-1001-S.rules"; grantsOf rebuilds this name from
// each record and ignores files named otherwise.
std::string grantFileName(uid_t uid, std::string_view serial) {
    return std::string(kFilePrefix) + std::to_string(uid) + "-" + std::string(serial) +
           std::string(kFileSuffix);
}

std::string grantFileText(const GrantRecord& record, std::string_view program) {
    const std::string uid = std::to_string(record.uid);
    const std::string& user = record.user;
    std::string text;
    text +=
        "# Written by Quillfen's cardgrant on " + record.date + ", as an administrator agreed:\n";
    // commentedUserName matches this opening and the " when it was granted)" closing exactly, so
    // rewording this line stops it from finding the name.
    text +=
        "# the user with uid " + uid + " (" + user + " when it was granted) may open the card\n";
    text += "# reader " + byIdName(record) +
            ", its whole disk and its partitions, whatever card is in it,\n";
    text += "# without a password, while each of them is a card that cardgrant's check accepts\n";
    text += "# and the uid is still " + user + "'s.\n";
    text += "# Undo: as that user, volpull.exe --forget-card; or delete this file and run\n";
    text += "# setfacl -x u:" + uid + " on the reader's device nodes.\n";
    text += recordLine(record) + "\n";
    text += ruleLine(record, program) + "\n";
    return text;
}

// A line with kRecordPrefix is a record, and other "#" lines and blank lines are ignored. Anything
// else counts as a rule, including a rule written for another program.
std::optional<GrantRecord> parseGrantFile(std::string_view text, std::string_view program) {
    std::vector<std::string_view> records;
    std::vector<std::string_view> rules;
    forEachLine(text, [&](std::string_view line) {
        if (line.starts_with(kRecordPrefix)) {
            records.push_back(line.substr(kRecordPrefix.size()));
        } else if (!line.starts_with("#") && !trimmed(line).empty()) {
            rules.push_back(line);
        }
    });
    if (records.size() != 1 || rules.size() != 1) {
        return std::nullopt;
    }
    std::optional<GrantRecord> record = parseRecordFields(records.front());
    // Because the rule is rebuilt and compared, a hand-edited rule or a different `program` path
    // leaves the file unrecognised.
    if (!record || rules.front() != ruleLine(*record, program)) {
        return std::nullopt;
    }
    return record;
}

namespace {

// The grants in rulesDir, of one uid or of all.
std::vector<GrantFile> grantsOf(const std::string& rulesDir, std::optional<uid_t> uid,
                                std::string_view program) {
    std::vector<GrantFile> grants;
    const auto closeDir = [](DIR* opened) { ::closedir(opened); };
    // The unique_ptr closes the directory on every return; a missing or unreadable directory gives
    // no grants rather than an error.
    const std::unique_ptr<DIR, decltype(closeDir)> dir(::opendir(rulesDir.c_str()), closeDir);
    if (!dir) {
        return grants;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) {
            continue;  // not a name that a grant is ever written under
        }
        std::string path = rulesDir;
        path += "/" + name;
        // A file that is not read, with kMaxGrantFileBytes as the cap given to readSmallFile, is
        // skipped silently.
        const SmallFile file = readSmallFile(path, kMaxGrantFileBytes);
        if (!file.read()) {
            continue;
        }
        const std::optional<GrantRecord> record = parseGrantFile(file.text, program);
        // The name check ties a file to its record: a valid grant copied under another uid's or
        // serial's name is ignored, so each uid and reader has one file.
        if (record && (!uid || record->uid == *uid) &&
            grantFileName(record->uid, record->serial) == name) {
            grants.push_back(GrantFile{path, *record});
        }
    }
    // readdir gives no defined order; sorting by path keeps listings stable from run to run.
    std::sort(grants.begin(), grants.end(),
              [](const GrantFile& a, const GrantFile& b) { return a.path < b.path; });
    return grants;
}

}  // namespace

// Every line is scanned, so if several carry the opening, the last one with a closing wins. A name
// that is not plain, or no name at all, gives empty.
std::string commentedUserName(std::string_view text, uid_t uid) {
    const std::string opening = "# the user with uid " + std::to_string(uid) + " (";
    constexpr std::string_view kClosing = " when it was granted)";
    std::string name;
    forEachLine(text, [&](std::string_view line) {
        if (line.starts_with(opening)) {
            line.remove_prefix(opening.size());
            if (const std::size_t end = line.find(kClosing); end != std::string_view::npos) {
                name = std::string(line.substr(0, end));
            }
        }
    });
    return isPlainUserName(name) ? name : std::string();
}

std::vector<GrantFile> allGrants(const std::string& rulesDir, std::string_view program) {
    return grantsOf(rulesDir, std::nullopt, program);
}

std::vector<GrantFile> grantsOfUser(const std::string& rulesDir, uid_t uid,
                                    std::string_view program) {
    return grantsOf(rulesDir, uid, program);
}

// An empty user is tested first, so the password database is not consulted for a record that names
// no user.
std::string whyGrantIsStale(const GrantFile& grant) {
    if (grant.record.user.empty()) {
        return "the grant " + grant.path +
               " was written by an earlier version and names no user, so it gives no access; "
               "grant the reader again";
    }
    const passwd* pw = ::getpwuid(grant.record.uid);
    if (pw == nullptr) {
        return "the grant " + grant.path + " is for " + grant.record.user +
               ", who is gone: there is no user with the id " + std::to_string(grant.record.uid);
    }
    // The grant follows the name it was written for: a uid now held by another name is reported
    // stale even though the uid still matches.
    if (grant.record.user != pw->pw_name) {
        return "the grant " + grant.path + " is for " + grant.record.user + ", and the id " +
               std::to_string(grant.record.uid) + " is " + pw->pw_name + "'s now";
    }
    return {};
}

std::vector<std::string> grantLines(const std::vector<GrantFile>& grants) {
    std::vector<std::string> lines;
    lines.reserve(grants.size());
    for (const GrantFile& grant : grants) {
        lines.push_back("card = /dev/disk/by-id/" + byIdName(grant.record) + "   (granted on " +
                        grant.record.date + ", " + grant.path + ")");
    }
    return lines;
}

std::string byIdName(const GrantRecord& record) {
    // Bus usb and serial S give "usb-S"; an empty bus gives "S" alone.
    return record.bus.empty() ? record.serial : record.bus + "-" + record.serial;
}

std::string grantProgramPath() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the returned length alone delimits the string. A failure
    // or an empty result gives an empty path.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    const std::string exe(path, static_cast<std::size_t>(length));
    // Replaces the last component: "/opt/q/tool" becomes "/opt/q/cardgrant". With no slash, npos +
    // 1 wraps to 0 and the bare name is returned.
    return exe.substr(0, exe.rfind('/') + 1) + kGrantProgramName;
}

std::string deviceDatabaseProblem() {
    std::string why;
    // A null result means sd-device is unavailable, and `why` then holds the reason.
    if (libsystemd(&why) == nullptr) {
        return "udev's device database cannot be read, as " + why;
    }
    return {};
}

namespace {

using UdevDevice = std::unique_ptr<sd_device, decltype(&::sd_device_unref)>;

// Null when udev does not know the device.
UdevDevice blockDevice(const Libsystemd& sd, dev_t device) {
    // Looked up by block device number ('b'). On failure the pointer is null but still carries the
    // unref deleter, so callers test it as a bool.
    sd_device* raw = nullptr;
    if (sd.sd_device_new_from_devnum(&raw, 'b', device) < 0) {
        return {nullptr, sd.sd_device_unref};
    }
    return {raw, sd.sd_device_unref};
}

// Each property is taken only when its lookup succeeds and gives a non-null string, so a device
// without ID_BUS keeps bus empty.
ReaderIdentity identityOf(const Libsystemd& sd, sd_device* device) {
    ReaderIdentity identity;
    const char* value = nullptr;
    if (sd.sd_device_get_property_value(device, "ID_SERIAL", &value) >= 0 && value != nullptr) {
        identity.serial = value;
    }
    if (sd.sd_device_get_property_value(device, "ID_BUS", &value) >= 0 && value != nullptr) {
        identity.bus = value;
    }
    return identity;
}

// The one listing of block devices: those that udev knows with a node, below `parent` where one
// is given, and that `selected` takes; by node, each once.
std::vector<ReaderNode> blockNodes(const Libsystemd& sd, sd_device* parent,
                                   const std::function<bool(sd_device*)>& selected) {
    std::vector<ReaderNode> nodes;
    sd_device_enumerator* raw = nullptr;
    // A failure to create or filter the enumerator gives an empty list, which callers cannot tell
    // apart from no devices.
    if (sd.sd_device_enumerator_new(&raw) < 0) {
        return nodes;
    }
    const std::unique_ptr<sd_device_enumerator, decltype(&::sd_device_enumerator_unref)> devices(
        raw, sd.sd_device_enumerator_unref);
    // The 1 makes "block" an including match. With a parent, only that device and the devices
    // below it are enumerated.
    if (sd.sd_device_enumerator_add_match_subsystem(devices.get(), "block", 1) < 0 ||
        (parent != nullptr &&
         sd.sd_device_enumerator_add_match_parent(devices.get(), parent) < 0)) {
        return nodes;
    }
    for (sd_device* device = sd.sd_device_enumerator_get_device_first(devices.get());
         device != nullptr; device = sd.sd_device_enumerator_get_device_next(devices.get())) {
        const char* node = nullptr;
        const char* sysPath = nullptr;
        dev_t number = 0;
        // `selected` runs first; a device lacking a node, a syspath or a number is then dropped
        // even when selected.
        if (selected(device) && sd.sd_device_get_devname(device, &node) >= 0 &&
            sd.sd_device_get_syspath(device, &sysPath) >= 0 &&
            sd.sd_device_get_devnum(device, &number) >= 0) {
            nodes.push_back(ReaderNode{node, sysPath, number});
        }
    }
    // Sorted by node, then adjacent duplicates are removed, so each node appears once in order.
    std::sort(nodes.begin(), nodes.end(),
              [](const ReaderNode& a, const ReaderNode& b) { return a.node < b.node; });
    nodes.erase(
        std::unique(nodes.begin(), nodes.end(),
                    [](const ReaderNode& a, const ReaderNode& b) { return a.node == b.node; }),
        nodes.end());
    return nodes;
}

}  // namespace

ReaderIdentity readerIdentityOf(dev_t device) {
    const Libsystemd* sd = libsystemd();
    if (sd == nullptr) {
        return {};  // deviceDatabaseProblem() says why
    }
    const UdevDevice udevDevice = blockDevice(*sd, device);
    return udevDevice ? identityOf(*sd, udevDevice.get()) : ReaderIdentity{};
}

// A non-empty serial is required, so a device that udev gives no ID_SERIAL never matches. The bus
// must be equal, and two empty buses count as equal.
bool isSameReader(const GrantRecord& record, const ReaderIdentity& identity) {
    return !identity.serial.empty() && record.serial == identity.serial &&
           record.bus == identity.bus;
}

std::vector<ReaderNode> nodesOfReader(std::string_view serial, std::string_view bus) {
    const Libsystemd* sd = libsystemd();
    if (sd == nullptr) {
        return {};  // deviceDatabaseProblem() says why
    }
    // Only serial and bus are read by isSameReader; the uid, date and user of this record go
    // unused.
    const GrantRecord reader{0, std::string(serial), std::string(bus), {}, {}};
    return blockNodes(*sd, nullptr, [sd, &reader](sd_device* device) {
        return isSameReader(reader, identityOf(*sd, device));
    });
}

std::vector<ReaderNode> nodesOfDisk(dev_t device) {
    const Libsystemd* sd = libsystemd();
    if (sd == nullptr) {
        return {};  // deviceDatabaseProblem() says why
    }
    const UdevDevice own = blockDevice(*sd, device);
    if (!own) {
        return {};
    }
    sd_device* disk = own.get();
    const char* type = nullptr;
    // For a partition, `disk` is repointed at its parent disk, a reference held through `own`, so
    // `own` must outlive the enumeration below. A partition with no disk parent gives an empty
    // list.
    if (sd->sd_device_get_devtype(disk, &type) >= 0 && type != nullptr &&
        std::string_view(type) == "partition" &&
        sd->sd_device_get_parent_with_subsystem_devtype(own.get(), "block", "disk", &disk) < 0) {
        return {};
    }
    // Every block device at or below the disk is taken, whatever its serial.
    return blockNodes(*sd, disk, [](sd_device*) { return true; });
}

std::vector<std::string> mountPointsOf(const std::vector<ReaderNode>& nodes) {
    std::vector<std::string> points;
    for (const ReaderNode& node : nodes) {
        // A disk and its partitions often report the same mount points; the sort and unique below
        // leave each one once.
        for (std::string& point : diskUseOf("/", node.device).mountPoints) {
            points.push_back(std::move(point));
        }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// The trailing slash stops a longer name from matching: for user "ab", "/media/abc/x" and
// "/media/ab" itself are both outside.
bool isInUsersMediaFolder(std::string_view mountPoint, std::string_view userName) {
    const std::string name(userName);
    return mountPoint.starts_with("/media/" + name + "/") ||
           mountPoint.starts_with("/run/media/" + name + "/");
}

// Why the disk that holds the device may not be opened by the user, or empty: it must be a
// card by discovery's rules (removable or in a card reader, no system mount or swap, not
// named in /etc/fstab for one), with no file system mounted but in the user's own
// removable-media folders.
std::string whyNotGrantable(dev_t device, const std::string& node, const std::string& userName) {
    // The system disk test comes first, so a system disk gets that message even when it would also
    // fail the card test.
    const DiskUse use = diskUseOf("/", device);
    if (!use.systemUses.empty()) {
        return node + " is on the system's own disk " + use.diskName + ", which holds " +
               joinedWithAnd(use.systemUses) + "; it is never granted.";
    }
    if (!candidateCardHolding("/", device)) {
        return node +
               " is not on a disk that could be a card: only a removable disk, or one in a card "
               "reader, that holds a card and no system mount or swap is granted (see "
               "--list-cards).";
    }
    std::vector<std::string> elsewhere;
    for (const std::string& point : use.mountPoints) {
        // Mounts in the user's own folders are allowed to stay; any other mount point blocks the
        // grant.
        if (!isInUsersMediaFolder(point, userName)) {
            elsewhere.push_back(point);
        }
    }
    if (!elsewhere.empty()) {
        return use.diskName + " has a file system mounted at " + joinedWithAnd(elsewhere) +
               ", outside " + userName + "'s removable-media folders; unmount it first.";
    }
    return {};
}

bool hasUserAcl(const std::string& node, uid_t uid) {
    // The access list as the kernel keeps it: a version, then (tag, permissions, id) entries,
    // little-endian. Read without following a link, as setfacl's changes are made.
    std::array<char, 4096> buffer{};
    // A list larger than the buffer, or a node with no access list, makes lgetxattr return a
    // negative size, and both count as no access.
    const ssize_t size =
        ::lgetxattr(node.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
    posix_acl_xattr_header header{};
    if (size < static_cast<ssize_t>(sizeof header)) {
        return false;
    }
    std::memcpy(&header, buffer.data(), sizeof header);
    // A wrong version, or a size after the header that is not a whole number of entries, is
    // treated as no access rather than partly decoded.
    if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION ||
        (static_cast<std::size_t>(size) - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) {
        return false;
    }
    bool entryGives = false;
    bool maskGives = true;  // an access list with only the owner, group and other has no mask
    for (std::size_t at = sizeof header; at < static_cast<std::size_t>(size);
         at += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry entry{};
        std::memcpy(&entry, buffer.data() + at, sizeof entry);
        const unsigned permissions = le16toh(entry.e_perm);
        // Read alone is not enough; the entry must give both read and write.
        const bool readWrite = (permissions & ACL_READ) != 0 && (permissions & ACL_WRITE) != 0;
        // The mask limits named-user entries: a user entry rw- with mask r-- gives false. If the
        // uid has two entries, the last one decides.
        if (le16toh(entry.e_tag) == ACL_MASK) {
            maskGives = readWrite;
        } else if (le16toh(entry.e_tag) == ACL_USER && le32toh(entry.e_id) == uid) {
            entryGives = readWrite;
        }
    }
    return entryGives && maskGives;
}

std::string todayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If localtime_r fails, the buffer stays empty and "" is returned; 16 bytes hold the 10
    // characters and the terminator.
    char text[16] = "";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    }
    return text;
}

}  // namespace quillfen
