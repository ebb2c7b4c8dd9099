// Letting one user open one card reader without a password from then on. An administrator
// agrees once, through pkexec, to a udev rule that gives this user access (a POSIX ACL) to the
// reader's disk and its partitions, whatever card is in it. The reader is known by udev's
// ID_SERIAL, the name its /dev/disk/by-id link is made of, never by /dev/sdX.
//
// A udev rule rather than a polkit rule for udisks2: polkit is told only the drive's vendor,
// model and serial, which the slots of a multi-slot reader share and ID_SERIAL tells apart;
// and with the ACL the tools open the card themselves, as root does, with no D-Bus, udisks2 or
// polkit at copy time, while the kernel's O_EXCL still refuses a card whose file system is
// mounted.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace quillfen {

inline constexpr const char* kGrantRulesDir = "/etc/udev/rules.d";

// The privileged program, beside the tools; pkexec runs it as root.
inline constexpr const char* kGrantHelperName = "cardgrant";

// What the rule runs on every event of the reader's disk and partitions.
inline constexpr const char* kSetfaclPath = "/bin/setfacl";

// ID_SERIAL of a block device, from udev's database; empty when udev gives it none.
std::string udevSerialOf(dev_t device);

// A login name, or an ID_SERIAL, that can go into a rule and a file name as it is: udev's own
// escaping leaves a serial within these characters, and nothing in them is special to a udev
// pattern or a shell.
bool isPlainUserName(std::string_view name);
bool isPlainSerial(std::string_view serial);

// One file of a fixed name per user and reader. 70: after 60-persistent-storage.rules, which
// sets ID_SERIAL on the disk and its partitions.
std::string grantFileName(std::string_view user, std::string_view serial);

struct GrantRule {
    std::string user;
    uid_t uid = 0;
    std::string serial;
    std::string readerPath;  // the reader's /dev/disk/by-id path, for the person who reads it
    std::string date;        // YYYY-MM-DD
};

// The rule file: comments that name the tool, the user, the reader and the date, and how to
// undo it; then the one rule.
std::string grantRuleText(const GrantRule& rule);

// Whether rulesDir holds the grant of this reader to this user.
bool isGranted(const std::string& rulesDir, std::string_view user, std::string_view serial);

// The login name of the user who runs the tool, or empty.
std::string currentUserName();

// "USER may open it without a password" when the block device `card` is granted to the user;
// empty otherwise. For --list-cards.
std::string grantNote(const std::string& card);

// Has the administrator agree, through pkexec, to grant (verb "grant") or forget ("forget")
// the card reader of `card`, a block device. Prints what happened; returns the exit status.
int requestGrantChange(const char* toolName, const std::string& verb, const std::string& card);

// After a card was chosen in a terminal: when the user cannot open it yet, asks on out whether
// to grant it, and if the answer is yes, asks the administrator.
void offerGrant(const char* toolName, const std::string& card, std::FILE* in, std::FILE* out);

// The privileged program: "cardgrant grant DEVICE" or "cardgrant forget DEVICE", as root
// through pkexec, for the user PKEXEC_UID names.
int runCardGrant(int argc, char** argv);

}  // namespace quillfen
