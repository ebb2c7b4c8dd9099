#include "filenames.h"

#include <string_view>
#include <utility>

#include "utf8.h"

namespace quillfen::filenames {

namespace {

constexpr char16_t kEscapedByteBase = 0xDC00;

bool isEscapedByte(char16_t c) {
    return c >= 0xDC80 && c <= 0xDCFF;
}

qsizetype utf8Length(QByteArrayView bytes) {
    return static_cast<qsizetype>(quillfen::utf8Length(
        std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size()))));
}

bool isValidUtf8(QByteArrayView bytes) {
    while (!bytes.isEmpty()) {
        const qsizetype length = utf8Length(bytes);
        if (length == 0) {
            return false;
        }
        bytes = bytes.sliced(length);
    }
    return true;
}

// A lone surrogate at i: not half of a pair.
bool isLoneSurrogate(QStringView text, qsizetype i) {
    const QChar c = text[i];
    if (c.isHighSurrogate()) {
        return i + 1 >= text.size() || !text[i + 1].isLowSurrogate();
    }
    if (c.isLowSurrogate()) {
        return i == 0 || !text[i - 1].isHighSurrogate();
    }
    return false;
}

void appendHex(QString& out, unsigned value) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    out += u"\\x";
    out += QChar(kDigits[(value >> 4U) & 0x0FU]);
    out += QChar(kDigits[value & 0x0FU]);
}

// Characters that draw nothing, or nothing of their own, besides the default-ignorable ones
// that Unicode files under other categories: the combining grapheme joiner, the Hangul fillers,
// the Khmer inherent vowels, the Mongolian variation selectors and the variation selectors.
bool isInvisibleLetterOrMark(char32_t c) {
    return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFFA0 || (c >= 0xE0100 && c <= 0xE01EF);
}

// A character that a name could hold without the reader seeing it, or seeing another one:
// controls, format characters (the bidirectional controls that reorder what follows them, the
// zero-width ones, U+FEFF, the soft hyphen), every space and separator other than U+0020, the
// invisible letters and marks above, and what no font draws as itself (unassigned, private use).
bool needsEscape(char32_t c) {
    // A lone surrogate stands for a byte that is not UTF-8, or for nothing.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == u'\\' ||
        (c >= 0xD800 && c <= 0xDFFF)) {
        return true;
    }
    if (c < 0xA0) {
        return false;
    }
    switch (QChar::category(c)) {
        case QChar::Other_Format:
        case QChar::Other_NotAssigned:
        case QChar::Other_PrivateUse:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Separator_Space:
            return true;
        default:
            return isInvisibleLetterOrMark(c);
    }
}

int hexValue(QChar c) {
    if (c >= u'0' && c <= u'9') {
        return c.unicode() - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c.unicode() - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c.unicode() - u'A' + 10;
    }
    return -1;
}

}  // namespace

QString decode(QByteArrayView bytes) {
    if (isValidUtf8(bytes)) {
        return QString::fromUtf8(bytes);
    }
    QString text;
    text.reserve(bytes.size());
    while (!bytes.isEmpty()) {
        const qsizetype length = utf8Length(bytes);
        if (length == 0) {
            text += QChar(char16_t(kEscapedByteBase + static_cast<unsigned char>(bytes[0])));
            bytes = bytes.sliced(1);
            continue;
        }
        text += QString::fromUtf8(bytes.first(length));
        bytes = bytes.sliced(length);
    }
    return text;
}

QByteArray encode(QStringView text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!text[i].isSurrogate() || !isLoneSurrogate(text, i)) {
            continue;
        }
        bytes += text.sliced(plainFrom, i - plainFrom).toUtf8();
        if (isEscapedByte(text[i].unicode())) {
            bytes += char(text[i].unicode() - kEscapedByteBase);
        } else {
            // As shown: the replacement character.
            bytes += "\xef\xbf\xbd";
        }
        plainFrom = i + 1;
    }
    if (plainFrom == 0) {
        return text.toUtf8();
    }
    bytes += text.sliced(plainFrom).toUtf8();
    return bytes;
}

QString shown(QStringView text) {
    // The code point at i, with the number of UTF-16 units it takes; a lone surrogate is itself.
    const auto codePointAt = [text](qsizetype i) -> std::pair<char32_t, qsizetype> {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            return {QChar::surrogateToUcs4(text[i], text[i + 1]), 2};
        }
        return {text[i].unicode(), 1};
    };
    qsizetype first = 0;
    while (first < text.size()) {
        const auto [c, units] = codePointAt(first);
        if (needsEscape(c)) {
            break;
        }
        first += units;
    }
    if (first == text.size()) {
        return text.toString();
    }
    QString out = text.first(first).toString();
    for (qsizetype i = first; i < text.size();) {
        const auto [c, units] = codePointAt(i);
        if (!needsEscape(c)) {
            out += text.sliced(i, units);
        } else if (units == 1 && isEscapedByte(char16_t(c))) {
            appendHex(out, c - kEscapedByteBase);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate that stands for no byte is no character either.
            out += QChar(QChar::ReplacementCharacter);
        } else if (c == u'\\') {
            out += u"\\\\";
        } else if (c == u'\n') {
            out += u"\\n";
        } else if (c == u'\t') {
            out += u"\\t";
        } else if (c == u'\r') {
            out += u"\\r";
        } else if (c >= 0x80) {
            // Written as its bytes of UTF-8, as the tools write a C1 control.
            for (const char byte : text.sliced(i, units).toUtf8()) {
                appendHex(out, static_cast<unsigned char>(byte));
            }
        } else {
            appendHex(out, c);
        }
        i += units;
    }
    return out;
}

QString fromShown(QStringView text) {
    if (!text.contains(u'\\')) {
        return text.toString();
    }
    QByteArray bytes;
    bytes.reserve(text.size());
    qsizetype plainFrom = 0;
    const auto takePlain = [&](qsizetype upTo) {
        bytes += encode(text.sliced(plainFrom, upTo - plainFrom));
    };
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'\\') {
            continue;
        }
        const QChar next = text[i + 1];
        char byte = 0;
        qsizetype length = 2;
        if (next == u'\\') {
            byte = '\\';
        } else if (next == u'n') {
            byte = '\n';
        } else if (next == u't') {
            byte = '\t';
        } else if (next == u'r') {
            byte = '\r';
        } else if (next == u'x' && i + 3 < text.size() && hexValue(text[i + 2]) >= 0 &&
                   hexValue(text[i + 3]) >= 0 && (hexValue(text[i + 2]) | hexValue(text[i + 3]))) {
            // \x00 stays as it is: no name holds a zero byte.
            byte = char(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
            length = 4;
        } else {
            continue;
        }
        takePlain(i);
        bytes += byte;
        plainFrom = i + length;
        i += length - 1;
    }
    takePlain(text.size());
    return decode(bytes);
}

}  // namespace quillfen::filenames
