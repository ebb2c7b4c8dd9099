// cardgrant, the privileged program: the one part of Quillfen that runs as root. pkexec runs
// it for a user ("grant", "forget"), and each grant's udev rule runs it at every event of the
// reader ("check"). It trusts nothing it is given: the user comes from PKEXEC_UID, the
// reader's identity from udev, and whether a device is a card from discovery's rules, looked
// at again when the access is given.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "basictypes.h"
#include "carddiscovery.h"
#include "diskcontent.h"
#include "grantrecord.h"
#include "helpers.h"
#include "printable.h"

namespace quillfen {
namespace {

constexpr const char* kUdevadmPath = "/bin/udevadm";
constexpr const char* kUdevControlPath = "/run/udev/control";  // udevd's socket, while it runs
constexpr std::string_view kMountedAt = "mounted-at";

struct User {
    std::string name;
    uid_t uid = 0;
};

void say(const std::string& text) {
    std::printf("%s\n", printable(text).c_str());
    std::fflush(stdout);
}

void complain(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "cardgrant: %s\n", printable(text).c_str());
    std::fflush(stderr);
}

int refuse(const std::string& why) {
    complain(why + " Nothing was changed.");
    return kExitConfig;
}

std::string joinedNodes(const std::vector<ReaderNode>& nodes) {
    std::vector<std::string> names;
    names.reserve(nodes.size());
    for (const ReaderNode& node : nodes) {
        names.push_back(node.node);
    }
    return joinedWithAnd(names);
}

// The user who asked, as pkexec tells it; the name on the command line must be this user's,
// so that the question the administrator answered named the right one.
std::optional<User> callingUser(const std::string& named, std::string* why) {
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr || *text == '\0') {
        *why = "PKEXEC_UID is not set: cardgrant is started through pkexec by the user it is for.";
        return std::nullopt;
    }
    const std::optional<uid_t> uid = parseUid(text);
    if (!uid) {
        *why = std::string("PKEXEC_UID is not a user id: ") + text + ".";
        return std::nullopt;
    }
    // Not parseGranteeUid: root is told apart from a text that is no uid.
    if (*uid == 0) {
        *why = "root opens every card without a grant.";
        return std::nullopt;
    }
    const passwd* pw = ::getpwuid(*uid);
    if (pw == nullptr) {
        *why = "there is no user with the id " + std::to_string(*uid) + ".";
        return std::nullopt;
    }
    if (!isPlainUserName(pw->pw_name)) {
        *why = std::string("the user name ") + pw->pw_name +
               " has characters that the administrator's question cannot show as they are.";
        return std::nullopt;
    }
    if (named != pw->pw_name) {
        *why = "the user named, " + named + ", is not the one who asked, " + pw->pw_name + ".";
        return std::nullopt;
    }
    return User{pw->pw_name, pw->pw_uid};
}

bool setUserAcl(const std::string& node, uid_t uid) {
    return runProgram({kSetfaclPath, "-m", "u:" + std::to_string(uid) + ":rw", node}).succeeded();
}

// Takes the uid's entry off the node; true when it is not there afterwards. A node that is not
// there (the reader unplugged) has no entry to take off.
bool removeUserAcl(const std::string& node, uid_t uid) {
    struct stat st {};
    if (::lstat(node.c_str(), &st) != 0 || !hasUserAcl(node, uid)) {
        return true;
    }
    runProgram({kSetfaclPath, "-x", "u:" + std::to_string(uid), node});
    return !hasUserAcl(node, uid);
}

void reloadUdev() {
    runProgram({kUdevadmPath, "control", "--reload"});
}

// A change event for each of these devices, and the wait until udev has handled them: the
// grant's rule runs the check on each, and on nothing else.
void triggerChange(const std::vector<ReaderNode>& nodes) {
    if (nodes.empty()) {
        return;
    }
    std::vector<std::string> command{kUdevadmPath, "trigger", "--action=change", "--settle"};
    for (const ReaderNode& node : nodes) {
        command.push_back(node.sysPath);
    }
    runProgram(command);
}

// The grant file as it was before a grant changed it, to put back.
struct EarlierFile {
    bool present = false;
    std::string text;
};

struct Reader {
    GrantRecord record;
    std::string node;  // the disk that was named
    dev_t device = 0;
    std::string stablePath;           // its /dev/disk/by-id link, or the node
    std::vector<ReaderNode> covered;  // every disk and partition of the reader's identity
};

// What the administrator's question showed for a grant, after USER DEVICE: "serial SERIAL",
// then "bus BUS" when the reader has one, then "mounted-at MOUNT-POINT..." when it is mounted.
struct ShownGrant {
    std::string serial;
    std::string bus;
    std::vector<std::string> mounts;
};

std::optional<ShownGrant> parseShownGrant(const std::vector<std::string>& words) {
    ShownGrant shown;
    std::size_t at = 0;
    if (words.size() < 2 || words[0] != "serial") {
        return std::nullopt;
    }
    shown.serial = words[1];
    at = 2;
    if (at + 1 < words.size() && words[at] == "bus") {
        shown.bus = words[at + 1];
        at += 2;
    }
    if (at < words.size()) {
        if (words[at] != kMountedAt || at + 1 == words.size()) {
            return std::nullopt;
        }
        shown.mounts.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    }
    return shown;
}

// Why an argument that the question showed is not plain, or empty.
std::string whyNotPlain(const std::string& device, const ShownGrant* shown) {
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    if (!isPlainDevicePath(device)) {
        return "the device must be a plain path under /dev such as /dev/sdb, not " +
               quoted(device) + ".";
    }
    if (shown == nullptr) {
        return {};
    }
    if (!isPlainSerial(shown->serial) || !isPlainBus(shown->bus)) {
        return "the serial " + quoted(shown->serial) + " or bus " + quoted(shown->bus) +
               " is not one that a udev rule and the question can show as it is.";
    }
    for (const std::string& point : shown->mounts) {
        if (!isPlainMountPoint(point)) {
            return "the mount point " + quoted(point) +
                   " is not one that the question can show as it is.";
        }
    }
    return {};
}

std::string readableBus(const std::string& bus) {
    return bus.empty() ? std::string("(none)") : bus;
}

// The reader named for a grant, and everything that its grant would cover; or why none.
Parsed<Reader> readerToGrant(const User& user, const std::string& path,
                             const ShownGrant& shownGrant) {
    using Result = Parsed<Reader>;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Result::failure("cannot find " + path + ": " + errorText(errno) + ".");
    }
    if (!S_ISBLK(st.st_mode)) {
        return Result::failure(path + " is not a block device.");
    }
    if (std::string why = whyNotGrantable(st.st_rdev, path, user.name); !why.empty()) {
        return Result::failure(why);
    }
    const std::optional<CandidateCard> card = candidateCardHolding("/", st.st_rdev);
    struct stat disk {};
    if (::stat(card->devicePath.c_str(), &disk) != 0 || disk.st_rdev != st.st_rdev) {
        return Result::failure(path + " is a partition; name the whole disk, " + card->devicePath +
                               ".");
    }
    Reader reader;
    reader.node = card->devicePath;
    reader.device = st.st_rdev;
    reader.stablePath = card->stablePath;
    const ReaderIdentity identity = readerIdentityOf(st.st_rdev);
    if (identity.serial.empty()) {
        return Result::failure("udev gives " + path +
                               " no serial (ID_SERIAL) to know the reader by, so no rule can "
                               "name it.");
    }
    if (!isPlainSerial(identity.serial) || !isPlainBus(identity.bus)) {
        return Result::failure("the serial or bus udev gives " + path + " (" + identity.serial +
                               ", " + identity.bus +
                               ") has characters that a udev rule cannot hold as they are.");
    }
    if (identity.serial != shownGrant.serial || identity.bus != shownGrant.bus) {
        return Result::failure(path + " carries the serial " + identity.serial + " on the bus " +
                               readableBus(identity.bus) + " now, not the serial " +
                               shownGrant.serial + " on the bus " + readableBus(shownGrant.bus) +
                               " that the administrator's question showed.");
    }
    reader.record = GrantRecord{user.uid, identity.serial, identity.bus, todayText(), user.name};
    reader.covered = nodesOfReader(identity.serial, identity.bus);
    // Only the devices found are triggered: with none, a trigger would reach every device.
    if (std::none_of(reader.covered.begin(), reader.covered.end(),
                     [&st](const ReaderNode& node) { return node.device == st.st_rdev; })) {
        return Result::failure("udev's database does not list " + path +
                               " under its own serial yet; try again in a moment.");
    }
    for (const ReaderNode& node : reader.covered) {
        std::string why = whyNotGrantable(node.device, node.node, user.name);
        if (why.empty()) {
            why = whyHoldsSystemIdentity("/", node.device);
        }
        if (why.empty()) {
            why = whySwapFileIsLost();
        }
        if (!why.empty()) {
            return Result::failure(node.device == st.st_rdev
                                       ? why
                                       : "the grant would also cover " + node.node +
                                             ", which udev gives the same serial and bus, and " +
                                             why);
        }
    }
    std::vector<std::string> shown = shownGrant.mounts;
    std::sort(shown.begin(), shown.end());
    if (const std::vector<std::string> mounts = mountPointsOf(reader.covered); mounts != shown) {
        return Result::failure("the reader's file systems are mounted at " +
                               (mounts.empty() ? std::string("no place") : joinedWithAnd(mounts)) +
                               " now, not where the administrator's question said (" +
                               (shown.empty() ? std::string("nowhere") : joinedWithAnd(shown)) +
                               ").");
    }
    return Result::success(std::move(reader));
}

// What a failed grant leaves, once it put back what was there: the sentences that end its
// message.
std::string rollBack(const User& user, const std::string& file, const EarlierFile& earlier,
                     const std::vector<ReaderNode>& covered, const std::set<std::string>& hadAcl) {
    std::string stays;
    bool fileStays = false;
    if (earlier.present) {
        const ReplacedFile restored =
            replaceFile(kGrantRulesDir, file.substr(file.rfind('/') + 1), earlier.text, 0644);
        if (restored.error != 0 && !restored.renamed) {
            stays += " The earlier grant could not be put back (" + errorText(restored.error) +
                     "): " + file + " holds the new one.";
            fileStays = true;
        } else {
            stays += " The earlier grant " + file + " is as it was.";
        }
    } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        stays += " " + file + " stays (" + errorText(errno) + "); delete it by hand.";
        fileStays = true;
    }
    reloadUdev();
    std::vector<std::string> keptAcl;
    for (const ReaderNode& node : covered) {
        if (hadAcl.count(node.node) == 0 && !removeUserAcl(node.node, user.uid)) {
            keptAcl.push_back(node.node);
        }
    }
    if (!keptAcl.empty()) {
        stays +=
            " " + user.name + "'s access stays on " + joinedWithAnd(keptAcl) +
            ", as setfacl could not take it off: run setfacl -x u:" + std::to_string(user.uid) +
            " on " + (keptAcl.size() == 1 ? "it." : "them.");
    }
    if (!fileStays && keptAcl.empty()) {
        stays += earlier.present ? " Nothing else was changed." : " Nothing was changed.";
    }
    return stays;
}

int grant(const User& user, const std::string& path, const ShownGrant& shown) {
    const Parsed<Reader> reader = readerToGrant(user, path, shown);
    if (!reader) {
        return refuse(reader.error);
    }
    const std::string program = grantProgramPath();
    if (!isPlainProgramPath(program)) {
        return refuse("cardgrant is installed at " + program +
                      ", a path that a udev rule cannot hold as it is.");
    }
    if (!runProgram({kUdevadmPath, "control", "--ping"}).succeeded()) {
        return refuse("udev is not running here, so a rule would change nothing.");
    }
    if (::access(kSetfaclPath, X_OK) != 0) {
        return refuse(std::string(kSetfaclPath) +
                      " is missing; the package acl provides it, and the rule runs it.");
    }
    const GrantRecord& record = reader.value->record;
    const std::vector<ReaderNode>& covered = reader.value->covered;
    const std::string name = grantFileName(record.uid, record.serial);
    const std::string file = std::string(kGrantRulesDir) + "/" + name;
    EarlierFile earlier;
    if (const SmallFile existing = readSmallFile(file, std::size_t{64} * 1024); existing.read()) {
        const std::optional<GrantRecord> held = parseGrantFile(existing.text, program);
        if (!held || held->uid != user.uid) {
            return refuse(file + " is there and is not " + user.name +
                          "'s grant; it is left alone.");
        }
        earlier = EarlierFile{true, existing.text};
    } else if (existing.status != SmallFile::Status::Missing) {
        return refuse("cannot read " + file + ".");
    }
    std::set<std::string> hadAcl;
    for (const ReaderNode& node : covered) {
        if (hasUserAcl(node.node, user.uid)) {
            hadAcl.insert(node.node);
        }
    }
    // The reader the administrator approved, still: a device can be given another serial
    // while the question is open.
    if (const ReaderIdentity now = readerIdentityOf(reader.value->device);
        now.serial != shown.serial || now.bus != shown.bus) {
        return refuse(path + " carries the serial " + now.serial + " now, not the serial " +
                      shown.serial + " that the administrator's question showed.");
    }
    const ReplacedFile written =
        replaceFile(kGrantRulesDir, name, grantFileText(record, program), 0644);
    // Once it has its name, the rule is there for udev; a directory that was not flushed loses
    // it only with a power cut.
    if (written.error != 0 && !written.renamed) {
        return refuse("cannot write " + file + ": " + errorText(written.error) + ".");
    }
    reloadUdev();
    triggerChange(covered);
    std::vector<ReaderNode> missing;
    for (const ReaderNode& node : covered) {
        if (!hasUserAcl(node.node, user.uid)) {
            missing.push_back(node);
        }
    }
    if (!missing.empty()) {
        complain("udev did not give " + user.name + " access to " + joinedNodes(missing) +
                 " after the rule was written, so the grant was taken back." +
                 rollBack(user, file, earlier, covered, hadAcl));
        return kExitConfig;
    }
    std::vector<ReaderNode> others;
    const std::vector<ReaderNode> own = nodesOfDisk(reader.value->device);
    std::copy_if(
        covered.begin(), covered.end(), std::back_inserter(others), [&own](const ReaderNode& node) {
            return std::none_of(own.begin(), own.end(),
                                [&node](const ReaderNode& mine) { return mine.node == node.node; });
        });
    say(user.name + " may now open " + reader.value->stablePath + " (" + joinedNodes(covered) +
        ") without a password. The grant is " + file + ".");
    if (!others.empty()) {
        say("Readers that share a serial share the grant: " + joinedNodes(others) +
            (others.size() == 1 ? " has" : " have") + " the same serial and bus as " +
            reader.value->node + ", so " + user.name + " may open " +
            (others.size() == 1 ? "it" : "them") + " too.");
    }
    return kExitOk;
}

// The user's grants that the named reader stands for: the reader's identity when it is
// plugged in, else its /dev/disk/by-id name.
std::vector<GrantFile> grantsOfReader(const std::vector<GrantFile>& grants,
                                      const std::string& path) {
    std::vector<GrantFile> chosen;
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    const ReaderIdentity identity = present ? readerIdentityOf(st.st_rdev) : ReaderIdentity{};
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const GrantFile& grant : grants) {
        const bool same =
            present ? isSameReader(grant.record, identity) : byIdName(grant.record) == name;
        if (same) {
            chosen.push_back(grant);
        }
    }
    return chosen;
}

int forget(const User& user, const std::string& path) {
    const std::vector<GrantFile> grants =
        grantsOfUser(kGrantRulesDir, user.uid, grantProgramPath());
    if (grants.empty()) {
        say(user.name + " has no grant of a card reader; there was nothing to take back.");
        return kExitOk;
    }
    const std::vector<GrantFile> chosen = grantsOfReader(grants, path);
    if (chosen.empty()) {
        complain(user.name + " has no grant for " + path +
                 ", and it cannot be told which of these it stands for:");
        for (const std::string& line : grantLines(grants)) {
            std::fprintf(stderr, "  %s\n", printable(line).c_str());
        }
        complain(
            "To take one back, put its line in card.conf and run --forget-card again. "
            "Nothing was changed.");
        return kExitConfig;
    }
    bool allGone = true;
    std::vector<GrantFile> removed;
    for (const GrantFile& grant : chosen) {
        if (::unlink(grant.path.c_str()) != 0) {
            complain("cannot remove " + grant.path + ": " + errorText(errno) +
                     "; that grant stays.");
            allGone = false;
        } else {
            say("Removed " + grant.path + ".");
            removed.push_back(grant);
        }
    }
    if (removed.empty()) {
        return kExitConfig;
    }
    reloadUdev();
    // The access already given stays on the nodes until they are made again; take it off now.
    for (const GrantFile& grant : removed) {
        std::vector<std::string> kept;
        for (const ReaderNode& node : nodesOfReader(grant.record.serial, grant.record.bus)) {
            if (!removeUserAcl(node.node, user.uid)) {
                kept.push_back(node.node);
            }
        }
        if (kept.empty()) {
            say(user.name + " can no longer open /dev/disk/by-id/" + byIdName(grant.record) +
                " without a password.");
        } else {
            complain(user.name + "'s access stays on " + joinedWithAnd(kept) +
                     ", as setfacl could not take it off; it goes when the reader is plugged in "
                     "again, or at once with setfacl -x u:" +
                     std::to_string(user.uid) + ".");
            allGone = false;
        }
    }
    return allGone ? kExitOk : kExitConfig;
}

// At an event of a device that a grant's rule matched: the access goes on the node only when
// the uid still holds a grant of exactly this reader and the device is a card now; otherwise it
// comes off every node of the disk.
int check(const std::string& uidText, const std::string& node) {
    const std::optional<uid_t> grantee = parseGranteeUid(uidText);
    struct stat st {};
    if (!grantee || !node.starts_with("/dev/") || ::stat(node.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode)) {
        complain("check: no such user id and device node: " + uidText + " " + node);
        return kExitUsage;
    }
    const uid_t uid = *grantee;
    const ReaderIdentity identity = readerIdentityOf(st.st_rdev);
    const std::vector<GrantFile> grants = grantsOfUser(kGrantRulesDir, uid, grantProgramPath());
    const auto granted = std::find_if(grants.begin(), grants.end(), [&](const GrantFile& grant) {
        return isSameReader(grant.record, identity);
    });
    const passwd* pw = ::getpwuid(uid);
    // A uid given to a new user does not inherit the grant of the one before.
    std::string why = granted == grants.end() ? "uid " + uidText + " holds no grant of this reader."
                      : pw == nullptr         ? "there is no user with the id " + uidText + "."
                                              : whyGrantIsStale(*granted);
    if (!why.empty() && granted != grants.end() && pw != nullptr) {
        why += ".";
    } else if (why.empty()) {
        why = whyNotGrantable(st.st_rdev, node, pw->pw_name);
    }
    if (why.empty()) {
        // udev's links may name another disk, or none yet: what the disk holds decides.
        why = whyHoldsSystemIdentity("/", st.st_rdev);
    }
    if (why.empty()) {
        why = whySwapFileIsLost();
    }
    if (why.empty()) {
        return setUserAcl(node, uid) ? kExitOk : kExitConfig;
    }
    bool allOff = true;
    for (const ReaderNode& each : nodesOfDisk(st.st_rdev)) {
        allOff = removeUserAcl(each.node, uid) && allOff;
    }
    complain("check: no access for uid " + uidText + " on " + node + ": " + why);
    return allOff ? kExitOk : kExitConfig;
}

// Takes the access that a grant gave off the reader's nodes that are present; the nodes whose
// entry stays.
std::vector<std::string> takeAccessBack(const GrantRecord& record) {
    std::vector<std::string> kept;
    for (const ReaderNode& node : nodesOfReader(record.serial, record.bus)) {
        if (!removeUserAcl(node.node, record.uid)) {
            kept.push_back(node.node);
        }
    }
    return kept;
}

// Removes grant files, then takes back what they gave, saying what could not be done. For the
// administrator's verbs, which never stop half-way.
int withdraw(const std::vector<GrantFile>& grants) {
    std::vector<GrantFile> removed;
    bool allDone = true;
    for (const GrantFile& grant : grants) {
        if (::unlink(grant.path.c_str()) != 0 && errno != ENOENT) {
            complain("cannot remove " + grant.path + ": " + errorText(errno) + "; it stays.");
            allDone = false;
        } else {
            say("Removed " + grant.path + ".");
            removed.push_back(grant);
        }
    }
    if (removed.empty()) {
        return allDone ? kExitOk : kExitConfig;
    }
    if (::access(kUdevControlPath, F_OK) == 0 &&
        runProgram({kUdevadmPath, "control", "--reload"}).succeeded()) {
        say("udev's rules were reloaded.");
    } else {
        say("udev is not running here: its rules are read afresh when it starts.");
    }
    if (const std::string problem = deviceDatabaseProblem(); !problem.empty()) {
        complain(
            "the access that the grants gave stays on the readers' nodes until they are "
            "made again (the reader plugged in again, or a restart): " +
            problem + ".");
        return kExitConfig;
    }
    if (::access(kSetfaclPath, X_OK) != 0) {
        complain(std::string(kSetfaclPath) +
                 " is missing (the package acl), so the access that the grants gave stays on "
                 "the readers' nodes until they are made again (the reader plugged in again, or "
                 "a restart).");
        return kExitConfig;
    }
    for (const GrantFile& grant : removed) {
        if (const std::vector<std::string> kept = takeAccessBack(grant.record); !kept.empty()) {
            complain("the access of uid " + std::to_string(grant.record.uid) + " stays on " +
                     joinedWithAnd(kept) + ", as setfacl could not take it off: run setfacl -x u:" +
                     std::to_string(grant.record.uid) + " on " +
                     (kept.size() == 1 ? "it." : "them."));
            allDone = false;
        }
    }
    return allDone ? kExitOk : kExitConfig;
}

// Removes the grants whose user is gone or renamed, or that an earlier version wrote and that
// could not be upgraded: they give no access, and a new user of the uid could not use them.
int prune() {
    std::vector<GrantFile> stale;
    for (const GrantFile& grant : allGrants(kGrantRulesDir, grantProgramPath())) {
        if (const std::string why = whyGrantIsStale(grant); !why.empty()) {
            say(why + ".");
            stale.push_back(grant);
        }
    }
    if (stale.empty()) {
        say("Every grant's user is still there under the same name; nothing was removed.");
        return kExitOk;
    }
    return withdraw(stale);
}

// The grants that an earlier version wrote, which name no user in their record: each takes the
// name that its file gives the user, where that is still the uid's name.
int upgradeGrants() {
    const std::string program = grantProgramPath();
    int status = kExitOk;
    for (GrantFile grant : allGrants(kGrantRulesDir, program)) {
        if (!grant.record.user.empty()) {
            continue;
        }
        const SmallFile file = readSmallFile(grant.path, std::size_t{64} * 1024);
        const std::string named = commentedUserName(file.text, grant.record.uid);
        const passwd* pw = ::getpwuid(grant.record.uid);
        if (named.empty() || pw == nullptr || named != pw->pw_name) {
            complain(grant.path +
                     " is left as it is and gives no access: the user it was written "
                     "for is not uid " +
                     std::to_string(grant.record.uid) +
                     "'s name now. The user grants the "
                     "reader again, or cardgrant prune "
                     "removes it.");
            continue;
        }
        grant.record.user = named;
        const std::string name = grant.path.substr(grant.path.rfind('/') + 1);
        const ReplacedFile written =
            replaceFile(kGrantRulesDir, name, grantFileText(grant.record, program), 0644);
        if (written.error != 0 && !written.renamed) {
            complain("cannot upgrade " + grant.path + ": " + errorText(written.error) +
                     "; it gives no access until it is.");
            status = kExitConfig;
        } else {
            say("Upgraded " + grant.path + ": it holds while uid " +
                std::to_string(grant.record.uid) + " is " + named + ".");
        }
    }
    return status;
}

// When the package is removed: a rule without its program is of no use.
int removeAllGrants() {
    const std::vector<GrantFile> grants = allGrants(kGrantRulesDir, grantProgramPath());
    if (grants.empty()) {
        say("No grant of a card reader is there; nothing was removed.");
        return kExitOk;
    }
    return withdraw(grants);
}

int usage() {
    std::fprintf(stderr,
                 "Usage: cardgrant grant USER DEVICE serial SERIAL [bus BUS]\n"
                 "                       [mounted-at MOUNT-POINT...]\n"
                 "       cardgrant forget USER DEVICE\n"
                 "       cardgrant check UID DEVICE-NODE\n"
                 "       cardgrant prune | upgrade-grants | remove-all\n"
                 "Run as root: grant and forget through pkexec by the tools' --grant-card and\n"
                 "--forget-card, for the user that pkexec names in PKEXEC_UID; check by the\n"
                 "udev rule of a grant; prune, upgrade-grants and remove-all by root alone.\n");
    return kExitUsage;
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string verb = args.empty() ? "" : args[0];
    if (verb == "prune" || verb == "upgrade-grants" || verb == "remove-all") {
        if (args.size() != 1) {
            return usage();
        }
        if (::getuid() != 0 || ::geteuid() != 0 || std::getenv("PKEXEC_UID") != nullptr) {
            return refuse("cardgrant " + verb + " is for root alone, not through pkexec.");
        }
        return verb == "prune"            ? prune()
               : verb == "upgrade-grants" ? upgradeGrants()
                                          : removeAllGrants();
    }
    std::optional<ShownGrant> shown;
    if (verb == "grant" && args.size() > 3) {
        shown = parseShownGrant(std::vector<std::string>(args.begin() + 3, args.end()));
    }
    if (!((verb == "check" || verb == "forget") && args.size() == 3) &&
        !(verb == "grant" && shown)) {
        return usage();
    }
    if (::geteuid() != 0) {
        return refuse("cardgrant must run as root.");
    }
    if (const std::string problem = deviceDatabaseProblem(); !problem.empty()) {
        return refuse(problem + ".");
    }
    if (verb == "check") {
        return check(args[1], args[2]);
    }
    std::string why;
    const std::optional<User> user = callingUser(args[1], &why);
    if (!user) {
        return refuse(why);
    }
    const std::string& path = args[2];
    // After the authentication: what the question showed must be plain, or nothing is done.
    if (const std::string why = whyNotPlain(path, shown ? &*shown : nullptr); !why.empty()) {
        return refuse(why);
    }
    if (verb == "forget") {
        return forget(*user, path);
    }
    return grant(*user, path, *shown);
}

}  // namespace
}  // namespace quillfen

int main(int argc, char** argv) {
    // A Ctrl-C or a closed terminal reaches the whole foreground group, this program too: once
    // started, it finishes or undoes what it does and says so.
    for (const int signalNumber : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        ::signal(signalNumber, SIG_IGN);
    }
    return quillfen::run(argc, argv);
}
