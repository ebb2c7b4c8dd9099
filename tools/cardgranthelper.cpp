// cardgrant: the one step that runs as root. It trusts nothing from its caller but the device
// it is named: the user comes from PKEXEC_UID, the reader's identity from udev, and the device
// must be a disk that discovery offers as a card.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-device.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basictypes.h"
#include "carddiscovery.h"
#include "cardgrant.h"
#include "helpers.h"
#include "printable.h"

namespace quillfen {
namespace {

constexpr const char* kUdevadmPath = "/bin/udevadm";

// A rule file of a grant is a few comment lines and one rule.
constexpr std::size_t kMaxRuleFileBytes = std::size_t{64} * 1024;

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

int refuse(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "cardgrant: %s Nothing was changed.\n", printable(why).c_str());
    return kExitConfig;
}

// Runs a program by its absolute path and waits for it; its exit status, or -1.
int runProgram(const std::vector<std::string>& command) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        std::vector<char*> args;
        args.reserve(command.size() + 1);
        for (const std::string& arg : command) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The user who asked, as pkexec tells it: never from an argument.
std::optional<User> callingUser(std::string* why) {
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr || *text == '\0') {
        *why = "PKEXEC_UID is not set: cardgrant is started through pkexec by the user it is for.";
        return std::nullopt;
    }
    const std::optional<std::uint64_t> uid = parseDecimal(text);
    if (!uid || *uid > std::numeric_limits<uid_t>::max()) {
        *why = std::string("PKEXEC_UID is not a user id: ") + text + ".";
        return std::nullopt;
    }
    if (*uid == 0) {
        *why = "root opens every card without a grant.";
        return std::nullopt;
    }
    const passwd* pw = ::getpwuid(static_cast<uid_t>(*uid));
    if (pw == nullptr) {
        *why = "there is no user with the id " + std::to_string(*uid) + ".";
        return std::nullopt;
    }
    if (!isPlainUserName(pw->pw_name)) {
        *why = std::string("the user name ") + pw->pw_name +
               " has characters that a udev rule cannot hold as they are.";
        return std::nullopt;
    }
    return User{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[16] = "";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    }
    return text;
}

// Under a temporary name that udev does not read (it reads only *.rules), then renamed: udev
// never sees half a rule. An error message, or empty.
std::string writeAtomically(const std::string& dir, const std::string& name,
                            const std::string& text) {
    const ReplacedFile replaced = replaceFile(dir, name, text, 0644);
    // Once it has its name, the rule is there for udev; a directory that was not flushed
    // loses it only with a power cut.
    if (replaced.error != 0 && !replaced.renamed) {
        return "cannot write " + dir + "/" + name + ": " + errorText(replaced.error) + ".";
    }
    return {};
}

// Whether the user, with the user's own groups, may read and write the node now.
bool userCanOpen(const User& user, const std::string& node) {
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        if (::initgroups(user.name.c_str(), user.gid) != 0 ||
            ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0) {
            ::_exit(2);
        }
        ::_exit(::access(node.c_str(), R_OK | W_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void reloadUdev() {
    runProgram({kUdevadmPath, "control", "--reload"});
}

// The disk and partitions that udev knows under this serial: what the rule covers.
std::vector<std::string> nodesOfSerial(const std::string& serial) {
    std::vector<std::string> nodes;
    sd_device_enumerator* raw = nullptr;
    if (sd_device_enumerator_new(&raw) < 0) {
        return nodes;
    }
    const std::unique_ptr<sd_device_enumerator, decltype(&sd_device_enumerator_unref)> devices(
        raw, sd_device_enumerator_unref);
    if (sd_device_enumerator_add_match_subsystem(devices.get(), "block", 1) < 0 ||
        sd_device_enumerator_add_match_property(devices.get(), "ID_SERIAL", serial.c_str()) < 0) {
        return nodes;
    }
    for (sd_device* device = sd_device_enumerator_get_device_first(devices.get());
         device != nullptr; device = sd_device_enumerator_get_device_next(devices.get())) {
        const char* value = nullptr;
        // The pattern match above is a glob; a plain serial has no glob characters, but
        // compare once more.
        const char* node = nullptr;
        if (sd_device_get_property_value(device, "ID_SERIAL", &value) >= 0 && value == serial &&
            sd_device_get_devname(device, &node) >= 0) {
            nodes.emplace_back(node);
        }
    }
    return nodes;
}

// The disk that discovery offers as a card under devicePath, or why it is not granted.
Parsed<CandidateCard> grantableCard(const std::string& devicePath, dev_t* device) {
    using Result = Parsed<CandidateCard>;
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0) {
        return Result::failure("cannot find " + devicePath + ": " + errorText(errno) + ".");
    }
    if (!S_ISBLK(st.st_mode)) {
        return Result::failure(devicePath + " is not a block device.");
    }
    *device = st.st_rdev;
    const DiskUse use = diskUseOf("/", st.st_rdev);
    if (!use.systemUses.empty()) {
        return Result::failure(devicePath + " is on the system's own disk " + use.diskName +
                               ", which holds " + joinedWithAnd(use.systemUses) +
                               "; it is never granted.");
    }
    std::optional<CandidateCard> card;
    for (const CandidateCard& each : findCandidateCards("/", 1)) {
        struct stat candidate {};
        if (::stat(each.devicePath.c_str(), &candidate) == 0 && S_ISBLK(candidate.st_mode) &&
            candidate.st_rdev == st.st_rdev) {
            card = each;
        }
    }
    if (!card) {
        return Result::failure(devicePath +
                               " is not a disk that could be a card: only a whole removable disk, "
                               "or one in a card reader, that holds a card and no system mount "
                               "or swap is granted (see --list-cards).");
    }
    return Result::success(std::move(*card));
}

// The reader's ID_SERIAL, which the rule names it by, or why there is none to use; and whether
// what the rule needs is there.
Parsed<std::string> serialForRule(const std::string& devicePath, dev_t device) {
    using Result = Parsed<std::string>;
    const std::string serial = udevSerialOf(device);
    if (serial.empty()) {
        return Result::failure("udev gives " + devicePath +
                               " no serial (ID_SERIAL) to know the reader by, so no rule can "
                               "name it.");
    }
    if (!isPlainSerial(serial)) {
        return Result::failure("the serial udev gives " + devicePath + " (" + serial +
                               ") has characters that a udev rule cannot hold as they are.");
    }
    if (runProgram({kUdevadmPath, "control", "--ping"}) != 0) {
        return Result::failure("udev is not running here, so a rule would change nothing.");
    }
    if (::access(kSetfaclPath, X_OK) != 0) {
        return Result::failure(std::string(kSetfaclPath) +
                               " is missing; the package acl provides it, and the rule runs it.");
    }
    return Result::success(serial);
}

int grant(const User& user, const std::string& devicePath) {
    dev_t device = 0;
    const Parsed<CandidateCard> card = grantableCard(devicePath, &device);
    if (!card) {
        return refuse(card.error);
    }
    const Parsed<std::string> serial = serialForRule(devicePath, device);
    if (!serial) {
        return refuse(serial.error);
    }
    const std::string& stablePath = card.value->stablePath;
    const std::string& node = card.value->devicePath;
    const std::string name = grantFileName(user.name, *serial.value);
    const std::string text = grantRuleText(
        GrantRule{user.name, user.uid, *serial.value,
                  stablePath.find('\n') == std::string::npos ? stablePath : node, today()});
    if (std::string error = writeAtomically(kGrantRulesDir, name, text); !error.empty()) {
        return refuse(error);
    }
    reloadUdev();
    runProgram({kUdevadmPath, "trigger", "--action=change", "--settle", "--subsystem-match=block",
                "--property-match=ID_SERIAL=" + *serial.value});
    const std::string file = std::string(kGrantRulesDir) + "/" + name;
    if (!userCanOpen(user, node)) {
        ::unlink(file.c_str());
        reloadUdev();
        return refuse("udev did not give " + user.name + " access to " + node +
                      " after the rule was written, so the rule was taken back.");
    }
    std::printf("%s may now open %s (%s) without a password. The grant is %s.\n", user.name.c_str(),
                printable(stablePath).c_str(), printable(node).c_str(), file.c_str());
    return kExitOk;
}

// The user's grant files whose Reader comment names devicePath: the reader may be unplugged.
std::vector<std::string> grantFilesNaming(const User& user, const std::string& devicePath) {
    std::vector<std::string> names;
    const std::string prefix =
        grantFileName(user.name, "")
            .substr(0, grantFileName(user.name, "").size() - std::string_view(".rules").size());
    const std::string wanted = "# Reader: " + printable(devicePath) + "\n";
    DIR* dir = ::opendir(kGrantRulesDir);
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(".rules")) {
            continue;
        }
        const SmallFile rule =
            readSmallFile(std::string(kGrantRulesDir) + "/" + name, kMaxRuleFileBytes);
        if (rule.text.find(wanted) != std::string::npos) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

int forget(const User& user, const std::string& devicePath) {
    std::vector<std::string> names = grantFilesNaming(user, devicePath);
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        const std::string serial = udevSerialOf(st.st_rdev);
        if (isGranted(kGrantRulesDir, user.name, serial)) {
            const std::string name = grantFileName(user.name, serial);
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    if (names.empty()) {
        std::printf("%s has no grant for %s; there was nothing to take back.\n", user.name.c_str(),
                    printable(devicePath).c_str());
        return kExitOk;
    }
    const std::string prefix =
        grantFileName(user.name, "")
            .substr(0, grantFileName(user.name, "").size() - std::string_view(".rules").size());
    for (const std::string& name : names) {
        const std::string file = std::string(kGrantRulesDir) + "/" + name;
        if (::unlink(file.c_str()) != 0) {
            std::fprintf(stderr, "cardgrant: cannot remove %s: %s\n", file.c_str(),
                         errorText(errno).c_str());
            return kExitConfig;
        }
        std::printf("Removed %s.\n", file.c_str());
    }
    reloadUdev();
    // The ACL stays on the nodes that exist until they are made again; take it off now.
    for (const std::string& name : names) {
        const std::string serial = name.substr(
            prefix.size(), name.size() - prefix.size() - std::string_view(".rules").size());
        for (const std::string& node : nodesOfSerial(serial)) {
            runProgram({kSetfaclPath, "-x", "u:" + user.name, node});
        }
    }
    std::printf("%s can no longer open %s without a password.\n", user.name.c_str(),
                printable(devicePath).c_str());
    return kExitOk;
}

}  // namespace

int runCardGrant(int argc, char** argv) {
    const std::string verb = argc == 3 ? argv[1] : "";
    if (verb != "grant" && verb != "forget") {
        std::fprintf(stderr,
                     "Usage: cardgrant grant|forget DEVICE\n"
                     "Run as root through pkexec by the tools' --grant-card and --forget-card;\n"
                     "the user is the one pkexec names in PKEXEC_UID.\n");
        return kExitUsage;
    }
    if (::geteuid() != 0) {
        return refuse("cardgrant must run as root, started through pkexec.");
    }
    std::string why;
    const std::optional<User> user = callingUser(&why);
    if (!user) {
        return refuse(why);
    }
    const std::string devicePath = argv[2];
    if (devicePath.empty() || devicePath.front() != '/' ||
        devicePath.find('\n') != std::string::npos) {
        return refuse("the device must be an absolute path such as /dev/sdb, not '" + devicePath +
                      "'.");
    }
    return verb == "grant" ? grant(*user, devicePath) : forget(*user, devicePath);
}

}  // namespace quillfen
