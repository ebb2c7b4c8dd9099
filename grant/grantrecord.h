// A grant: one user's right to open one card reader without a password, as the one file in
// udev's rules.d that holds it. Both sides use this: the tools, to show and find a user's
// grants, and the privileged program cardgrant, which writes and removes them as root.
//
// The file holds a record line (uid, serial, bus, date) and one rule made from the record.
// A file is a grant only when its record parses and its rule is exactly the one the record
// makes; grants are found by what their files hold, and named by the user's uid, never by a
// user name or a comment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

inline constexpr const char* kGrantRulesDir = "/etc/udev/rules.d";

// The privileged program, beside the tools; pkexec runs it as root, and each grant's rule
// runs it to check the device at every event.
inline constexpr const char* kGrantProgramName = "cardgrant";

// What the check runs to give or take the access.
inline constexpr const char* kSetfaclPath = "/bin/setfacl";

struct GrantRecord {
    uid_t uid = 0;
    std::string serial;  // udev's ID_SERIAL of the reader
    std::string bus;     // udev's ID_BUS of the reader; empty when udev gives none
    std::string date;    // YYYY-MM-DD
    // The user's name when it was granted: the grant holds while the uid has this name. Empty
    // in a grant of an earlier version, which gives no access until it is upgraded.
    std::string user;

    bool operator==(const GrantRecord&) const = default;
};

// What may stand in a rule and a file name as it is. A serial and a bus are kept within the
// characters of udev's own escaping, none of them special to a udev pattern or a shell, and a
// serial does not start with a dot (a hidden file). A user name (shown in the question and the
// comment only) is a login name that does not start with a dash. A program path is absolute,
// of letters, digits and "/._-+" only.
bool isPlainUserName(std::string_view name);
bool isPlainSerial(std::string_view serial);
bool isPlainBus(std::string_view bus);
bool isPlainProgramPath(std::string_view path);
// What the administrator's question may show as it is: a mount point and a device path are
// absolute, of letters, digits and "/._-+@:,=~" only (no blank, no control character, nothing
// beyond ASCII), with no "." or ".." component; a device path is under /dev.
bool isPlainMountPoint(std::string_view path);
bool isPlainDevicePath(std::string_view path);

// A user id as cardgrant is given it (PKEXEC_UID, the uid of a rule's check) and as a grant's
// record holds it: decimal digits alone, below the (uid_t)-1 that stands for no user. Root's 0 is
// one.
std::optional<uid_t> parseUid(std::string_view text);

// A uid that a grant can be for: any but root's, who opens every card without one.
std::optional<uid_t> parseGranteeUid(std::string_view text);

// 70: after 60-persistent-storage.rules, which sets ID_SERIAL and ID_BUS on the disk and its
// partitions. The uid is digits, so the dash after it cannot be part of it: two grants never
// share a name.
std::string grantFileName(uid_t uid, std::string_view serial);

// The file of a grant: comments for the person who reads it (the user's name when it was
// granted, how to undo it), the record, and the rule, which runs `program check UID $devnode`.
std::string grantFileText(const GrantRecord& record, std::string_view program);

// The user's name that a grant file's comment gives ("uid N (NAME when it was granted)"), or
// empty: how a grant of the earlier version, whose record holds no name, is upgraded.
std::string commentedUserName(std::string_view text, uid_t uid);

// The record of a grant file's text, or nullopt when the text is not exactly one record and
// the one rule that the record makes with this program.
std::optional<GrantRecord> parseGrantFile(std::string_view text, std::string_view program);

struct GrantFile {
    std::string path;
    GrantRecord record;
};

// The grants of this uid in rulesDir: the files whose text parses and whose name is the one
// their record gives. By file name.
std::vector<GrantFile> grantsOfUser(const std::string& rulesDir, uid_t uid,
                                    std::string_view program);

// Every grant in rulesDir, whoever's.
std::vector<GrantFile> allGrants(const std::string& rulesDir, std::string_view program);

// Why the grant gives its uid no access now, or empty: it holds while the uid has the name
// that the grant was written for.
std::string whyGrantIsStale(const GrantFile& grant);

// One line for each grant, as card.conf names its reader: "card = /dev/disk/by-id/BUS-SERIAL
// (granted on DATE, FILE)".
std::vector<std::string> grantLines(const std::vector<GrantFile>& grants);

// The name that udev gives a reader's disk under /dev/disk/by-id: BUS-SERIAL.
std::string byIdName(const GrantRecord& record);

// The path of the privileged program beside the running one.
std::string grantProgramPath();

// What udev knows a block device by.
struct ReaderIdentity {
    std::string serial;  // ID_SERIAL; empty when udev gives none
    std::string bus;     // ID_BUS
};

// Empty when udev's device database can be read (libsystemd's sd-device loaded), else why
// not. Without it a reader's identity is empty and it has no nodes.
std::string deviceDatabaseProblem();

ReaderIdentity readerIdentityOf(dev_t device);

// Whether a device with this identity is the reader of the grant: compared as they are, since
// a rule's own match is a glob.
bool isSameReader(const GrantRecord& record, const ReaderIdentity& identity);

// A block device that udev knows under a reader's identity: a disk or one of its partitions.
struct ReaderNode {
    std::string node;     // /dev/sdb1
    std::string sysPath;  // /sys/devices/.../sdb/sdb1
    dev_t device = 0;
};

// Every block device whose ID_SERIAL and ID_BUS are exactly these, by node.
std::vector<ReaderNode> nodesOfReader(std::string_view serial, std::string_view bus);

// The disk that holds the device, or the device itself when it is a disk, and its partitions.
std::vector<ReaderNode> nodesOfDisk(dev_t device);

// Where the disks of these nodes have file systems mounted, sorted, each once.
std::vector<std::string> mountPointsOf(const std::vector<ReaderNode>& nodes);

// Whether a mount point is under the user's own removable-media folders, where a desktop
// mounts a card for its user: /media/USER and /run/media/USER.
bool isInUsersMediaFolder(std::string_view mountPoint, std::string_view userName);

// Why the user may not open the disk that holds the device (named `node` in the message) through
// a grant, or empty: it must be a card by discovery's rules (removable or in a card reader, no
// system mount or swap, not named in /etc/fstab for one), and none of its file systems may be
// mounted but in the user's own removable-media folders.
std::string whyNotGrantable(dev_t device, const std::string& node, const std::string& userName);

// Whether the node's access list gives this uid read and write access.
bool hasUserAcl(const std::string& node, uid_t uid);

// The local date as YYYY-MM-DD.
std::string todayText();

}  // namespace quillfen
