#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

namespace quillfen {

struct Spawned {
    QString error;  // empty once the program runs, else why it could not be started
    // With a watch: the read end of a pipe that closes when the watch is over. Before it
    // closes, a program that ended with a failure leaves its wait status (an int) and the
    // start of what it wrote on its standard error there.
    int watch = -1;
    pid_t watcher = -1;  // to be reaped once the watch has closed
};

// Starts the program (a path) with these arguments, byte for byte, in a session of its own that
// is no child of this process, and returns at once. With `silent` it reads and writes /dev/null.
// With watchMilliseconds above 0 the start is watched that long, as described at Spawned; what
// the program writes on its standard error in that time reaches this program's as well.
Spawned spawnDetached(const QByteArray& program, const QList<QByteArray>& arguments, bool silent,
                      int watchMilliseconds = 0);

// What a watch left, read to its end; the watcher is reaped. Empty when the program was still
// running when the watch ended, or ended with success.
struct EarlyEnd {
    bool failed = false;
    int waitStatus = 0;
    QByteArray errorOutput;
};
EarlyEnd finishWatch(const Spawned& spawned);

}  // namespace quillfen
