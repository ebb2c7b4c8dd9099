#include "volumenames.h"

#include <QCoreApplication>

#include <algorithm>
#include <optional>
#include <utility>

namespace quillfen::transfer {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("quillfen::transfer", text);
}

// A disk's line: the name as the tool shows it, in quotes, so that it reads as a name and never
// as a state; the figures after it as the tool's list for people gives them.
std::optional<QString> diskDescription(const QList<QByteArray>& fields) {
    // number, state, name, used, sectors, flags
    bool isNumber = false;
    const qint64 sectors = fields[4].toLongLong(&isNumber);
    if (!isNumber || sectors < 0) {
        return std::nullopt;
    }
    const QString sectorCount = sectors == 1 ? tr("1 sector") : tr("%1 sectors").arg(sectors);
    QString text = fields[2].isEmpty() ? tr("Disk without a name")
                                       : tr("Disk \"%1\"").arg(QString::fromUtf8(fields[2]));
    if (fields[3].isEmpty()) {
        text += QStringLiteral(", ") + sectorCount;
    } else {
        const qint64 used = fields[3].toLongLong(&isNumber);
        if (!isNumber || used < 0) {
            return std::nullopt;
        }
        text += QStringLiteral(", ") + tr("%1 of %2 used").arg(used).arg(sectorCount);
    }
    for (const QByteArray& flag : fields[5].split(',')) {
        if (flag == "larger-than-volume") {
            text += QStringLiteral(", ") + tr("more than the volume holds");
        } else if (flag == "protected") {
            text += QStringLiteral(", ") + tr("protected");
        } else if (!flag.isEmpty()) {
            return std::nullopt;
        }
    }
    return text;
}

// One line of the catalogue: its volume's number and what that volume holds, or nothing when
// the line is not one that the tool writes.
std::optional<std::pair<int, QString>> lineDescription(const QByteArray& line) {
    // number, state, name, used, sectors, flags
    const QList<QByteArray> fields = line.split('\t');
    bool isNumber = false;
    const int number = fields.value(0).toInt(&isNumber);
    if (fields.size() != 6 || !isNumber || number < 1) {
        return std::nullopt;
    }
    const QByteArray& state = fields[1];
    const bool onlyNumber =
        fields[2].isEmpty() && fields[3].isEmpty() && fields[4].isEmpty() && fields[5].isEmpty();
    if (state == "disk") {
        if (std::optional<QString> text = diskDescription(fields)) {
            return std::pair{number, *std::move(text)};
        }
    } else if (state == "empty" && onlyNumber) {
        return std::pair{number, tr("Empty volume")};
    } else if (state == "unknown" && onlyNumber) {
        return std::pair{number, tr("Not a disk")};
    } else if (state == "unreadable" && onlyNumber) {
        return std::pair{number, tr("Cannot be read")};
    }
    return std::nullopt;
}

}  // namespace

QStringList volumeNamesArguments() {
    return {QStringLiteral("--list-volumes=tsv"), QStringLiteral("--no-ask")};
}

VolumeCatalogue::VolumeCatalogue(QByteArray catalogue) : lines_(std::move(catalogue)) {
    lines_.squeeze();
    // A later line for the same volume takes the place of an earlier one.
    std::vector<std::pair<int, qsizetype>> found;
    qsizetype start = 0;
    while (start < lines_.size()) {
        qsizetype end = lines_.indexOf('\n', start);
        if (end < 0) {
            end = lines_.size();
        }
        if (std::optional<std::pair<int, QString>> described =
                lineDescription(QByteArray::fromRawData(lines_.constData() + start, end - start))) {
            found.emplace_back(described->first, start);
        }
        start = end + 1;
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : found) {
        if (!starts_.empty() && starts_.back().first == entry.first) {
            starts_.back() = entry;
        } else {
            starts_.push_back(entry);
        }
    }
    starts_.shrink_to_fit();
}

QString VolumeCatalogue::description(int number) const {
    const auto found = std::lower_bound(
        starts_.begin(), starts_.end(), number,
        [](const std::pair<int, qsizetype>& entry, int n) { return entry.first < n; });
    if (found == starts_.end() || found->first != number) {
        return {};
    }
    qsizetype end = lines_.indexOf('\n', found->second);
    if (end < 0) {
        end = lines_.size();
    }
    const std::optional<std::pair<int, QString>> described = lineDescription(
        QByteArray::fromRawData(lines_.constData() + found->second, end - found->second));
    return described ? described->second : QString();
}

}  // namespace quillfen::transfer
