#include "filenames.h"

#include <string_view>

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

bool needsEscape(char16_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == u'\\' ||
           (c >= 0xD800 && c <= 0xDFFF);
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
    qsizetype first = 0;
    while (first < text.size() && !needsEscape(text[first].unicode())) {
        ++first;
    }
    if (first == text.size()) {
        return text.toString();
    }
    QString out = text.first(first).toString();
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool halfOfPair = c >= 0xD800 && c <= 0xDFFF && !isLoneSurrogate(text, i);
        if (!needsEscape(c) || halfOfPair) {
            out += QChar(c);
        } else if (isEscapedByte(c)) {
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
            // A C1 control, written as its two bytes of UTF-8 as the tools write it.
            appendHex(out, 0xC2);
            appendHex(out, c & 0xFFU);
        } else {
            appendHex(out, c);
        }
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
