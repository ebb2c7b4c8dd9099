/*
 * Turns card.conf and the environment into a card path and a volume size, opens that card as a
 * block device or image file, and reads and writes it. loadCardSettings reads the file first and
 * lets the environment override it; openCard then runs CardOpening's steps (stat checks, the open,
 * possibly through udisks2, and the size), each returning an error text that is empty on success.
 * A Card then tells whether a directory entry names it and can take an exclusive descriptor before
 * writing. CardIo reads and writes through O_DIRECT on block devices when it can, copying
 * unaligned ranges through a bounce buffer, and falls back to buffered I/O when the device refuses
 * it.
 */
#include "card.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "carddiscovery.h"
#include "helpers.h"
#include "stopsignals.h"
#include "udisksopen.h"

namespace quillfen {
namespace {

// Offsets are off_t, so no size may exceed its range.
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

// A sysfs attribute such as ro is a line of a few bytes.
constexpr std::size_t kMaxAttributeBytes = 4096;

// Shows what the user typed without flooding the terminal with it.
std::string quoted(std::string_view text) {
    // At most forty bytes are shown; a longer text is cut and ends with an ellipsis inside the
    // quotes.
    constexpr std::size_t kShown = 40;
    // Appended piece by piece: GCC's -Wrestrict misfires on a chain of operator+ at -O3.
    std::string result = "'";
    if (text.size() > kShown) {
        // Cut before a UTF-8 continuation byte, never inside a character.
        std::size_t cut = kShown;
        // text[cut] is the first byte left out; while it continues a character begun earlier, the
        // cut moves back, so a two-byte character at bytes 39 and 40 is dropped whole and 39 bytes
        // are shown.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
            --cut;
        }
        result += text.substr(0, cut);
        result += "...'";
        return result;
    }
    result += text;
    result += '\'';
    return result;
}

// Keeps an unset variable apart from one set to the empty string, which isSetAndNotEmpty then
// treats alike.
std::optional<std::string> envValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool isSetAndNotEmpty(const std::optional<std::string>& value) {
    return value.has_value() && !value->empty();
}

// card.conf, or an empty config when the file does not exist.
Parsed<CardConfig> readCardConfig(const std::string& path) {
    using Result = Parsed<CardConfig>;
    const SmallFile file = readSmallFile(path, kMaxCardConfigBytes);
    switch (file.status) {
        case SmallFile::Status::Read:
            return parseCardConfig(file.text, path);
        // A missing file is no error: it gives an empty config, so the settings come only from the
        // environment and the defaults.
        case SmallFile::Status::Missing:
            return Result::success({});
        case SmallFile::Status::NotRegular:
            return Result::failure("cannot read " + path + ": not a regular file");
        case SmallFile::Status::TooLarge:
            return Result::failure(path + " is too large for a settings file");
        case SmallFile::Status::Failed:
            break;
    }
    // Only Failed reaches here, carrying the error of the failed read.
    return Result::failure("cannot read " + path + ": " + errorText(file.error));
}

// Gives messages a file name even when no config path could be derived from the environment.
std::string configFileName(const CardSettings& settings) {
    return settings.configPath.empty() ? std::string("$XDG_CONFIG_HOME/Quillfen/card.conf")
                                       : settings.configPath;
}

constexpr const char* kWaysToAccess =
    "Three ways on: let udisks2 open it, by authorising the access when asked (this needs "
    "the packages udisks2 and polkitd); or join the disk group (sudo adduser $USER disk, "
    "then log in again); or run the tool as root.";

// A push must never reach the disk the machine runs from, whatever the settings say.
std::string systemDiskRefusal(const std::string& named, dev_t device) {
    // An empty result means the device holds nothing the running system uses, so the push may go
    // on.
    const DiskUse use = diskUseOf("/", device);
    if (use.systemUses.empty()) {
        return {};
    }
    return named + " is on the system's own disk " + use.diskName + ", which holds " +
           joinedWithAnd(use.systemUses) +
           ". Nothing was written. Choose the card with --choose-card, or name it by hand.";
}

bool isReadOnlyDevice(dev_t device) {
    // The path comes from the device numbers, e.g. device 8:16 gives /sys/dev/block/8:16/ro; a
    // first byte of 1 means read-only, and an unreadable attribute counts as writable, leaving the
    // BLKROGET check in measure.
    const std::string path = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device)) + "/ro";
    const SmallFile ro = readSmallFile(path, kMaxAttributeBytes);
    return ro.read() && ro.text.starts_with('1');
}

std::string readOnlyText(const std::string& named) {
    return named +
           " is read-only: its write-protect switch is probably on. Nothing was written. Slide "
           "the switch on the card (or its adapter) away from \"lock\" and put it back in.";
}

// Why an exclusive open of the device failed: a mounted file system, or another program.
std::string busyText(dev_t device, bool otherwiseHeldOpen) {
    const DiskUse use = diskUseOf("/", device);
    // Mount points are named first, as the user can unmount them; the second text is given only
    // when nothing is mounted and the caller says the device is held.
    if (!use.mountPoints.empty()) {
        return "It is mounted at " + joinedWithAnd(use.mountPoints) + "; unmount it first.";
    }
    return otherwiseHeldOpen
               ? "It is not mounted, but another program holds it open; wait for that "
                 "program to finish, or close it."
               : std::string();
}

// The name udisks2 knows the device by: udev's names only, so a second node of it elsewhere
// is asked for by the device's own node.
std::string udisksName(const std::string& named, dev_t device) {
    std::string node = deviceNamesOf("/", device).node;
    struct stat st {};
    // The udev node is used only if it is still a block device with the same device number;
    // otherwise the configured path is resolved.
    if (!node.empty() && ::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        st.st_rdev == device) {
        return node;
    }
    return resolvedPath(named);
}

// Opening the configured card, in its steps: what stat tells before it is opened, the open
// itself (through udisks2 when the user may not open the device), and its size.
class CardOpening {
public:
    // named_ is the phrase every message uses, e.g. "the card /dev/sdb (set in
    // $XDG_CONFIG_HOME/Quillfen/card.conf)".
    CardOpening(const CardSettings& settings, CardAccess access, CardQuestions questions)
        : settings_(settings),
          named_("the card " + settings.card + " (set in " + settings.cardSource + ")"),
          access_(access),
          write_(access == CardAccess::ReadWrite),
          questions_(questions) {}

    Parsed<Card> open();

private:
    std::string checkBeforeOpening();
    std::string openDescriptor();
    std::string openThroughUdisksInstead();
    std::string failureText(int error) const;
    std::string measure();
    std::string notACard() const {
        return named_ + " is neither a block device nor an image file. " + howToSetCard(settings_);
    }
    std::string purpose() const { return write_ ? " for writing" : " for reading"; }

    const CardSettings& settings_;
    const std::string named_;
    const CardAccess access_;
    const bool write_;
    const CardQuestions questions_;
    std::optional<dev_t> device_;  // when the card is a block device
    UniqueFd fd_;
    // Set when udisks2 handed over the descriptor; open passes it on to the Card so that
    // openExclusively does not open the device again.
    bool throughUdisks_ = false;
    // Filled by measure's fstat of the open descriptor; open takes the type, file id and device
    // number from it.
    struct stat status_ {};
    std::uint64_t size_ = 0;
};

// Runs the three steps in order and stops at the first non-empty error text; only when all pass is
// the Card built from the descriptor and the fstat data.
Parsed<Card> CardOpening::open() {
    for (const auto step :
         {&CardOpening::checkBeforeOpening, &CardOpening::openDescriptor, &CardOpening::measure}) {
        if (std::string error = (this->*step)(); !error.empty()) {
            return Parsed<Card>::failure(error);
        }
    }
    Card card(std::move(fd_), settings_.card, size_, S_ISBLK(status_.st_mode), settings_.volumeSize,
              FileId{status_.st_dev, status_.st_ino}, status_.st_rdev);
    if (throughUdisks_) {
        card.setOpenedThroughUdisks();
    }
    if (card.isBlockDevice()) {
        card.setBackingFile(loopBackingFile(card.fd()));
    }
    return Parsed<Card>::success(std::move(card));
}

// Checked before opening, so that nothing else is ever opened for writing, and a push never
// opens the system's disk or a read-only card.
std::string CardOpening::checkBeforeOpening() {
    struct stat st {};
    if (::stat(settings_.card.c_str(), &st) != 0) {
        return {};  // the open says why
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        return notACard();
    }
    if (!S_ISBLK(st.st_mode)) {
        return {};
    }
    // Only a block device sets device_, so later steps use it to tell a device from an image file.
    device_ = st.st_rdev;
    if (write_) {
        if (std::string refusal = systemDiskRefusal(named_, *device_); !refusal.empty()) {
            return refusal;
        }
        if (isReadOnlyDevice(*device_)) {
            return readOnlyText(named_);
        }
    }
    return {};
}

std::string CardOpening::openDescriptor() {
    fd_.reset(
        openWithoutBlocking(settings_.card.c_str(), O_CLOEXEC | (write_ ? O_RDWR : O_RDONLY)));
    // Only a permission refusal on a block device turns to udisks2; an image file, or any other
    // error, goes to failureText.
    if (!fd_.valid() && device_ && (errno == EACCES || errno == EPERM)) {
        if (questions_ == CardQuestions::Never) {
            // errno is turned into text first, before building the message can change it.
            const std::string denied = errorText(errno);
            return "cannot open " + named_ + purpose() + ": " + denied +
                   ". udisks2 was not asked to open it, as it may ask for a password; with a "
                   "grant (--grant-card) the card opens without one.";
        }
        return openThroughUdisksInstead();
    }
    if (!fd_.valid()) {
        return failureText(errno);
    }
    return {};
}

// The device belongs to root and the disk group; udisks2 may open it for the user.
std::string CardOpening::openThroughUdisksInstead() {
    // Saved before the udisks2 call, whose own failures would overwrite errno.
    const std::string denied = errorText(errno);
    // One descriptor, so one question: a push asks for it read-write and exclusive, and takes
    // the lock on it before writing (waiting for another copy happens before the question, as
    // an exclusive descriptor would refuse a second push).
    auto opened = openThroughUdisks(udisksName(settings_.card, *device_), *device_, access_, true);
    // A stop signal during the request is reported as an interruption, not as a refusal.
    if (!opened && interruptSignal() != 0) {
        return "interrupted while udisks2 was asked to open " + named_ + "; nothing was copied";
    }
    if (!opened) {
        std::string message =
            "cannot open " + named_ + purpose() + ": " + denied + ", and " + opened.error + ".";
        // O_EXCL: a mounted file system, or another program that holds it.
        if (write_ && opened.error.find(errorText(EBUSY)) != std::string::npos) {
            // A busy card is busy for every user: no other way of access would help.
            return message + " " + busyText(*device_, true);
        }
        return message + " " + kWaysToAccess;
    }
    // The udisks2 descriptor replaces the one that failed to open.
    fd_ = std::move(*opened.value);
    throughUdisks_ = true;
    return {};
}

std::string CardOpening::failureText(int error) const {
    // Each hint ends in ". "; the trailing space is removed below unless the settings hint
    // follows, e.g. ENOENT gives "...: <error>. Check that the card is in its reader. Set the card
    // with ...".
    std::string message = "cannot open " + named_ + purpose() + ": " + errorText(error) + ". ";
    if (error == EBUSY && device_) {
        message += busyText(*device_, true) + " ";
    } else if (error == EBUSY) {
        message += "Unmount the card's file system first. ";
    } else if (error == ENOENT || error == ENXIO || error == ENOMEDIUM) {
        message += "Check that the card is in its reader. ";
    } else if (error == EROFS && !device_) {
        message += "The file system that holds the image is mounted read-only. ";
    } else if (error == EROFS) {
        message += "The card is read-only; check its write-protect switch. ";
    } else if (error == EACCES || error == EPERM) {
        message += write_ ? "Check the card's permissions and its write protection. "
                          : "Check the card's permissions. ";
    }
    // Where to set the card helps only when the setting may be what is wrong: a path that
    // names nothing. A card that is there but read-only, busy or forbidden is set right.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) {
        return message + howToSetCard(settings_);
    }
    message.pop_back();
    return message;
}

// The size of what was opened, which must be a block device or an image file of at least one
// volume; the descriptor blocks from now on.
std::string CardOpening::measure() {
    // The checks use fstat of the open descriptor, so they apply to what was actually opened,
    // whatever the path now names.
    if (::fstat(fd_.get(), &status_) != 0) {
        return "cannot examine " + named_ + ": " + errorText(errno);
    }
    if (S_ISBLK(status_.st_mode)) {
        if (::ioctl(fd_.get(), BLKGETSIZE64, &size_) != 0) {
            return "cannot get the size of " + named_ + ": " + errorText(errno);
        }
        int readOnly = 0;
        // A second read-only check, from the device's own flag, which also catches a card whose
        // sysfs attribute could not be read.
        if (write_ && ::ioctl(fd_.get(), BLKROGET, &readOnly) == 0 && readOnly != 0) {
            return readOnlyText(named_);
        }
    } else if (S_ISREG(status_.st_mode)) {
        size_ = static_cast<std::uint64_t>(status_.st_size);
    } else {
        return notACard();
    }
    const int statusFlags = ::fcntl(fd_.get(), F_GETFL);
    // Clears O_NONBLOCK and keeps the other status flags.
    if (statusFlags < 0 || ::fcntl(fd_.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        return "cannot prepare " + named_ + ": " + errorText(errno);
    }
    // E.g. an image of 1048576 bytes with a volume_size of 2M (2097152 bytes) is refused here.
    if (size_ < settings_.volumeSize) {
        return named_ + " holds " + counted(size_, "byte", "bytes") + ", less than one volume of " +
               counted(settings_.volumeSize, "byte", "bytes") + " (volume size from " +
               settings_.volumeSizeSource + "). Check the card, or set volume_size in " +
               configFileName(settings_) + " or " + std::string(kVolumeSizeVariable) + ".";
    }
    return {};
}

}  // namespace

// A trailing K or M multiplies by 1024 or 1048576 and is cut off before the digits are checked:
// "4K" gives 4096, "2m" gives 2097152, and a bare number counts bytes.
Parsed<std::uint64_t> parseVolumeSize(std::string_view text) {
    using Result = Parsed<std::uint64_t>;
    std::uint64_t unit = 1;
    std::string_view digits = text;
    if (!digits.empty()) {
        switch (digits.back()) {
            case 'K':
            case 'k':
                unit = 1024;
                break;
            case 'M':
            case 'm':
                unit = std::uint64_t{1024} * 1024;
                break;
            default:
                break;
        }
        if (unit != 1) {
            digits.remove_suffix(1);
        }
    }
    if (!isDecimalDigits(digits)) {
        return Result::failure(quoted(text) +
                               " is not a volume size: write a whole number of bytes, "
                               "optionally followed by K (1024 bytes) or M (1048576 bytes)");
    }
    const auto number = parseDecimal(digits);
    // The limit is divided rather than the number multiplied, so the check cannot wrap; kMaxBytes
    // keeps every size within off_t.
    if (!number || *number > kMaxBytes / unit) {
        return Result::failure(quoted(text) + " is too large for a volume size");
    }
    // Zero is refused after the suffix is handled, so "0K" fails here too.
    if (*number == 0) {
        return Result::failure("the volume size must be at least 1 byte, not " + quoted(text));
    }
    return Result::success(*number * unit);
}

// Volumes count from 1: with volumeCount 10, "10" passes while "0" and "11" fail, each message
// naming the valid range.
Parsed<std::uint64_t> parseVolumeNumber(std::string_view text, std::uint64_t volumeCount) {
    using Result = Parsed<std::uint64_t>;
    const std::string range =
        volumeCount == 0 ? std::string("this card holds no volume")
                         : "valid volumes on this card are 1 to " + std::to_string(volumeCount);
    if (text.empty()) {
        return Result::failure("no volume given; " + range);
    }
    if (!isDecimalDigits(text)) {
        return Result::failure(quoted(text) + " is not a volume number; " + range);
    }
    const auto number = parseDecimal(text);
    if (!number || *number == 0 || *number > volumeCount) {
        return Result::failure("there is no volume " + quoted(text) + "; " + range);
    }
    return Result::success(*number);
}

// Empty text means every volume; "3" gives 3 to 3, "3-5" gives 3 to 5, "3-" fails as its second
// part is empty, and "5-3" is refused below.
Parsed<VolumeRange> parseVolumeRange(std::string_view text, std::uint64_t volumeCount) {
    using Result = Parsed<VolumeRange>;
    if (text.empty()) {
        return Result::success(VolumeRange{1, volumeCount});
    }
    const std::size_t dash = text.find('-');
    // With no dash, substr up to npos keeps the whole text; a second dash stays in the second
    // part, which then fails the digit check.
    const auto first = parseVolumeNumber(text.substr(0, dash), volumeCount);
    if (!first) {
        return Result::failure(first.error);
    }
    if (dash == std::string_view::npos) {
        return Result::success(VolumeRange{*first.value, *first.value});
    }
    const auto last = parseVolumeNumber(text.substr(dash + 1), volumeCount);
    if (!last) {
        return Result::failure(last.error);
    }
    if (*last.value < *first.value) {
        return Result::failure("the range " + quoted(text) +
                               " ends before it begins; give the lower volume first");
    }
    return Result::success(VolumeRange{*first.value, *last.value});
}

Parsed<CardConfig> parseCardConfig(std::string_view text, std::string_view fileName) {
    using Result = Parsed<CardConfig>;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // A leading byte-order mark is dropped so that the key on the first line compares equal.
    if (text.starts_with(kBom)) {
        text.remove_prefix(kBom.size());
    }
    CardConfig config;
    // cardLine and sizeLine hold the line each key was set on; 0 means not yet set, which works
    // because line numbers start at 1.
    std::size_t cardLine = 0;
    std::size_t sizeLine = 0;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // Consumes the line and its newline; the last line may have none.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        const std::string where = std::string(fileName) + ":" + std::to_string(lineNumber) + ": ";
        // Nothing would see past it: a path would end there.
        if (line.find('\0') != std::string_view::npos) {
            return Result::failure(where + "the line holds a NUL byte: " + quoted(line));
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return Result::failure(where + "expected 'key = value' or a # comment, not " +
                                   quoted(line));
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        // seenOn points at the counter of the matched key, so one duplicate check serves both
        // keys.
        std::size_t* seenOn = nullptr;
        if (key == "card") {
            seenOn = &cardLine;
        } else if (key == "volume_size") {
            seenOn = &sizeLine;
        } else {
            return Result::failure(where + "unknown key " + quoted(key) +
                                   "; the known keys are card and volume_size");
        }
        if (*seenOn != 0) {
            return Result::failure(where + std::string(key) + " is already set on line " +
                                   std::to_string(*seenOn));
        }
        *seenOn = lineNumber;
        // The line was recorded before this check, but an empty value fails the whole parse
        // anyway.
        if (value.empty()) {
            return Result::failure(where + std::string(key) + " has no value");
        }
        if (key == "card") {
            // Only an absolute card path is taken; the value's form is not checked further.
            if (value.front() != '/') {
                return Result::failure(where +
                                       "card must be an absolute path such as /dev/sdb, "
                                       "not " +
                                       quoted(value));
            }
            config.card = std::string(value);
        } else {
            // volume_size accepts the same forms as the environment variable, since both go
            // through parseVolumeSize.
            const auto size = parseVolumeSize(value);
            if (!size) {
                return Result::failure(where + "volume_size: " + size.error);
            }
            config.volumeSize = size.value;
        }
    }
    return Result::success(std::move(config));
}

// HOME falls back to the password database only when it is unset or empty.
Environment Environment::fromProcess() {
    Environment env;
    env.xdgConfigHome = envValue("XDG_CONFIG_HOME");
    env.home = envValue("HOME");
    if (!isSetAndNotEmpty(env.home)) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
            env.home = std::string(pw->pw_dir);
        }
    }
    env.card = envValue(std::string(kCardVariable).c_str());
    env.volumeSize = envValue(std::string(kVolumeSizeVariable).c_str());
    env.xdgStateHome = envValue("XDG_STATE_HOME");
    return env;
}

// Gives an empty path when neither variable is absolute; loadCardSettings then reads no file at
// all.
std::string cardConfigPath(const Environment& env) {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base directories say.
    if (isSetAndNotEmpty(env.xdgConfigHome) && env.xdgConfigHome->front() == '/') {
        return *env.xdgConfigHome + "/Quillfen/card.conf";
    }
    if (isSetAndNotEmpty(env.home) && env.home->front() == '/') {
        return *env.home + "/.config/Quillfen/card.conf";
    }
    return {};
}

// The config file is read first and the environment then overrides it key by key, each value
// keeping its source for messages.
Parsed<CardSettings> loadCardSettings(const Environment& env) {
    using Result = Parsed<CardSettings>;
    CardSettings settings;
    settings.configPath = cardConfigPath(env);
    settings.volumeSizeSource = "the default";
    if (!settings.configPath.empty()) {
        const auto config = readCardConfig(settings.configPath);
        if (config && config.value->card) {
            settings.card = *config.value->card;
            settings.cardSource = settings.configPath;
        }
        if (config && config.value->volumeSize) {
            settings.volumeSize = *config.value->volumeSize;
            settings.volumeSizeSource = settings.configPath;
        }
        // A broken config file only warns when both variables are set, since they override
        // everything the file could give; with one or none set, the parse error fails the load.
        if (!config && isSetAndNotEmpty(env.card) && isSetAndNotEmpty(env.volumeSize)) {
            settings.warning = config.error + " (ignored, as " + std::string(kCardVariable) +
                               " and " + std::string(kVolumeSizeVariable) + " are both set)";
        } else if (!config) {
            return Result::failure(config.error);
        }
    }
    // An empty variable counts as unset, so "QUILLFEN_CARD= volpull.exe ..." falls back.
    if (isSetAndNotEmpty(env.card)) {
        settings.card = *env.card;
        settings.cardSource = std::string(kCardVariable);
    }
    if (isSetAndNotEmpty(env.volumeSize)) {
        const auto size = parseVolumeSize(*env.volumeSize);
        // A variable that is set but wrong fails the load even when the file gave a valid size.
        if (!size) {
            return Result::failure("the environment variable " + std::string(kVolumeSizeVariable) +
                                   " is wrong: " + size.error);
        }
        settings.volumeSize = *size.value;
        settings.volumeSizeSource = std::string(kVolumeSizeVariable);
    }
    return Result::success(std::move(settings));
}

std::string howToSetCard(const CardSettings& settings) {
    return "Set the card with a line such as 'card = /dev/sdb' in " + configFileName(settings) +
           ", or with the environment variable " + std::string(kCardVariable) + ".";
}

Parsed<Card> openCard(const CardSettings& settings, CardAccess access, CardQuestions questions) {
    if (settings.card.empty()) {
        // An empty card setting is refused before any step of the opening runs.
        return Parsed<Card>::failure("no card is configured. " + howToSetCard(settings));
    }
    return CardOpening(settings, access, questions).open();
}

bool Card::isSameFile(const struct stat& st) const {
    // A block device matches any node with the same device number; an image file must be the same
    // inode on the same file system.
    if (blockDevice_) {
        return S_ISBLK(st.st_mode) && st.st_rdev == device_;
    }
    return FileId{st.st_dev, st.st_ino} == fileId_;
}

// Tells whether dirFd/name refers to the card, and answers true whenever it cannot tell.
bool Card::isNamedBy(int dirFd, const std::string& name) const {
    struct stat st {};
    // fstatat follows symbolic links, so a link to the card is judged by what it points to.
    if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) {
        return false;
    }
    // A loop device holds its file, not a name of it: every name is the card's.
    if (isBackingFile(st)) {
        return true;
    }
    if (!isSameFile(st)) {
        return false;
    }
    if (blockDevice_) {
        return true;  // any node of the card's device
    }
    // The same image file: under the card's own name, or under a hard link.
    char* resolved = ::realpath(path_.c_str(), nullptr);
    if (resolved == nullptr) {
        return true;  // cannot tell the names apart, so it may be the card's
    }
    const std::string cardPath = resolved;
    std::free(resolved);
    const std::size_t slash = cardPath.rfind('/');
    // The parent of a path such as /img is /, as the slash is then at position 0.
    const std::string cardDir = slash == 0 ? std::string("/") : cardPath.substr(0, slash);
    UniqueFd cardDirFd(::open(cardDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat cardDirStat {};
    struct stat dirStat {};
    if (!cardDirFd.valid() || ::fstat(cardDirFd.get(), &cardDirStat) != 0 ||
        ::fstat(dirFd, &dirStat) != 0) {
        return true;
    }
    // A bind mount shows one directory entry under two names; replacing either takes the
    // card's data from under its own name, which a hard link never does.
    if (isMountRoot(dirFd, name) || isMountRoot(cardDirFd.get(), cardPath.substr(slash + 1))) {
        return true;
    }
    // The directories are compared by device and inode, so reaching the card's directory by
    // another path still matches.
    return FileId{dirStat.st_dev, dirStat.st_ino} ==
               FileId{cardDirStat.st_dev, cardDirStat.st_ino} &&
           name == cardPath.substr(slash + 1);
}

std::string Card::openExclusively() {
    // Only a block device not opened through udisks2 needs a second descriptor; an image file gets
    // success with nothing done.
    if (!blockDevice_) {
        return {};
    }
    if (openedThroughUdisks_) {
        return {};  // udisks2 opened it read-write and exclusive already
    }
    // O_EXCL on a block device fails while a file system on it is mounted.
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid()) {
        const int error = errno;
        std::string message =
            "cannot open the card " + path_ + " for writing: " + errorText(error) + ".";
        if (error == EBUSY) {
            message += " " + busyText(device_, true);
        }
        return message;
    }
    // Checks that the new descriptor is the same device, as the path could lead elsewhere by now.
    if (::fstat(fd.get(), &st) != 0 || !isSameFile(st)) {
        return "the card " + path_ + " changed while it was opened";
    }
    // Kept in the Card, so the exclusive hold outlasts this call.
    exclusiveFd_ = std::move(fd);
    return {};
}

CardIo::CardIo(const Card& card) : fd_(card.fd()) {
    // O_DIRECT is tried only on block devices whose logical block size is a power of two of at
    // most 65536, e.g. 512 or 4096; any failure leaves the flags untouched and I/O buffered.
    if (!card.isBlockDevice()) {
        return;
    }
    int blockSize = 0;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (::ioctl(fd_, BLKSSZGET, &blockSize) != 0 || blockSize <= 0 ||
        (blockSize & (blockSize - 1)) != 0 || blockSize > 65536 || flags < 0 ||
        ::fcntl(fd_, F_SETFL, flags | O_DIRECT) != 0) {
        return;
    }
    // The flags from before O_DIRECT, which endDirect restores.
    savedFlags_ = flags;
    direct_ = true;
    block_ = static_cast<std::uint64_t>(blockSize);
}

void CardIo::endDirect() {
    if (direct_) {
        ::fcntl(fd_, F_SETFL, savedFlags_);
        direct_ = false;
        block_ = 1;
    }
}

void CardIo::dropCache(std::uint64_t offset, std::uint64_t length) const {
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                    POSIX_FADV_DONTNEED);
}

bool CardIo::isAligned(const unsigned char* data, std::size_t count, std::uint64_t offset) const {
    // O_DIRECT needs the offset, the length and the buffer address all to be multiples of the
    // block size.
    return offset % block_ == 0 && count % block_ == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % block_ == 0;
}

unsigned char* CardIo::bounce(std::size_t size) {
    // The buffer only grows; a smaller request reuses the larger one.
    if (!bounce_ || bounce_->size() < size) {
        bounce_ = std::make_unique<AlignedBuffer>(size);
    }
    return bounce_->data();
}

ssize_t CardIo::read(unsigned char* buffer, std::size_t count, std::uint64_t offset) {
    // A direct read failing with EINVAL switches the descriptor to buffered I/O for good and
    // retries; any other result is returned as it is.
    if (direct_) {
        const ssize_t got = readDirect(buffer, count, offset);
        if (got >= 0 || errno != EINVAL) {
            return got;
        }
        // The device refused O_DIRECT after all.
        endDirect();
        dropCache(offset, count);
    }
    return preadFull(fd_, buffer, count, offset);
}

ssize_t CardIo::readDirect(unsigned char* buffer, std::size_t count, std::uint64_t offset) {
    if (isAligned(buffer, count, offset)) {
        return preadFull(fd_, buffer, count, offset);
    }
    // The range is widened to whole blocks: with 512-byte blocks, offset 1000 and count 100 give
    // first 512 and end 1536, so 1024 bytes are read.
    const std::uint64_t first = offset / block_ * block_;
    const std::uint64_t end = (offset + count + block_ - 1) / block_ * block_;
    unsigned char* blocks = bounce(static_cast<std::size_t>(end - first));
    const ssize_t got = preadFull(fd_, blocks, static_cast<std::size_t>(end - first), first);
    if (got < 0) {
        return got;
    }
    const std::uint64_t head = offset - first;
    // head is 488 in that example; a short read near the device's end can hold fewer bytes than
    // head, and then nothing is copied.
    const std::size_t wanted = static_cast<std::uint64_t>(got) <= head
                                   ? 0
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                                         count, static_cast<std::uint64_t>(got) - head));
    std::memcpy(buffer, blocks + head, wanted);
    return static_cast<ssize_t>(wanted);
}

std::size_t CardIo::write(const unsigned char* data, std::size_t count, std::uint64_t offset) {
    // Returns the bytes of data written; 0 with EINVAL under O_DIRECT is taken as the device
    // refusing it, and the write is retried buffered.
    if (direct_) {
        const std::size_t written = writeDirect(data, count, offset);
        if (written > 0 || errno != EINVAL) {
            return written;
        }
        endDirect();
    }
    return pwriteFull(fd_, data, count, offset);
}

std::size_t CardIo::writeDirect(const unsigned char* data, std::size_t count,
                                std::uint64_t offset) {
    if (isAligned(data, count, offset)) {
        return pwriteFull(fd_, data, count, offset);
    }
    // An unaligned write reads the blocks at either end, patches the caller's bytes in and
    // rewrites the whole span.
    const std::uint64_t first = offset / block_ * block_;
    const std::uint64_t end = (offset + count + block_ - 1) / block_ * block_;
    const auto size = static_cast<std::size_t>(end - first);
    unsigned char* blocks = bounce(size);
    // The blocks at either end keep the bytes the card holds around the range.
    const auto readBlock = [&](std::uint64_t at) {
        const ssize_t got = preadFull(fd_, blocks + (at - first), block_, at);
        if (got >= 0 && static_cast<std::uint64_t>(got) < block_) {
            errno = ENOSPC;  // past the device's end, as a write there says
        }
        return got >= 0 && static_cast<std::uint64_t>(got) == block_;
    };
    // The first block is read only when the range begins inside it.
    if (first < offset && !readBlock(first)) {
        return 0;
    }
    // The last block is read only when the range ends inside it and it is not the first block
    // already read: offset 1000, count 100 reads 1024, while offset 600, count 10 stays within
    // block 512.
    if (offset + count < end && end - block_ >= offset && !readBlock(end - block_)) {
        return 0;
    }
    std::memcpy(blocks + (offset - first), data, count);
    // The whole span is written, but only the caller's bytes are counted: 1024 bytes written from
    // 512 with head 488 and count 100 give 100.
    const std::size_t written = pwriteFull(fd_, blocks, size, first);
    const std::uint64_t head = offset - first;
    return written <= head
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(count, written - head));
}

}  // namespace quillfen
