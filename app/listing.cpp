#include "listing.h"

#include <QCollator>
#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillfen::listing {

namespace {

QCollator naturalCollator() {
    // The C locale has no collation of its own, and Qt then ignores the numeric mode: use the
    // common root order of English instead.
    QLocale locale;
    if (locale.language() == QLocale::C) {
        locale = QLocale(QLocale::English);
    }
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

}  // namespace

bool matchesPattern(QStringView name, QStringView pattern) {
    if (pattern == u"*.*" || pattern == u"*") {
        return true;
    }
    const QStringView tail = pattern.mid(1);
    const bool plainSuffix = pattern.startsWith(u'*') && !tail.contains(u'*') &&
                             !tail.contains(u'?') && !tail.contains(u'[');
    if (plainSuffix) {
        return name.endsWith(tail, Qt::CaseInsensitive);
    }
    const QRegularExpression expression(
        QRegularExpression::wildcardToRegularExpression(pattern.toString()),
        QRegularExpression::CaseInsensitiveOption);
    return expression.match(name).hasMatch();
}

void naturalSort(QStringList& names) {
    // QCollator orders letters as the user's language does, and with a sort key made once
    // per name it sorts 100,000 names in about the time of a hand-written natural comparison
    // (bench: "natural order"), which is not worth keeping beside it.
    static const QCollator collator = naturalCollator();
    std::vector<std::pair<QCollatorSortKey, qsizetype>> keys;
    keys.reserve(names.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
        keys.emplace_back(collator.sortKey(names.at(i)), i);
    }
    std::sort(keys.begin(), keys.end(), [&names](const auto& a, const auto& b) {
        const int order = a.first.compare(b.first);
        return order != 0 ? order < 0 : names.at(a.second) < names.at(b.second);
    });
    QStringList sorted;
    sorted.reserve(names.size());
    for (const auto& key : keys) {
        sorted.append(std::move(names[key.second]));
    }
    names = std::move(sorted);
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
