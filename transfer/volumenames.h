#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace quillfen::transfer {

// The arguments that have the pull tool list the card's catalogue without a question: its
// --list-volumes in the form for programs, told never to ask.
QStringList volumeNamesArguments();

// What each volume holds, by its number, from the lines of that catalogue, in words that no disk
// name can pass for: `Disk "GAMES", 360 of 1440 sectors used`, "Disk without a name, ...",
// "Empty volume", "Not a disk", "Cannot be read". Every line is used, whatever the tool's exit
// status; lines that are not what the tool writes are left out. Kept compactly: the lines as the
// tool wrote them, found by volume number, each description made only when asked for.
class VolumeCatalogue {
public:
    VolumeCatalogue() = default;
    explicit VolumeCatalogue(QByteArray catalogue);
    // What the volume holds; empty when no line tells.
    QString description(int number) const;

private:
    QByteArray lines_;
    // Each described volume's number and the start of its line, by number.
    std::vector<std::pair<int, qsizetype>> starts_;
};

}  // namespace quillfen::transfer
