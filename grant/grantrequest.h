// The user's side of a grant: letting one user open one card reader without a password from
// then on. An administrator agrees once, through pkexec, and the privileged program cardgrant
// writes a udev rule; at every event of the reader the rule has cardgrant check that the
// device is a card before it gives this user access (a POSIX ACL) to the reader's disk and
// its partitions, whatever card is in it. The reader is known by udev's ID_SERIAL and ID_BUS,
// never by /dev/sdX.
//
// A udev rule rather than a polkit rule for udisks2: polkit is told only the drive's vendor,
// model and serial, which the slots of a multi-slot reader share and ID_SERIAL tells apart;
// and with the ACL the tools open the card themselves, as root does, with no D-Bus, udisks2 or
// polkit at copy time, while the kernel's O_EXCL still refuses a card whose file system is
// mounted.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quillfen {

// The login name of the user who runs the tool, or empty.
std::string currentUserName();

// "granted: USER opens this reader without a password" when the block device `card` is
// granted to the user; empty otherwise. For --list-cards.
std::string grantNote(const std::string& card);

// A warning for each disk that the user may open through a grant while it holds a system
// mount: nothing runs when a file system is mounted, so the access stays until the next udev
// event of the disk.
std::vector<std::string> grantWarnings();

// Has the administrator agree, through pkexec, to grant (verb "grant") or forget ("forget")
// the card reader of `card`, a block device. Prints what happened; returns the exit status.
int requestGrantChange(const char* toolName, const std::string& verb, const std::string& card);

// After a card was chosen in a terminal: when the user cannot open it yet, asks on out whether
// to grant it, and if the answer is yes, asks the administrator.
void offerGrant(const char* toolName, const std::string& card, std::FILE* in, std::FILE* out);

}  // namespace quillfen
