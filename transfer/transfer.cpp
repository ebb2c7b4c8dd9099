#include "transfer.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace quillfen::transfer {

namespace {

// The leading number of a text, as this program reads it:
//   - blanks before it (space, tab, line feed, carriage return) are passed over;
//   - then an optional sign, + or -;
//   - then digits, a point and digits, with at least one digit in all: without one the text
//     has no number, and its value is 0;
//   - then an optional exponent: e or E, an optional sign and at least one digit; an e without
//     digits is not part of the number ("5e" is 5);
//   - digits are ASCII digits only, and the number ends at the first character that cannot
//     continue it.
// Its value is the nearest double. A number beyond a double's range is infinite when its
// magnitude is 1 or more and 0 when it is less, with its sign either way.
struct LeadingNumber {
    bool negative = false;
    QStringView whole;     // the digits before the point
    QStringView fraction;  // the digits after it
    bool negativeExponent = false;
    QStringView exponent;  // the exponent's digits; empty without an exponent
};

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}
bool isSign(QChar c) {
    return c == u'+' || c == u'-';
}

QStringView leadingDigits(QStringView text) {
    qsizetype count = 0;
    while (count < text.size() && isDigit(text[count])) {
        ++count;
    }
    return text.first(count);
}

qsizetype leadingZeros(QStringView digits) {
    qsizetype count = 0;
    while (count < digits.size() && digits[count] == u'0') {
        ++count;
    }
    return count;
}

std::optional<LeadingNumber> readLeadingNumber(QStringView text) {
    while (!text.isEmpty() && isBlank(text.front())) {
        text = text.sliced(1);
    }
    LeadingNumber number;
    if (!text.isEmpty() && isSign(text.front())) {
        number.negative = text.front() == u'-';
        text = text.sliced(1);
    }
    number.whole = leadingDigits(text);
    text = text.sliced(number.whole.size());
    if (!text.isEmpty() && text.front() == u'.') {
        number.fraction = leadingDigits(text.sliced(1));
        text = text.sliced(1 + number.fraction.size());
    }
    if (number.whole.isEmpty() && number.fraction.isEmpty()) {
        return std::nullopt;
    }
    if (!text.isEmpty() && (text.front() == u'e' || text.front() == u'E')) {
        QStringView exponent = text.sliced(1);
        const bool negativeExponent = !exponent.isEmpty() && exponent.front() == u'-';
        if (!exponent.isEmpty() && isSign(exponent.front())) {
            exponent = exponent.sliced(1);
        }
        number.exponent = leadingDigits(exponent);
        number.negativeExponent = negativeExponent && !number.exponent.isEmpty();
    }
    return number;
}

// Held at a billion, far beyond any power of ten a double reaches, so that any count of
// digits can be read.
long long exponentValue(const LeadingNumber& number) {
    constexpr long long kCap = 1'000'000'000;
    long long value = 0;
    for (const QChar digit : number.exponent) {
        value = std::min(kCap, value * 10 + (digit.unicode() - u'0'));
    }
    return number.negativeExponent ? -value : value;
}

// The power of ten just above the number's magnitude: 1 for 1 up to 10, 0 for 0.1 up to 1,
// -1 for 0.01 up to 0.1, and so on. What tells a number too large for a double from one too
// small.
long long decimalOrder(const LeadingNumber& number) {
    const qsizetype wholeZeros = leadingZeros(number.whole);
    const long long digitsOrder = wholeZeros < number.whole.size()
                                      ? number.whole.size() - wholeZeros
                                      : -leadingZeros(number.fraction);
    return digitsOrder + exponentValue(number);
}

// The number as std::from_chars reads it, without its sign.
std::string unsignedText(const LeadingNumber& number) {
    std::string text = number.whole.toLatin1().toStdString();
    if (!number.fraction.isEmpty()) {
        text += '.';
        text += number.fraction.toLatin1().toStdString();
    }
    if (!number.exponent.isEmpty()) {
        text += number.negativeExponent ? "e-" : "e";
        text += number.exponent.toLatin1().toStdString();
    }
    return text;
}

}  // namespace

double leadingNumberValue(QStringView text) {
    const std::optional<LeadingNumber> number = readLeadingNumber(text);
    if (!number) {
        return 0.0;
    }
    const std::string digits = unsignedText(*number);
    const char* first = digits.data();
    const char* last = first + digits.size();
    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        value = decimalOrder(*number) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != last) {
        return 0.0;
    }
    return number->negative ? -value : value;
}

bool copyAvailable(bool volumeSelected, QStringView typedName) {
    return volumeSelected && !typedName.isEmpty();
}

QString completedName(const QString& typedName, QStringView pattern) {
    if (pattern == u"*.*") {
        return typedName;
    }
    const QStringView extension = pattern.mid(1);
    const QStringView ending = QStringView(typedName).right(extension.size());
    // Lowered, not case-folded: folding would take "ſ" for "s".
    if (ending.toString().toLower() == extension.toString().toLower()) {
        return typedName;
    }
    return typedName + extension.toString();
}

QString toolName(Direction direction) {
    return direction == Direction::VolumeToDisk ? QString::fromUtf16(kPullToolName)
                                                : QString::fromUtf16(kPushToolName);
}

QString joinPath(const QString& directory, const QString& name) {
    return directory + kPathSeparator + name;
}

QString prompt(Direction direction, const QString& volume, const QString& completedName) {
    const auto text = [](const char* source) {
        return QCoreApplication::translate("quillfen::transfer", source);
    };
    const QString head =
        text(QT_TRANSLATE_NOOP("quillfen::transfer", "Copy ...")) + QStringLiteral("\r\r");
    if (direction == Direction::VolumeToDisk) {
        return head + text(QT_TRANSLATE_NOOP("quillfen::transfer", "CF volume: ")) + volume +
               u'\r' + text(QT_TRANSLATE_NOOP("quillfen::transfer", "To file:        ")) +
               completedName;
    }
    return head + text(QT_TRANSLATE_NOOP("quillfen::transfer", "File:                 ")) +
           completedName + u'\r' + text(QT_TRANSLATE_NOOP("quillfen::transfer", "To CF volume: ")) +
           volume;
}

QString terminalTitle(Direction direction, const QString& volume, const QString& shownName) {
    if (direction == Direction::VolumeToDisk) {
        return QCoreApplication::translate("quillfen::transfer", "%1: volume %2 to %3")
            .arg(toolName(direction), volume, shownName);
    }
    return QCoreApplication::translate("quillfen::transfer", "%1: %2 to volume %3")
        .arg(toolName(direction), shownName, volume);
}

QStringList argumentList(Direction direction, const QString& programDirectory,
                         const QString& volume, const QString& directory,
                         const QString& completedName) {
    const QString tool = joinPath(programDirectory, toolName(direction));
    const QString file = joinPath(directory, completedName);
    if (direction == Direction::VolumeToDisk) {
        return {tool, volume, file};
    }
    return {tool, file, volume};
}

}  // namespace quillfen::transfer
