/*
 * Filters file names by a wildcard pattern and sorts them in natural order. filesMatching keeps
 * the names that matchesPattern accepts, then sorts them with naturalSort, which orders through
 * naturalCompare. Digit runs are compared by their significant digits, and other characters by
 * their case-folded UTF-16 code unit.
 */
#include "listing.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillfen::listing {

namespace {

bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

qsizetype digitRunEnd(QStringView text, qsizetype from) {
    while (from < text.size() && isDigit(text[from])) {
        ++from;
    }
    return from;
}

qsizetype skipZeros(QStringView text, qsizetype from, qsizetype end) {
    while (from < end && text[from] == u'0') {
        ++from;
    }
    return from;
}

}  // namespace

bool matchesPattern(QStringView name, QStringView pattern) {
    if (pattern == u"*.*" || pattern == u"*") {
        return true;
    }
    const QStringView tail = pattern.mid(1);
    const bool plainSuffix = pattern.startsWith(u'*') && !tail.contains(u'*') &&
                             !tail.contains(u'?') && !tail.contains(u'[');
    // A pattern such as "*.dsk" is only a suffix, so it is matched with endsWith and no regular
    // expression is built.
    if (plainSuffix) {
        return name.endsWith(tail, Qt::CaseInsensitive);
    }
    const QRegularExpression expression(
        QRegularExpression::wildcardToRegularExpression(pattern.toString()),
        QRegularExpression::CaseInsensitiveOption);
    return expression.match(name).hasMatch();
}

int naturalCompare(QStringView a, QStringView b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const qsizetype endA = digitRunEnd(a, i);
            const qsizetype endB = digitRunEnd(b, j);
            // Leading zeros are skipped, so a run with more significant digits is the larger. For
            // example, "10" against "9" gives lengths 2 and 1, so the result is 1; runs of equal
            // length are compared digit by digit.
            const qsizetype startA = skipZeros(a, i, endA);
            const qsizetype startB = skipZeros(b, j, endB);
            if (endA - startA != endB - startB) {
                return endA - startA < endB - startB ? -1 : 1;
            }
            for (qsizetype k = 0; k < endA - startA; ++k) {
                if (a[startA + k] != b[startB + k]) {
                    return a[startA + k] < b[startB + k] ? -1 : 1;
                }
            }
            i = endA;
            j = endB;
            continue;
        }
        const char16_t foldedA = a[i].toCaseFolded().unicode();
        const char16_t foldedB = b[j].toCaseFolded().unicode();
        if (foldedA != foldedB) {
            return foldedA < foldedB ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // When one name is a prefix of the other, the shorter sorts first: "game" comes before
    // "game2".
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? 1 : -1;
    }
    // Names equal but for case or leading zeros still need one fixed order.
    return a.compare(b);
}

void naturalSort(QStringList& names) {
    // Not QCollator: at 100,000 names it sorts in about the same time (bench: "natural order"),
    // but ICU's collation adds some 2 MiB to the resident memory of the idle window.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return naturalCompare(a, b) < 0; });
}

QStringList filesMatching(const QStringList& files, QStringView pattern) {
    QStringList matching;
    matching.reserve(files.size());
    for (const QString& name : files) {
        if (matchesPattern(name, pattern)) {
            matching.append(name);
        }
    }
    naturalSort(matching);
    return matching;
}

}  // namespace quillfen::listing
