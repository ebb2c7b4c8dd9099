#include "volumecatalogue.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "helpers.h"
#include "stopsignals.h"
#include "volumeheader.h"

namespace quillfen {
namespace {

std::string unreadableLine(std::uint64_t number, int numberWidth, CatalogueFormat format,
                           const std::string& why) {
    const std::string shown = std::to_string(number);
    if (format == CatalogueFormat::Tsv) {
        return shown + "\tunreadable\t\t\t\t";
    }
    return std::string(static_cast<std::size_t>(std::max(0, numberWidth - int(shown.size()))),
                       ' ') +
           shown + "  (cannot read: " + why + ")";
}

}  // namespace

CopyResult listVolumes(const Card& card, const VolumeRange& range, CatalogueFormat format,
                       std::FILE* out) {
    // Without read-ahead each volume costs the read of its first bytes, not of a whole window
    // of the card behind them.
    ::posix_fadvise(card.fd(), 0, 0, POSIX_FADV_RANDOM);
    const auto headerBytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(kVolumeHeaderBytes, card.volumeSize()));
    const int numberWidth = std::max<int>(3, int(std::to_string(range.last).size()));
    std::array<unsigned char, kVolumeHeaderBytes> buffer{};
    std::uint64_t unreadable = 0;
    // As a pull reads: what the card holds now, not what a block device's cache kept.
    CardIo reads(card);
    for (std::uint64_t volume = range.first; volume <= range.last; ++volume) {
        // Told to stop, the listing ends between two lines, and the card's lock goes with it.
        if (const int stopped = interruptSignal(); stopped != 0) {
            return CopyResult{
                128 + stopped,
                "interrupted: the listing was cut short before volume " + std::to_string(volume)};
        }
        const ssize_t got = reads.read(buffer.data(), headerBytes, card.volumeOffset(volume));
        std::string line;
        if (got < 0 || static_cast<std::size_t>(got) < headerBytes) {
            ++unreadable;
            line = unreadableLine(volume, numberWidth, format,
                                  got < 0 ? errorText(errno) : "the card ends before it");
        } else {
            const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), headerBytes);
            const VolumeHeader header = readVolumeHeader(bytes, card.volumeSize());
            line = format == CatalogueFormat::Tsv
                       ? volumeTsvLine(volume, header)
                       : volumeLine(volume, numberWidth, header, card.volumeSize());
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out);
    }
    if (unreadable != 0) {
        return CopyResult{kExitIo, counted(unreadable, "volume", "volumes") + " of the card " +
                                       card.path() + " could not be read"};
    }
    return {};
}

}  // namespace quillfen
