#pragma once

#include "platform.h"

namespace quillfen {

// A tool runs inside a terminal window that stays open after the tool ends, so that its last
// line can be read. The arguments travel as a list, never through shell text. The window gets
// the title with -T, which Debian asks of every x-terminal-emulator.
struct TerminalCommand {
    QString program;
    QStringList arguments;
};
TerminalCommand terminalCommand(const QString& terminal, const QString& program,
                                const QStringList& arguments, const QString& title);

// Starts the program in x-terminal-emulator, else xterm, else detached without a window, and
// returns at once. Fails, saying why, when the program cannot be run.
LaunchResult launchInTerminal(const QString& program, const QStringList& arguments,
                              const QString& title);

}  // namespace quillfen
