#include "printable.h"

#include <cstddef>
#include <cstdint>

namespace quillfen {
namespace {

void appendHex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4U];
    out += kDigits[byte & 0x0FU];
}

// The length of the valid UTF-8 character at the start of text, or 0 when it is not one
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    std::uint32_t smallest = 0;
    if (lead < 0x80U) {
        return 1;
    }
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        codePoint = lead & 0x1FU;
        smallest = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        codePoint = lead & 0x0FU;
        smallest = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        codePoint = lead & 0x07U;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0U) != 0x80U) {
            return 0;
        }
        codePoint = (codePoint << 6U) | (byte(i) & 0x3FU);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = utf8Length(text);
        if (length == 0) {
            appendHex(out, lead);
            text.remove_prefix(1);
            continue;
        }
        if (length == 2 && lead == 0xC2U && static_cast<unsigned char>(text[1]) < 0xA0U) {
            // U+0080 to U+009F: C1 controls, which some terminals obey like ESC [.
            appendHex(out, lead);
            appendHex(out, static_cast<unsigned char>(text[1]));
        } else if (length > 1) {
            out += text.substr(0, length);
        } else if (lead == '\\') {
            out += "\\\\";
        } else if (lead == '\0') {
            out += "\\0";
        } else if (lead == '\t') {
            out += "\\t";
        } else if (lead == '\n') {
            out += "\\n";
        } else if (lead == '\r') {
            out += "\\r";
        } else if (lead < 0x20U || lead == 0x7FU) {
            appendHex(out, lead);
        } else {
            out += static_cast<char>(lead);
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace quillfen
