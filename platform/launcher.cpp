#include "launcher.h"

#include "filenames.h"
#include "filesystem.h"
#include "spawn.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillfen {

TerminalCommand terminalCommand(const QString& terminal, const QString& program,
                                const QStringList& arguments, const QString& title) {
    // The closing prompt, the tool and its arguments are positional parameters of a fixed
    // script: no text of theirs is ever read as shell code.
    static const QString keepOpen = QStringLiteral(
        "prompt=$1\n"
        "shift\n"
        "\"$@\"\n"
        "status=$?\n"
        "printf '\\n%s' \"$prompt\"\n"
        "read -r reply\n"
        "exit \"$status\"\n");
    QStringList terminalArguments = {
        QStringLiteral("-T"),
        title,
        QStringLiteral("-e"),
        QStringLiteral("/bin/sh"),
        QStringLiteral("-c"),
        keepOpen,
        QStringLiteral("quillfen-tool"),
        QCoreApplication::translate("quillfen::launcher", "Press Enter to close this window."),
        program};
    terminalArguments += arguments;
    return {terminal, terminalArguments};
}

LaunchResult launchInTerminal(const QString& program, const QStringList& arguments,
                              const QString& title) {
    // The terminal would start even for a missing tool, so check it first to report why.
    const QByteArray encoded = filenames::encode(program);
    if (::access(encoded.constData(), X_OK) != 0) {
        return {false, QString::fromLocal8Bit(std::strerror(errno))};
    }
    if (filesystem::probeFile(program).isEmpty()) {
        return {false, QCoreApplication::translate("quillfen::launcher", "Not a regular file")};
    }
    QString terminal = QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator"));
    if (terminal.isEmpty()) {
        terminal = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    }
    const TerminalCommand command = terminal.isEmpty()
                                        ? TerminalCommand{program, arguments}
                                        : terminalCommand(terminal, program, arguments, title);
    // Paths and names go as the bytes they stand for, which QProcess would not keep.
    QList<QByteArray> encodedArguments;
    for (const QString& argument : command.arguments) {
        encodedArguments.append(filenames::encode(argument));
    }
    const QString error =
        spawnDetached(filenames::encode(command.program), encodedArguments, terminal.isEmpty());
    if (!error.isEmpty()) {
        return {false, error};
    }
    return {true, {}};
}

}  // namespace quillfen
