#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// File names on Linux are bytes, most often UTF-8 but not always. The window keeps every name
// and path as text that encodes back to the very bytes it came from: valid UTF-8 as its
// characters, and each other byte b as the lone surrogate U+DC00 + b (as Python's
// "surrogateescape" does). Such text is never shown as it is: shown() makes it readable.
namespace quillfen::filenames {

// The bytes of a name or path as text.
QString decode(QByteArrayView bytes);
// The bytes again: a lone U+DC80..U+DCFF gives its byte, any other lone surrogate U+FFFD,
// everything else UTF-8.
QByteArray encode(QStringView text);

// The text as the window shows it, escaped as the tools print file names: a byte that is not
// UTF-8 as \xff, control characters as \n, \t, \r or \x1b, and a backslash as \\. Characters
// that show as nothing or as another one (format characters such as the bidirectional controls,
// U+FEFF and the zero-width ones, spaces other than U+0020, unassigned and private-use code
// points) are written as their UTF-8 bytes, U+202E as \xe2\x80\xae. Two names that differ in
// any other way than by the spelling of a character (NFC against NFD) or by letters of like
// shape show differently. Text without any of these is returned as it is.
QString shown(QStringView text);
// Reads shown text back: \\, \xNN, \n, \t and \r give what they stand for, any other
// backslash stays as it is.
QString fromShown(QStringView text);

}  // namespace quillfen::filenames
