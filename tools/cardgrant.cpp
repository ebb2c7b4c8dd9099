/*
 * The unprivileged side of a card grant. It reads a block device's ID_SERIAL from udev, checks
 * that the user name and serial can sit in a rule and a file name unchanged, and builds that
 * file's name and text. It tells whether a grant file exists, and asks an administrator, through
 * pkexec, to run the cardgrant helper that lies beside the running program. grantNote and
 * offerGrant both stat the card and require a block device before reading its serial. offerGrant
 * ends in requestGrantChange.
 */
#include "cardgrant.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-device.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "basictypes.h"
#include "carddiscovery.h"
#include "helpers.h"
#include "printable.h"
#include "terminalagent.h"

namespace quillfen {
namespace {

// With user names capped at 32 characters, this cap keeps the grant file name, and the rule line
// that names the serial, bounded.
constexpr std::size_t kMaxNameLength = 200;

bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The directory of the running program, where the tools and cardgrant are installed together.
std::string programDirectory() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // On failure the directory is empty, so requestGrantChange looks for the helper at
    // "/cardgrant".
    if (length <= 0) {
        return {};
    }
    const std::string exe(path, static_cast<std::size_t>(length));
    // For example, "/opt/q/bin/volpull.exe" gives "/opt/q/bin".
    return exe.substr(0, exe.rfind('/'));
}

std::string yesNoAnswer(std::FILE* in) {
    // End of input reads as an empty answer. Only ASCII capitals are lowered, so " Yes " becomes
    // "yes".
    std::string line(trimmed(readLine(in).value_or("")));
    for (char& letter : line) {
        if (letter >= 'A' && letter <= 'Z') {
            letter = static_cast<char>(letter - 'A' + 'a');
        }
    }
    return line;
}

}  // namespace

std::string udevSerialOf(dev_t device) {
    sd_device* raw = nullptr;
    // 'b' looks the number up as a block device. A device udev does not know gives an empty
    // serial, as does one without ID_SERIAL.
    if (sd_device_new_from_devnum(&raw, 'b', device) < 0) {
        return {};
    }
    // Drops the udev reference on every return below.
    const std::unique_ptr<sd_device, decltype(&sd_device_unref)> udevDevice(raw, sd_device_unref);
    const char* serial = nullptr;
    if (sd_device_get_property_value(udevDevice.get(), "ID_SERIAL", &serial) < 0 ||
        serial == nullptr) {
        return {};
    }
    return serial;
}

bool isPlainUserName(std::string_view name) {
    // For example, "alice.b" passes, while "-x", "a b" and a 33-character name fail.
    if (name.empty() || name.size() > 32 || name.front() == '-') {
        return false;
    }
    for (char c : name) {
        if (!isAsciiLetterOrDigit(c) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

bool isPlainSerial(std::string_view serial) {
    // For example, "Generic_SD_058F-0:0" passes, while a serial that starts with '.' or holds '/'
    // or a space fails.
    if (serial.empty() || serial.size() > kMaxNameLength || serial.front() == '.') {
        return false;
    }
    for (char c : serial) {
        if (!isAsciiLetterOrDigit(c) && std::string_view("#+-.:=@_").find(c) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// For user "alice" and serial "ABC-0:1" this gives "70-quillfen-card-alice-ABC-0:1.rules". Callers
// check both parts before building a path from it.
std::string grantFileName(std::string_view user, std::string_view serial) {
    std::string name = "70-quillfen-card-";
    name += user;
    name += '-';
    name += serial;
    name += ".rules";
    return name;
}

std::string grantRuleText(const GrantRule& rule) {
    const std::string uid = std::to_string(rule.uid);
    std::string text;
    text += "# Written by Quillfen's cardgrant on " + rule.date + ", as an administrator agreed,\n";
    text += "# for the user " + rule.user + " (uid " + uid + ").\n";
    text += "# " + rule.user +
            " may open this card reader, its whole disk and its partitions, whatever card\n";
    text += "# is in it, without a password:\n";
    text += "# Reader: " + printable(rule.readerPath) + "\n";
    text += "# Undo: as " + rule.user + ", volpull.exe --forget-card; or delete this file and\n";
    text += "# run setfacl -x u:" + rule.user + " on the reader's device nodes.\n";
    // Matches every event but remove whose ID_SERIAL equals the serial, so the disk and each of
    // its partitions get the ACL. udev fills in $devnode with the node of each event.
    text += R"(ACTION!="remove", SUBSYSTEM=="block", ENV{ID_SERIAL}==")" + rule.serial +
            R"(", RUN+=")" + kSetfaclPath + " -m u:" + rule.user + ":rw $devnode\"\n";
    return text;
}

bool isGranted(const std::string& rulesDir, std::string_view user, std::string_view serial) {
    // An empty or non-plain name returns false before any path is built, so the empty serial from
    // a failed lookup never counts as granted.
    if (!isPlainUserName(user) || !isPlainSerial(serial)) {
        return false;
    }
    struct stat st {};
    // Only a regular file of that name counts; its contents are not read.
    return ::stat((rulesDir + "/" + grantFileName(user, serial)).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

std::string currentUserName() {
    const passwd* pw = ::getpwuid(::getuid());
    // With no passwd entry the name is empty, which isPlainUserName then rejects.
    return pw == nullptr || pw->pw_name == nullptr ? std::string() : std::string(pw->pw_name);
}

std::string grantNote(const std::string& card) {
    struct stat st {};
    if (::stat(card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return {};
    }
    const std::string user = currentUserName();
    if (!isGranted(kGrantRulesDir, user, udevSerialOf(st.st_rdev))) {
        return {};
    }
    return "granted: " + user + " opens this reader without a password";
}

int requestGrantChange(const char* toolName, const std::string& verb, const std::string& card) {
    // Any verb other than "grant" gets the take-back message, but the verb itself goes to the
    // helper unchanged.
    const bool grant = verb == "grant";
    const std::string helper = programDirectory() + "/" + kGrantHelperName;
    // Flushes stdout first so that the error follows what was printed before; every failure here
    // reports kExitConfig.
    const auto failed = [toolName](const std::string& message) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", toolName, printable(message).c_str());
        std::fflush(stderr);
        return static_cast<int>(kExitConfig);
    };
    if (::access(helper.c_str(), X_OK) != 0) {
        return failed(helper + " is missing; it is installed with the tools. Nothing was changed.");
    }
    constexpr const char* kPkexec = "/usr/bin/pkexec";
    if (::access(kPkexec, X_OK) != 0) {
        return failed(
            "pkexec is missing (the package pkexec), and it asks the administrator. Nothing was "
            "changed.");
    }
    std::printf("%s\n", grant ? "An administrator must agree; pkexec asks for the password."
                              : "An administrator must agree to take the grant back; pkexec "
                                "asks for the password.");
    // Flushes every stream so that this message comes before pkexec's password prompt.
    std::fflush(nullptr);
    // In a terminal the question is asked there, by an agent of this process that pkexec
    // (checking its parent) finds: pkexec's own agent runs as root, and polkit without a
    // session then refuses its answer ("No session for cookie").
    TerminalAgent agent;
    // An empty result from start() means the agent is running. pkexec is then told not to start
    // its own agent.
    const bool inTerminal = agent.start().empty();
    const pid_t child = ::fork();
    if (child < 0) {
        return failed("cannot start pkexec: " + errorText(errno));
    }
    // The child only execs pkexec. If execl fails, _exit(127) ends it without running exit
    // handlers, and the parent reports that as authorisation not given.
    if (child == 0) {
        if (inTerminal) {
            ::execl(kPkexec, "pkexec", "--disable-internal-agent", helper.c_str(), verb.c_str(),
                    card.c_str(), static_cast<char*>(nullptr));
        } else {
            ::execl(kPkexec, "pkexec", helper.c_str(), verb.c_str(), card.c_str(),
                    static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    int status = 0;
    // Retries when a signal interrupts the wait; any other error is a failure.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return failed("cannot wait for pkexec: " + errorText(errno));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return kExitOk;
    }
    // pkexec: 126 when the question was dismissed or refused, 127 when the authentication
    // failed; cardgrant itself says why it refused with any other status.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
        return failed("the administrator's authorisation was not given. Nothing was changed.");
    }
    if (!WIFEXITED(status)) {
        return failed("pkexec ended without an answer. Nothing was changed.");
    }
    // The helper has already printed its own reason for refusing, so only the status is returned.
    return kExitConfig;
}

void offerGrant(const char* toolName, const std::string& card, std::FILE* in, std::FILE* out) {
    struct stat st {};
    // access checks with the real uid, so a user who already has rights, by ACL or by group, is
    // not asked.
    if (::getuid() == 0 || ::stat(card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        ::access(card.c_str(), R_OK | W_OK) == 0) {
        return;  // root, an image file, or a card the user may open already
    }
    const std::string user = currentUserName();
    const std::string serial = udevSerialOf(st.st_rdev);
    if (!isPlainUserName(user) || !isPlainSerial(serial)) {
        return;  // nothing a rule could name; copies ask through udisks2 as before
    }
    std::fprintf(out,
                 "Let %s open this card reader without a password from now on? An "
                 "administrator must agree once. [y/N] ",
                 user.c_str());
    std::fflush(out);
    const std::string answer = yesNoAnswer(in);
    if (answer != "y" && answer != "yes") {
        // An empty answer at end of input prints just a newline, which ends the prompt line.
        std::fprintf(out, "%s\n",
                     answer.empty() && std::feof(in) ? "" : "No grant; each copy asks as before.");
        std::fflush(out);
        return;
    }
    // The status is ignored because requestGrantChange has already printed the outcome.
    requestGrantChange(toolName, "grant", card);
}

}  // namespace quillfen
