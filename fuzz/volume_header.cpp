// readVolumeHeader and the lines of --list-volumes on any bytes.
// Input: two bytes that choose the volume size (1 + their big-endian value * 64), then the
// volume's first bytes, as many as a volume of that size has up to 256.
// Properties: empty exactly when the bytes are all 0x00, 0xE5 or 0xFF; a disk only with DSK at
// byte 13, its sector count as bytes 10 and 11 say, its name at most 10 bytes without a blank
// at its end, "larger" exactly when its sectors exceed the volume, a used figure never above
// its sectors and only from a whole header; the name as shown is printable ASCII and reads back
// to the name; a line for people is printable ASCII; a tsv line has six fields, no control
// byte but its tabs, and starts with the number.
#include "copying/volumeheader.h"
#include "fuzz.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// The escapes printableDiskName writes, undone.
std::string unescape(std::string_view shown) {
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text += shown[i];
            continue;
        }
        FUZZ_CHECK(i + 1 < shown.size());
        const char kind = shown[++i];
        if (kind == '\\' || kind == '0' || kind == 't' || kind == 'n' || kind == 'r') {
            text += kind == '\\'  ? '\\'
                    : kind == '0' ? '\0'
                    : kind == 't' ? '\t'
                    : kind == 'n' ? '\n'
                                  : '\r';
            continue;
        }
        FUZZ_CHECK(kind == 'x' && i + 2 < shown.size());
        text += static_cast<char>(std::stoi(std::string(shown.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return text;
}

bool isPrintableAscii(std::string_view text, bool tabs) {
    return std::all_of(text.begin(), text.end(), [tabs](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7f) || (tabs && c == '\t');
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint64_t volumeSize = 1 + ((std::uint64_t{data[0]} << 8U) | data[1]) * 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    bytes = bytes.substr(0, std::min<std::uint64_t>(volumeSize, quillfen::kVolumeHeaderBytes));
    if (bytes.empty()) {
        return 0;
    }
    using Kind = quillfen::VolumeHeader::Kind;
    const quillfen::VolumeHeader header = quillfen::readVolumeHeader(bytes, volumeSize);

    const bool allOne = bytes.find_first_not_of(bytes.front()) == std::string_view::npos;
    const auto first = static_cast<unsigned char>(bytes.front());
    FUZZ_CHECK((header.kind == Kind::Empty) ==
               (allOne && (first == 0x00 || first == 0xe5 || first == 0xff)));
    if (header.kind == Kind::Disk) {
        FUZZ_CHECK(bytes.size() >= 16 && bytes.substr(13, 3) == "DSK");
        FUZZ_CHECK(header.sectors == ((std::uint32_t{static_cast<unsigned char>(bytes[10])} << 8U) |
                                      static_cast<unsigned char>(bytes[11])));
        FUZZ_CHECK(header.name.size() <= 10 && !header.name.ends_with(' '));
        FUZZ_CHECK(bytes.starts_with(header.name));
        FUZZ_CHECK(header.largerThanVolume == (std::uint64_t{header.sectors} * 256 > volumeSize));
        FUZZ_CHECK(!header.usedSectors ||
                   (*header.usedSectors <= header.sectors && bytes.size() == 256));
    } else {
        FUZZ_CHECK(!header.usedSectors && header.name.empty());
    }
    const std::string shownName = quillfen::printableDiskName(header.name);
    FUZZ_CHECK(isPrintableAscii(shownName, false));
    FUZZ_CHECK(unescape(shownName) == header.name);

    const std::string line = quillfen::volumeLine(9999, 4, header, volumeSize);
    FUZZ_CHECK(isPrintableAscii(line, false) && line.starts_with("9999  "));
    const std::string tsv = quillfen::volumeTsvLine(9999, header);
    FUZZ_CHECK(isPrintableAscii(tsv, true) && tsv.starts_with("9999\t"));
    FUZZ_CHECK(std::count(tsv.begin(), tsv.end(), '\t') == 5);
    return 0;
}
