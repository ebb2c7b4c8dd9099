#include "transfer.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace quillfen::transfer {

namespace {

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

}  // namespace

double leadingNumberValue(QStringView text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    std::string number;
    // Decimal order of the first significant digit: 1 for 1..9, 0 for 0.1..0.9, and so on.
    long long order = 0;
    bool significant = false;
    bool anyDigit = false;
    while (i < n && isDigit(text[i])) {
        significant = significant || text[i] != u'0';
        order += significant ? 1 : 0;
        number += char(text[i].unicode());
        anyDigit = true;
        ++i;
    }
    if (i < n && text[i] == u'.') {
        number += '.';
        ++i;
        while (i < n && isDigit(text[i])) {
            if (!significant && text[i] == u'0') {
                --order;
            }
            significant = significant || text[i] != u'0';
            number += char(text[i].unicode());
            anyDigit = true;
            ++i;
        }
    }
    if (!anyDigit) {
        return 0.0;
    }
    // An exponent counts only when digits follow it: "5e" and "5e-" read as 5.
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        bool negativeExponent = false;
        if (j < n && (text[j] == u'+' || text[j] == u'-')) {
            negativeExponent = text[j] == u'-';
            ++j;
        }
        if (j < n && isDigit(text[j])) {
            constexpr long long kExponentCap = 1'000'000'000;
            long long exponent = 0;
            number += negativeExponent ? "e-" : "e";
            while (j < n && isDigit(text[j])) {
                exponent = std::min(kExponentCap, exponent * 10 + (text[j].unicode() - u'0'));
                number += char(text[j].unicode());
                ++j;
            }
            order += negativeExponent ? -exponent : exponent;
        }
    }
    double value = 0.0;
    const char* first = number.data();
    const char* last = first + number.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: the order of the number tells which.
        value = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != last) {
        return 0.0;
    }
    return negative ? -value : value;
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
