#include "volumenames.h"

#include "transfer.h"

namespace quillfen::transfer {

QStringList volumeNamesCommand(const QString& programDirectory) {
    return {joinPath(programDirectory, toolName(Direction::VolumeToDisk)),
            QStringLiteral("--list-volumes=tsv"), QStringLiteral("--no-ask")};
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
        if (state == "disk") {
            descriptions.insert(number, fields[2].isEmpty() ? QStringLiteral("(no name)")
                                                            : QString::fromUtf8(fields[2]));
        } else if (state == "empty") {
            descriptions.insert(number, QStringLiteral("(empty)"));
        } else if (state == "unknown") {
            descriptions.insert(number, QStringLiteral("(not a disk)"));
        } else if (state == "unreadable") {
            descriptions.insert(number, QStringLiteral("(cannot be read)"));
        }
    }
    return descriptions;
}

}  // namespace quillfen::transfer
