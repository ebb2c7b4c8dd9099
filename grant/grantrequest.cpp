#include "grantrequest.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "basictypes.h"
#include "carddiscovery.h"
#include "grantrecord.h"
#include "helpers.h"
#include "printable.h"
#include "stopsignals.h"
#include "terminalagent.h"

namespace quillfen {
namespace {

constexpr const char* kPkexecPath = "/usr/bin/pkexec";

std::string yesNoAnswer(std::FILE* in) {
    std::string line(trimmed(readLine(in).value_or("")));
    for (char& letter : line) {
        if (letter >= 'A' && letter <= 'Z') {
            letter = static_cast<char>(letter - 'A' + 'a');
        }
    }
    return line;
}

int failed(const char* toolName, int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", toolName, printable(message).c_str());
    std::fflush(stderr);
    return status;
}

// The reader as the administrator's question names it: its /dev/disk/by-id link when udev
// made one, else its node.
std::string readerName(const std::string& card, dev_t device) {
    const ReaderIdentity identity = readerIdentityOf(device);
    if (!identity.serial.empty()) {
        std::string link =
            "/dev/disk/by-id/" + byIdName(GrantRecord{0, identity.serial, identity.bus, {}, {}});
        struct stat st {};
        if (::stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
            return link;
        }
    }
    return resolvedPath(card);
}

// The arguments of cardgrant for a grant, or why it is refused before anyone is asked.
Parsed<std::vector<std::string>> grantArguments(const std::string& user, const std::string& card) {
    using Result = Parsed<std::vector<std::string>>;
    struct stat st {};
    if (::stat(card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return Result::failure(card + " is not a block device that is there now.");
    }
    const ReaderIdentity identity = readerIdentityOf(st.st_rdev);
    // The question shows the serial and the grant's rule holds it: checked before anyone is
    // asked.
    if (identity.serial.empty()) {
        return Result::failure("udev gives " + card +
                               " no serial (ID_SERIAL) to know the reader by, so no rule can "
                               "name it.");
    }
    if (!isPlainSerial(identity.serial) || !isPlainBus(identity.bus)) {
        return Result::failure("the serial or bus udev gives " + card + " (" + identity.serial +
                               ", " + identity.bus +
                               ") has characters that a udev rule and the administrator's "
                               "question cannot hold as they are.");
    }
    std::vector<ReaderNode> nodes = nodesOfReader(identity.serial, identity.bus);
    if (nodes.empty()) {
        nodes = nodesOfDisk(st.st_rdev);
    }
    // cardgrant checks all of it again as root; refused here, nobody is asked in vain.
    for (const ReaderNode& node : nodes) {
        if (const std::string why = whyNotGrantable(node.device, node.node, user); !why.empty()) {
            return Result::failure(node.device == st.st_rdev
                                       ? why
                                       : "the grant would also cover " + node.node +
                                             ", which udev gives the same serial and bus, and " +
                                             why);
        }
    }
    const std::vector<std::string> mounts = mountPointsOf(nodes);
    for (const std::string& point : mounts) {
        if (!isPlainMountPoint(point)) {
            return Result::failure("a file system of the reader is mounted at " + point +
                                   ", a path that the administrator's question cannot show as "
                                   "it is; unmount it first.");
        }
    }
    const std::string reader = readerName(card, st.st_rdev);
    if (!isPlainDevicePath(reader)) {
        return Result::failure("the reader's device " + reader +
                               " has a name that the administrator's question cannot show as "
                               "it is.");
    }
    // The serial and bus that the question shows are the ones cardgrant grants, or nothing.
    std::vector<std::string> arguments{"grant", user, reader, "serial", identity.serial};
    if (!identity.bus.empty()) {
        arguments.emplace_back("bus");
        arguments.push_back(identity.bus);
    }
    if (!mounts.empty()) {
        // So that the administrator's question shows them; cardgrant checks them again.
        arguments.emplace_back("mounted-at");
        arguments.insert(arguments.end(), mounts.begin(), mounts.end());
    }
    return Result::success(std::move(arguments));
}

// The arguments of cardgrant to take a grant back; or, when the reader is not plugged in and
// card.conf does not name it by its /dev/disk/by-id link, what the user's grants are and how
// to name one (the status, with its message said).
Parsed<std::vector<std::string>> forgetArguments(const char* toolName, const std::string& user,
                                                 const std::string& card, int* status) {
    using Result = Parsed<std::vector<std::string>>;
    const std::vector<GrantFile> grants =
        grantsOfUser(kGrantRulesDir, ::getuid(), grantProgramPath());
    if (grants.empty()) {
        std::printf("%s has no grant of a card reader; there was nothing to take back.\n",
                    user.c_str());
        std::fflush(stdout);
        *status = kExitOk;
        return Result::failure({});
    }
    struct stat st {};
    if (::stat(card.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        std::string reader = readerName(card, st.st_rdev);
        if (!isPlainDevicePath(reader)) {
            *status = failed(toolName, kExitConfig,
                             "the reader's device " + reader +
                                 " has a name that the question cannot show as it is. Nothing "
                                 "was changed.");
            return Result::failure({});
        }
        return Result::success({"forget", user, std::move(reader)});
    }
    const std::string name = card.substr(card.rfind('/') + 1);
    if (card.starts_with("/dev/") &&
        std::any_of(grants.begin(), grants.end(),
                    [&name](const GrantFile& grant) { return byIdName(grant.record) == name; })) {
        return Result::success({"forget", user, card});
    }
    failed(toolName, kExitConfig,
           card + " is not plugged in, so it cannot be told which grant of " + user +
               " it stands for. " + user + "'s grants are for these readers:");
    for (const std::string& line : grantLines(grants)) {
        std::fprintf(stderr, "  %s\n", printable(line).c_str());
    }
    *status = failed(toolName, kExitConfig,
                     "to take one back, put its line in card.conf and run --forget-card again, "
                     "or plug the reader in. Nothing was changed.");
    return Result::failure({});
}

}  // namespace

std::string currentUserName() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw == nullptr || pw->pw_name == nullptr ? std::string() : std::string(pw->pw_name);
}

std::string grantNote(const std::string& card) {
    struct stat st {};
    if (::stat(card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return {};
    }
    const ReaderIdentity identity = readerIdentityOf(st.st_rdev);
    for (const GrantFile& grant : grantsOfUser(kGrantRulesDir, ::getuid(), grantProgramPath())) {
        if (!isSameReader(grant.record, identity)) {
            continue;
        }
        if (const std::string why = whyGrantIsStale(grant); !why.empty()) {
            return "not granted: " + why + " (--grant-card asks to grant it to " +
                   currentUserName() + ")";
        }
        return "granted: " + currentUserName() + " opens this reader without a password";
    }
    return {};
}

std::vector<std::string> grantWarnings() {
    std::vector<std::string> warnings;
    const uid_t uid = ::getuid();
    const std::vector<GrantFile> grants = grantsOfUser(kGrantRulesDir, uid, grantProgramPath());
    if (grants.empty()) {
        return warnings;  // and libsystemd stays unloaded
    }
    if (const std::string problem = deviceDatabaseProblem(); !problem.empty()) {
        warnings.push_back("cannot tell whether a granted reader holds a system mount: " + problem +
                           ".");
        return warnings;
    }
    for (const GrantFile& grant : grants) {
        for (const ReaderNode& node : nodesOfReader(grant.record.serial, grant.record.bus)) {
            const DiskUse use = diskUseOf("/", node.device);
            if (!use.systemUses.empty() && hasUserAcl(node.node, uid)) {
                warnings.push_back(
                    node.node + " holds " + joinedWithAnd(use.systemUses) + ", and " +
                    currentUserName() + " may still open it through the grant " + grant.path +
                    ": nothing runs when a file system is mounted, so the access stays until "
                    "the next udev event of the disk (sudo udevadm trigger --action=change " +
                    node.node + ") or --forget-card.");
            }
        }
    }
    return warnings;
}

int requestGrantChange(const char* toolName, const std::string& verb, const std::string& card) {
    const bool grant = verb == "grant";
    const std::string program = grantProgramPath();
    if (::access(program.c_str(), X_OK) != 0) {
        return failed(
            toolName, kExitConfig,
            program + " is missing; it is installed with the tools. Nothing was changed.");
    }
    if (::access(kPkexecPath, X_OK) != 0) {
        return failed(toolName, kExitConfig,
                      "pkexec is missing (the package pkexec), and it asks the administrator. "
                      "Nothing was changed.");
    }
    if (const std::string problem = deviceDatabaseProblem(); !problem.empty()) {
        return failed(toolName, kExitConfig, problem + ". Nothing was changed.");
    }
    const std::string user = currentUserName();
    if (!isPlainUserName(user)) {
        return failed(toolName, kExitConfig,
                      "the user name " + user +
                          " has characters that the administrator's question cannot show as "
                          "they are. Nothing was changed.");
    }
    int status = kExitOk;
    const Parsed<std::vector<std::string>> arguments =
        grant ? grantArguments(user, card) : forgetArguments(toolName, user, card, &status);
    if (!arguments) {
        return arguments.error.empty()
                   ? status
                   : failed(toolName, kExitConfig, arguments.error + " Nothing was changed.");
    }
    std::printf("%s\n", grant ? "An administrator must agree; pkexec asks for the password."
                              : "Taking the grant back; pkexec may ask for your own password.");
    std::fflush(nullptr);
    // In a terminal the question is asked there, by an agent of this process that pkexec
    // (checking its parent) finds: pkexec's own agent runs as root, and polkit without a
    // session then refuses its answer ("No session for cookie").
    TerminalAgent agent;
    std::vector<std::string> command{kPkexecPath};
    if (agent.start().empty()) {
        command.emplace_back("--disable-internal-agent");
    }
    command.push_back(program);
    command.insert(command.end(), arguments.value->begin(), arguments.value->end());
    // A Ctrl-C at the question reaches pkexec too; this process stays to say what came of it.
    installInterruptHandlers();
    const ProgramEnd ended = runProgram(command);
    if (ended.succeeded()) {
        return kExitOk;
    }
    if (ended.error != 0) {
        return failed(toolName, kExitConfig,
                      "cannot run pkexec: " + errorText(ended.error) + ". Nothing was changed.");
    }
    // pkexec: 126 when the question was dismissed or refused, 127 when the authentication
    // failed; cardgrant never exits so, and says itself what it did with any other status.
    const bool unanswered = ended.signal != 0 || ended.exitStatus == 126 || ended.exitStatus == 127;
    if (unanswered && interruptSignal() != 0) {
        return failed(toolName, 128 + interruptSignal(),
                      "interrupted at the question; nothing was changed.");
    }
    if (unanswered) {
        return failed(toolName, kExitConfig,
                      grant ? "the administrator's authorisation was not given. Nothing was "
                              "changed."
                            : "the authorisation was not given. Nothing was changed.");
    }
    return kExitConfig;
}

void offerGrant(const char* toolName, const std::string& card, std::FILE* in, std::FILE* out) {
    struct stat st {};
    if (::getuid() == 0 || ::stat(card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        ::access(card.c_str(), R_OK | W_OK) == 0) {
        return;  // root, an image file, or a card the user may open already
    }
    const std::string user = currentUserName();
    const ReaderIdentity identity = readerIdentityOf(st.st_rdev);
    if (!isPlainUserName(user) || !isPlainSerial(identity.serial) || !isPlainBus(identity.bus)) {
        return;  // nothing a rule could name; copies ask through udisks2 as before
    }
    std::fprintf(out,
                 "Let %s open this card reader without a password from now on? An "
                 "administrator must agree once. [y/N] ",
                 user.c_str());
    std::fflush(out);
    const std::string answer = yesNoAnswer(in);
    if (answer != "y" && answer != "yes") {
        std::fprintf(out, "%s\n",
                     answer.empty() && std::feof(in) ? "" : "No grant; each copy asks as before.");
        std::fflush(out);
        return;
    }
    requestGrantChange(toolName, "grant", card);
}

}  // namespace quillfen
