#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace quillfen::transfer {

// The arguments that have the pull tool list the card's catalogue without a question: its
// --list-volumes in the form for programs, told never to ask.
QStringList volumeNamesArguments();

// What each volume holds, by its number, from the lines of that catalogue, in words that no disk
// name can pass for: `Disk "GAMES", 360 of 1440 sectors used`, "Disk without a name, ...",
// "Empty volume", "Not a disk", "Cannot be read". Every line is used, whatever the tool's exit
// status; lines that are not what the tool writes are left out.
QHash<int, QString> volumeDescriptions(const QByteArray& catalogue);

}  // namespace quillfen::transfer
