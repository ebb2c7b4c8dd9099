// What a volume holds, told from its first 256 bytes: the header of a disk, an empty volume,
// or something else. Nothing in the bytes is trusted; the reading depends on them alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// A disk's header is its first sector.
inline constexpr std::size_t kVolumeHeaderBytes = 256;
inline constexpr std::uint64_t kDiskSectorBytes = 256;

struct VolumeHeader {
    enum class Kind { Empty, Disk, Unknown };
    Kind kind = Kind::Unknown;
    unsigned char fill = 0;  // the one value of an empty volume
    std::string name;        // a disk's name as its bytes, without the blanks that pad it
    std::uint32_t sectors = 0;
    bool isProtected = false;
    bool largerThanVolume = false;             // more sectors than the volume holds
    std::optional<std::uint32_t> usedSectors;  // none when the bitmap makes no sense
};

// Reads the first bytes of a volume of volumeSize bytes (at most kVolumeHeaderBytes; fewer only
// when the volume is smaller).
VolumeHeader readVolumeHeader(std::string_view firstBytes, std::uint64_t volumeSize);

// Whether the bytes are all one of the values that an empty volume is filled with.
bool isEmptyFill(std::string_view bytes);

// A disk's name with the tools' escapes, each byte that is not printable ASCII escaped on its
// own: the name is ASCII, so a byte of 0x80 or more is never taken for part of a character.
std::string printableDiskName(std::string_view name);

// The line of --list-volumes for people: the number right-aligned in numberWidth columns, the
// name, and what the header says.
std::string volumeLine(std::uint64_t number, int numberWidth, const VolumeHeader& header,
                       std::uint64_t volumeSize);

// The line of --list-volumes=tsv: number, state (disk, empty or unknown), name (escaped),
// used sectors (empty when not known), sectors, flags (comma-separated: protected,
// larger-than-volume), separated by tabs.
std::string volumeTsvLine(std::uint64_t number, const VolumeHeader& header);

}  // namespace quillfen
