#include "printable.h"

#include <algorithm>
#include <cstddef>

#include "utf8.h"

namespace quillfen {
namespace {

void appendHex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4U];
    out += kDigits[byte & 0x0FU];
}

// Bytes that no shell treats specially, wherever they stand in a word.
bool isPlainShellByte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') ||
           std::string_view("@%+=:,./_-").find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

std::string shellWord(std::string_view text) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return isPlainShellByte(static_cast<unsigned char>(c));
        })) {
        return std::string(text);
    }
    std::string out;
    if (printable(text) == text) {
        // Nothing to escape: single quotes take every byte as it is, but a single quote.
        // Appended piece by piece: GCC's -Wrestrict misfires on string + "..." at -O3.
        out += '\'';
        for (const char c : text) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += '\'';
        return out;
    }
    out += "$'";
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = utf8Length(text);
        const bool c1Control =
            length == 2 && lead == 0xC2U && static_cast<unsigned char>(text[1]) < 0xA0U;
        if (length > 1 && !c1Control) {
            out += text.substr(0, length);
        } else if (length == 1 && (lead == '\\' || lead == '\'')) {
            out += '\\';
            out += static_cast<char>(lead);
        } else if (length == 1 && lead >= 0x20U && lead != 0x7FU) {
            out += static_cast<char>(lead);
        } else {
            // \xNN takes at most two digits, so a digit after it stays a character.
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) {
                appendHex(out, static_cast<unsigned char>(text[i]));
            }
        }
        text.remove_prefix(std::max<std::size_t>(length, 1));
    }
    out += '\'';
    return out;
}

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
