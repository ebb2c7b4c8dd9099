#include "cardprecheck.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "carddiscovery.h"
#include "helpers.h"

namespace quillfen {
namespace {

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

}  // namespace quillfen
