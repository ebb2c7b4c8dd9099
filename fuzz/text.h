// The fuzz input as a QString, for the transfer rules.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillfen::fuzz {

// UTF-16 is read little-endian, so a saved input means the same on every machine; an odd
// last byte is dropped. Invalid UTF-8 becomes U+FFFD, unpaired surrogates stay as they are.
inline QString decodeText(const std::uint8_t* data, std::size_t size, bool utf16) {
    if (!utf16) {
        return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    }
    std::u16string units;
    units.reserve(size / 2);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        units.push_back(char16_t(data[i] | (data[i + 1] << 8)));
    }
    return QString::fromUtf16(units.data(), qsizetype(units.size()));
}

}  // namespace quillfen::fuzz
