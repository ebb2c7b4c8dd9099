/*
 * Finds the configured card with stat alone, without opening it. A block device's size comes from
 * sysfs and a regular file's from its own size. Any other kind, an empty or missing path, or a
 * card smaller than one volume gives no card. Otherwise the result is a Card built with a default
 * UniqueFd, holding the path, size, kind, volume size and the stat's device numbers.
 */
#include "cardprecheck.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

namespace quillfen {

std::optional<Card> locateCard(const CardSettings& settings) {
    struct stat st {};
    if (settings.card.empty() || ::stat(settings.card.c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    if (S_ISBLK(st.st_mode)) {
        // sysfs counts in sectors of 512 bytes, whatever the device's own sector size.
        std::ifstream sectors("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)) + "/size");
        if (!(sectors >> size)) {
            return std::nullopt;
        }
        // Example: a sysfs size of 800 sectors gives 800 × 512 = 409600 bytes.
        size *= 512;
    } else if (S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else {
        return std::nullopt;
    }
    // An equal size passes, so a card that holds exactly one volume is still located.
    if (size < settings.volumeSize) {
        return std::nullopt;
    }
    return Card(UniqueFd(), settings.card, size, S_ISBLK(st.st_mode), settings.volumeSize,
                FileId{st.st_dev, st.st_ino}, st.st_rdev);
}

}  // namespace quillfen
