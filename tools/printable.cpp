/*
 * Escapes text so that it can be shown on a terminal. Sequences of two or more bytes, as
 * utf8Length measures them, pass through unchanged, except C1 controls. Backslash, NUL, tab,
 * newline and carriage return get C-style escapes. Other control bytes, and any byte for which
 * utf8Length gives 0, become \xNN.
 */
#include "printable.h"

#include <cstddef>

#include "utf8.h"

namespace quillfen {
namespace {

// Writes the high nibble first in lowercase hex, so ESC (0x1B) becomes \x1b.
void appendHex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4U];
    out += kDigits[byte & 0x0FU];
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    // Reserves room for the common case with no escapes; an escape only makes the output longer.
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = utf8Length(text);
        // Only the one bad byte is escaped and skipped, so a whole sequence that follows it is
        // still read as a whole.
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
            // What reaches here is printable ASCII from 0x20 to 0x7E, copied as it is.
            out += static_cast<char>(lead);
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace quillfen
