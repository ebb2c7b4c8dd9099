// printable on any bytes, compared with Qt's own UTF-8 check.
// Properties: the result has no control byte (below 0x20, 0x7f, nor a C1 control U+0080 to
// U+009F) and is valid UTF-8; undoing the escapes gives back the input exactly; a text that
// is valid UTF-8 without controls or backslashes comes back unchanged.
#include <QUtf8StringView>

#include "fuzz.h"
#include "system/printable.h"

#include <string>
#include <string_view>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The escapes printable writes, undone; a byte of the result that no escape explains stops
// the run.
std::string unescape(std::string_view shown) {
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text += shown[i];
            continue;
        }
        FUZZ_CHECK(i + 1 < shown.size());
        const char kind = shown[++i];
        if (kind == '\\') {
            text += '\\';
        } else if (kind == '0') {
            text += '\0';
        } else if (kind == 't') {
            text += '\t';
        } else if (kind == 'n') {
            text += '\n';
        } else if (kind == 'r') {
            text += '\r';
        } else {
            FUZZ_CHECK(kind == 'x' && i + 2 < shown.size());
            const int high = hexValue(shown[i + 1]);
            const int low = hexValue(shown[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            text += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string shown = quillfen::printable(input);

    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
        const bool c1 =
            byte == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xa0;
        FUZZ_CHECK(!c1);
    }
    FUZZ_CHECK(QUtf8StringView(shown).isValidUtf8());
    FUZZ_CHECK(unescape(shown) == input);

    bool plain = QUtf8StringView(input).isValidUtf8() && input.find('\\') == std::string::npos;
    for (std::size_t i = 0; plain && i < input.size(); ++i) {
        const auto byte = static_cast<unsigned char>(input[i]);
        plain = byte >= 0x20 && byte != 0x7f &&
                !(byte == 0xc2 && i + 1 < input.size() &&
                  static_cast<unsigned char>(input[i + 1]) < 0xa0);
    }
    if (plain) {
        FUZZ_CHECK(shown == input);
    }
    return 0;
}
