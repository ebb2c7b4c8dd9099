#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace quillfen::transfer {

// What reads the card's catalogue without a question: the pull tool's --list-volumes in its
// form for programs, told never to ask. The tool's path first.
QStringList volumeNamesCommand(const QString& programDirectory);

// What each volume holds, by its number, from the lines of that catalogue: a disk's name as the
// tool shows it, or "(empty)", "(not a disk)", "(cannot be read)". Lines that are not what the
// tool writes are left out.
QHash<int, QString> volumeDescriptions(const QByteArray& catalogue);

}  // namespace quillfen::transfer
