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
// UTF-8 as \xff, control characters as \n, \t, \r or \x1b, and a backslash as \\. Two names
// that differ show differently. Text without any of these is returned as it is.
QString shown(QStringView text);
// Reads shown text back: \\, \xNN, \n, \t and \r give what they stand for, any other
// backslash stays as it is.
QString fromShown(QStringView text);

}  // namespace quillfen::filenames
