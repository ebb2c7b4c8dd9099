#include "cardprecheck.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <ctime>
#include <string>

#include "carddiscovery.h"
#include "helpers.h"
#include "stopsignals.h"

namespace quillfen {
namespace {

// /proc/locks has a line per lock of the whole machine; a few hundred on a busy one.
constexpr std::size_t kMaxLocksBytes = std::size_t{16} * 1024 * 1024;

// A sysfs attribute such as size is a line of a few bytes.
constexpr std::size_t kMaxAttributeBytes = 4096;

}  // namespace

std::optional<Card> locateCard(const CardSettings& settings) {
    struct stat st {};
    if (settings.card.empty() || ::stat(settings.card.c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    if (S_ISBLK(st.st_mode)) {
        // sysfs counts in sectors of 512 bytes, whatever the device's own sector size.
        const SmallFile sectors =
            readSmallFile("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)) + "/size",
                          kMaxAttributeBytes);
        const auto count = parseDecimal(trimmed(sectors.text));
        if (!sectors.read() || !count) {
            return std::nullopt;
        }
        size = *count * 512;
    } else if (S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else {
        return std::nullopt;
    }
    if (size < settings.volumeSize) {
        return std::nullopt;
    }
    Card card(UniqueFd(), settings.card, size, S_ISBLK(st.st_mode), settings.volumeSize,
              FileId{st.st_dev, st.st_ino}, st.st_rdev);
    // A loop device's file is the card too; sysfs names it without the device being opened.
    if (S_ISBLK(st.st_mode)) {
        struct stat file {};
        if (const DeviceNames names = deviceNamesOf("/", st.st_rdev);
            !names.loopFile.empty() && ::stat(names.loopFile.c_str(), &file) == 0 &&
            S_ISREG(file.st_mode)) {
            card.setBackingFile(FileId{file.st_dev, file.st_ino});
        }
    }
    return card;
}

bool isFileLocked(dev_t fileDevice, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:678 0 EOF"; the device in hexadecimal. Lines of
    // waiting locks ("1: -> FLOCK ...") hold nothing yet.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(fileDevice), minor(fileDevice),
                  static_cast<unsigned long long>(inode));
    bool locked = false;
    forEachLine(readSmallFile("/proc/locks", kMaxLocksBytes).text, [&](std::string_view line) {
        const auto parts = fields(line);
        locked = locked || (parts.size() >= 6 && parts[1] == "FLOCK" && parts[5] == wanted);
    });
    return locked;
}

CopyResult waitWhileCardLocked(const CardSettings& settings,
                               const std::function<void()>& onWaiting) {
    struct stat st {};
    if (::stat(settings.card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return {};
    }
    // The lock of a block device is held on its own node under /dev, whichever node names it.
    struct stat node {};
    if (const DeviceNames names = deviceNamesOf("/", st.st_rdev);
        !names.node.empty() && ::stat(names.node.c_str(), &node) == 0 && S_ISBLK(node.st_mode) &&
        node.st_rdev == st.st_rdev) {
        st = node;
    }
    for (bool waiting = false; isFileLocked(st.st_dev, st.st_ino); waiting = true) {
        if (!waiting && onWaiting) {
            onWaiting();
        }
        if (const int signal = interruptSignal(); signal != 0) {
            return CopyResult{128 + signal,
                              "interrupted while waiting for the other copy of this card to "
                              "finish; nothing was copied"};
        }
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return {};
}

}  // namespace quillfen
