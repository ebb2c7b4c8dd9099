#include "volumenames.h"

#include <QCoreApplication>

#include <optional>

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

}  // namespace

QStringList volumeNamesArguments() {
    return {QStringLiteral("--list-volumes=tsv"), QStringLiteral("--no-ask")};
}

QHash<int, QString> volumeDescriptions(const QByteArray& catalogue) {
    QHash<int, QString> descriptions;
    for (const QByteArray& line : catalogue.split('\n')) {
        // number, state, name, used, sectors, flags
        const QList<QByteArray> fields = line.split('\t');
        bool isNumber = false;
        const int number = fields.value(0).toInt(&isNumber);
        if (fields.size() != 6 || !isNumber || number < 1) {
            continue;
        }
        const QByteArray& state = fields[1];
        const bool onlyNumber = fields[2].isEmpty() && fields[3].isEmpty() && fields[4].isEmpty() &&
                                fields[5].isEmpty();
        if (state == "disk") {
            if (const std::optional<QString> text = diskDescription(fields)) {
                descriptions.insert(number, *text);
            }
        } else if (state == "empty" && onlyNumber) {
            descriptions.insert(number, tr("Empty volume"));
        } else if (state == "unknown" && onlyNumber) {
            descriptions.insert(number, tr("Not a disk"));
        } else if (state == "unreadable" && onlyNumber) {
            descriptions.insert(number, tr("Cannot be read"));
        }
    }
    return descriptions;
}

}  // namespace quillfen::transfer
