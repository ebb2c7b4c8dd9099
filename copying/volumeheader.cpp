/*
 * Reads a volume's first 256 bytes into a VolumeHeader, then turns that header into the two
 * --list-volumes lines. readVolumeHeader settles the kind in order: bytes that are all one fill
 * value make it Empty, a missing mark leaves it Unknown, and otherwise the name, sector count,
 * protection flag and (from a full header only) the bitmap's used count are read at fixed offsets.
 * volumeLine and volumeTsvLine print just the kind's label for Empty and Unknown, and the disk's
 * fields otherwise, with the name escaped byte by byte.
 */
#include "volumeheader.h"

#include <algorithm>

#include "helpers.h"
#include "printable.h"

namespace quillfen {
namespace {

// The name fills bytes 0 to 9, the sector count is the two bytes from 10, and the mark sits at
// bytes 13 to 15.
constexpr std::size_t kNameBytes = 10;
constexpr std::size_t kSectorsAt = 10;
constexpr std::size_t kMarkAt = 13;
constexpr std::string_view kMark = "DSK";
constexpr std::size_t kProtectionAt = 16;
constexpr std::size_t kBitmapAt = 56;
// One bit for each allocation unit; a disk with more sectors than bits groups them.
constexpr std::uint32_t kBitmapBits = (kVolumeHeaderBytes - kBitmapAt) * 8;
constexpr std::size_t kNameColumns = 10;

unsigned char byteAt(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// Bit 0 of byte 56 stands for the first unit.
bool unitMarked(std::string_view bitmap, std::uint32_t unit) {
    // unit / 8 picks the byte and unit % 8 the bit from the low end: unit 9 is bit 1 of the
    // bitmap's second byte.
    return ((byteAt(bitmap, unit / 8) >> (unit % 8)) & 1U) != 0;
}

// The sectors that the bitmap marks used, or none when it makes no sense: the unit that holds
// the header itself must be marked, and the bits past the disk's last unit must be all clear
// or all set (as a bitmap that marks what does not exist as taken); any other mix is no bitmap.
std::optional<std::uint32_t> usedSectors(std::string_view bitmap, std::uint32_t sectors) {
    if (sectors == 0) {
        return std::nullopt;
    }
    // Both divisions round up: 2000 sectors give perUnit = 2 and units = 1000 of the 1600 bits,
    // while 720 sectors give perUnit = 1 and units = 720.
    const std::uint32_t perUnit = (sectors + kBitmapBits - 1) / kBitmapBits;
    const std::uint32_t units = (sectors + perUnit - 1) / perUnit;
    if (!unitMarked(bitmap, 0)) {
        return std::nullopt;
    }
    std::uint32_t pastEndMarked = 0;
    // The bits from units up to kBitmapBits stand for nothing on the disk.
    for (std::uint32_t unit = units; unit < kBitmapBits; ++unit) {
        pastEndMarked += unitMarked(bitmap, unit) ? 1 : 0;
    }
    // Zero means all of them are clear, and kBitmapBits - units means all of them are set.
    if (pastEndMarked != 0 && pastEndMarked != kBitmapBits - units) {
        return std::nullopt;
    }
    std::uint32_t used = 0;
    for (std::uint32_t unit = 0; unit < units; ++unit) {
        if (unitMarked(bitmap, unit)) {
            // The last unit may cover fewer sectors: with 2001 sectors, perUnit is 2, units is
            // 1001, and unit 1000 adds min(2, 1) = 1.
            used += std::min(perUnit, sectors - unit * perUnit);
        }
    }
    return used;
}

std::string paddedRight(std::string text, std::size_t columns) {
    if (text.size() < columns) {
        text.append(columns - text.size(), ' ');
    }
    return text;
}

std::string paddedLeft(const std::string& text, std::size_t columns) {
    return text.size() < columns ? std::string(columns - text.size(), ' ') + text : text;
}

}  // namespace

bool isEmptyFill(std::string_view bytes) {
    // An empty view is no fill, so the byteAt(…, 0) calls here and in readVolumeHeader's Empty
    // branch only see at least one byte.
    if (bytes.empty()) {
        return false;
    }
    const unsigned char fill = byteAt(bytes, 0);
    return (fill == 0x00 || fill == 0xE5 || fill == 0xFF) &&
           bytes.find_first_not_of(bytes.front()) == std::string_view::npos;
}

VolumeHeader readVolumeHeader(std::string_view firstBytes, std::uint64_t volumeSize) {
    VolumeHeader header;
    // Bytes past the header are ignored, so a caller may pass a whole chunk.
    firstBytes = firstBytes.substr(0, kVolumeHeaderBytes);
    if (isEmptyFill(firstBytes)) {
        header.kind = VolumeHeader::Kind::Empty;
        header.fill = byteAt(firstBytes, 0);
        return header;
    }
    // Fewer than 16 bytes cannot hold the mark, and the header then stays Unknown with no name.
    if (firstBytes.size() < kMarkAt + kMark.size() ||
        firstBytes.substr(kMarkAt, kMark.size()) != kMark) {
        return header;
    }
    header.kind = VolumeHeader::Kind::Disk;
    const std::string_view name = firstBytes.substr(0, kNameBytes);
    // An all-blank name makes find_last_not_of return npos, and npos + 1 wraps to 0, so the name
    // is empty.
    header.name = std::string(name.substr(0, name.find_last_not_of(' ') + 1));
    header.sectors =
        (std::uint32_t{byteAt(firstBytes, kSectorsAt)} << 8U) | byteAt(firstBytes, kSectorsAt + 1);
    // At least 16 bytes are known to be here, so byte 16 needs its own check.
    header.isProtected = firstBytes.size() > kProtectionAt && firstBytes[kProtectionAt] == 'P';
    header.largerThanVolume = std::uint64_t{header.sectors} * kDiskSectorBytes > volumeSize;
    // A shorter header leaves usedSectors empty, and the lines then show only the sector count.
    if (firstBytes.size() == kVolumeHeaderBytes) {
        header.usedSectors = usedSectors(firstBytes.substr(kBitmapAt), header.sectors);
    }
    return header;
}

std::string printableDiskName(std::string_view name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // One byte at a time, so that printable escapes each byte on its own.
        shown += printable(name.substr(i, 1));
    }
    return shown;
}

std::string volumeLine(std::uint64_t number, int numberWidth, const VolumeHeader& header,
                       std::uint64_t volumeSize) {
    // A number wider than numberWidth is not cut, only left unpadded.
    std::string line = paddedLeft(std::to_string(number), static_cast<std::size_t>(numberWidth));
    line += "  ";
    switch (header.kind) {
        case VolumeHeader::Kind::Empty:
            return line + "(empty)";
        case VolumeHeader::Kind::Unknown:
            return line + "(not a disk: unknown content)";
        case VolumeHeader::Kind::Disk:
            break;
    }
    line += paddedRight(printableDiskName(header.name), kNameColumns);
    line += "  disk, ";
    if (header.usedSectors) {
        line += std::to_string(*header.usedSectors) + " of " +
                counted(header.sectors, "sector", "sectors") + " used";
    } else {
        line += counted(header.sectors, "sector", "sectors");
    }
    // Under one sector, volumeSize / kDiskSectorBytes would print 0, so the byte count is shown
    // instead.
    if (header.largerThanVolume && volumeSize < kDiskSectorBytes) {
        // Not even the header fits: the line tells from what it was read.
        line += ", more than the volume holds (" + counted(volumeSize, "byte", "bytes") +
                ", less than a sector: only those were read)";
    } else if (header.largerThanVolume) {
        // The whole sectors the volume holds, rounded down.
        line +=
            ", more than the volume holds (" + std::to_string(volumeSize / kDiskSectorBytes) + ")";
    }
    if (header.isProtected) {
        line += ", protected";
    }
    return line;
}

std::string volumeTsvLine(std::uint64_t number, const VolumeHeader& header) {
    std::string line = std::to_string(number);
    switch (header.kind) {
        case VolumeHeader::Kind::Empty:
            // The four tabs keep every line at six columns, even with nothing after the state.
            return line + "\tempty\t\t\t\t";
        case VolumeHeader::Kind::Unknown:
            return line + "\tunknown\t\t\t\t";
        case VolumeHeader::Kind::Disk:
            break;
    }
    line += "\tdisk\t" + printableDiskName(header.name) + '\t';
    if (header.usedSectors) {
        // An unknown used count leaves its column empty.
        line += std::to_string(*header.usedSectors);
    }
    line += '\t' + std::to_string(header.sectors) + '\t';
    std::string flags;
    if (header.isProtected) {
        flags = "protected";
    }
    if (header.largerThanVolume) {
        flags += flags.empty() ? "larger-than-volume" : ",larger-than-volume";
    }
    return line + flags;
}

}  // namespace quillfen
