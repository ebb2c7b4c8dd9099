#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace quillfen {

// Starts the program (a path) with these arguments, byte for byte, in a session of its own that
// is no child of this process, and returns at once: an empty text once it runs, else why it
// could not be started. With `silent` it reads and writes /dev/null.
QString spawnDetached(const QByteArray& program, const QList<QByteArray>& arguments, bool silent);

}  // namespace quillfen
