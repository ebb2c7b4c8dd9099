/*
 * Builds and starts the terminal command that runs a tool in a window of its own. currentSession
 * reads the session from the environment, and chooseTerminal picks a terminal for it.
 * terminalCommand wraps the tool in a shell script that waits for Enter and adds each terminal
 * style's title and command options. launchInTerminal checks the program, spawns the terminal
 * detached with its arguments as bytes and watches for an early failure. FixedDirectory pins a
 * directory by device and inode so that changed() can later tell whether its path still names it.
 */
#include "launcher.h"

#include "filenames.h"
#include "filesystem.h"
#include "spawn.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillfen {

namespace {

// A terminal that has not failed by then has opened its window.
constexpr int kStartWatchMilliseconds = 2000;

QString tr(const char* text) {
    return QCoreApplication::translate("quillfen::launcher", text);
}

// The closing prompt, the tool and its arguments are positional parameters of a fixed script: no
// text of theirs is ever read as shell code.
QStringList keptOpen(const QString& program, const QStringList& arguments) {
    // With sh -c, the word after the script is $0 (here quillfen-tool), so the prompt is $1, and
    // shift drops it so that "$@" runs the program with its arguments. For program /opt/t and
    // argument -v the list is /bin/sh -c <script> quillfen-tool <prompt> /opt/t -v. The tool's
    // exit status is kept and returned once Enter is read.
    static const QString keepOpen = QStringLiteral(
        "prompt=$1\n"
        "shift\n"
        "\"$@\"\n"
        "status=$?\n"
        "printf '\\n%s' \"$prompt\"\n"
        "read -r reply\n"
        "exit \"$status\"\n");
    return QStringList{QStringLiteral("/bin/sh"),
                       QStringLiteral("-c"),
                       keepOpen,
                       QStringLiteral("quillfen-tool"),
                       tr("Press Enter to close this window."),
                       program} +
           arguments;
}

// Terminals that draw on an X display only, whatever the session.
bool needsAnXDisplay(const QString& path) {
    static const QStringList kXOnly = {
        QStringLiteral("xterm"),      QStringLiteral("uxterm"),       QStringLiteral("lxterm"),
        QStringLiteral("koi8rxterm"), QStringLiteral("rxvt"),         QStringLiteral("urxvt"),
        QStringLiteral("urxvtcd"),    QStringLiteral("rxvt-unicode"), QStringLiteral("rxvt-xpm"),
        QStringLiteral("rxvt-xterm"), QStringLiteral("st"),           QStringLiteral("aterm"),
        QStringLiteral("eterm"),      QStringLiteral("Eterm"),        QStringLiteral("xvt"),
        QStringLiteral("mrxvt")};
    // Matched by file name only, so callers pass the resolved target: a link named
    // x-terminal-emulator that ends at /usr/bin/xterm counts as xterm.
    return kXOnly.contains(QFileInfo(path).fileName());
}

}  // namespace

TerminalCommand terminalCommand(const QString& terminal, const QString& program,
                                const QStringList& arguments, const QString& title) {
    return terminalCommand(Terminal{terminal, Terminal::Style::Debian}, program, arguments, title);
}

TerminalCommand terminalCommand(const Terminal& terminal, const QString& program,
                                const QStringList& arguments, const QString& title) {
    const QStringList command = keptOpen(program, arguments);
    switch (terminal.style) {
        case Terminal::Style::Debian:
            return {terminal.program,
                    QStringList{QStringLiteral("-T"), title, QStringLiteral("-e")} + command};
        case Terminal::Style::Gnome:
            return {
                terminal.program,
                QStringList{QStringLiteral("--title=") + title, QStringLiteral("--")} + command};
        case Terminal::Style::Konsole:
            // Its title option takes a profile text, which a name could break up.
            return {terminal.program, QStringList{QStringLiteral("-e")} + command};
        case Terminal::Style::Xfce:
            return {
                terminal.program,
                QStringList{QStringLiteral("--title=") + title, QStringLiteral("-x")} + command};
        case Terminal::Style::Foot:
            return {terminal.program, QStringList{QStringLiteral("--title=") + title} + command};
        case Terminal::Style::Kitty:
            return {terminal.program, QStringList{QStringLiteral("--title"), title} + command};
    }
    return {};
}

Session currentSession() {
    // Wayland-only means WAYLAND_DISPLAY is set and DISPLAY is empty. With both set, X-only
    // terminals are still accepted.
    return {
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY"),
        qEnvironmentVariable("XDG_CURRENT_DESKTOP")};
}

Terminal chooseTerminal(const Session& session,
                        const std::function<QString(const QString& name)>& find,
                        const std::function<QString(const QString& path)>& target) {
    const QString chosen = find(QStringLiteral("x-terminal-emulator"));
    if (!chosen.isEmpty() && !(session.waylandOnly && needsAnXDisplay(target(chosen)))) {
        return {chosen, Terminal::Style::Debian};
    }
    if (!session.waylandOnly) {
        // With an X display, xterm comes last. Its path is empty when it is not installed, and
        // launchInTerminal reports that.
        return {find(QStringLiteral("xterm")), Terminal::Style::Debian};
    }
    struct Known {
        const char* name;
        Terminal::Style style;
        const char* desktop;  // whose own terminal it is, as XDG_CURRENT_DESKTOP names it
    };
    static constexpr Known kWayland[] = {
        {"gnome-terminal", Terminal::Style::Gnome, "GNOME"},
        {"konsole", Terminal::Style::Konsole, "KDE"},
        {"xfce4-terminal", Terminal::Style::Xfce, "XFCE"},
        {"foot", Terminal::Style::Foot, nullptr},
        {"kitty", Terminal::Style::Kitty, nullptr},
        {"alacritty", Terminal::Style::Debian, nullptr},
    };
    // XDG_CURRENT_DESKTOP may list several names separated by colons, as "ubuntu:GNOME".
    const QStringList desktops = session.desktop.split(u':', Qt::SkipEmptyParts);
    // The first pass tries only the terminals whose desktop the session names, and the second
    // tries all the others in table order. On KDE that is konsole, then gnome-terminal,
    // xfce4-terminal, foot, kitty and alacritty.
    for (const bool own : {true, false}) {
        for (const Known& known : kWayland) {
            const bool desktops_own =
                known.desktop != nullptr && desktops.contains(QLatin1String(known.desktop));
            if (own != desktops_own) {
                continue;
            }
            const QString path = find(QString::fromLatin1(known.name));
            if (!path.isEmpty()) {
                return {path, known.style};
            }
        }
    }
    // No known terminal is installed: the empty program makes launchInTerminal fail with the
    // Wayland message.
    return {};
}

LaunchResult launchInTerminal(const QString& program, const QStringList& arguments,
                              const QString& title, const LaunchFailure& failedAtOnce) {
    // The terminal would start even for a missing tool, so check it first to report why.
    const QByteArray encoded = filenames::encode(program);
    // access gives the errno text for a missing file or a lacking execute bit. A directory can
    // pass X_OK, so probeFile then demands a regular file.
    if (::access(encoded.constData(), X_OK) != 0) {
        return {false, QString::fromLocal8Bit(std::strerror(errno))};
    }
    if (filesystem::probeFile(program).isEmpty()) {
        return {false, tr("Not a regular file")};
    }
    const Session session = currentSession();
    const Terminal terminal = chooseTerminal(
        session, [](const QString& name) { return QStandardPaths::findExecutable(name); },
        [](const QString& path) { return QFileInfo(path).canonicalFilePath(); });
    // Without a window of its own, the tool's questions and its failure would reach no one.
    if (terminal.program.isEmpty() && session.waylandOnly) {
        return {false, tr("There is no terminal to run it in that needs no X display (DISPLAY "
                          "is not set). Install one that runs on Wayland, such as foot or the "
                          "desktop's own.")};
    }
    if (terminal.program.isEmpty()) {
        return {false, tr("There is no terminal to run it in: neither x-terminal-emulator nor "
                          "xterm is installed. Install one, such as the package xterm.")};
    }
    const TerminalCommand command = terminalCommand(terminal, program, arguments, title);
    // Paths and names go as the bytes they stand for, which QProcess would not keep.
    QList<QByteArray> encodedArguments;
    for (const QString& argument : command.arguments) {
        encodedArguments.append(filenames::encode(argument));
    }
    const Spawned spawned = spawnDetached(filenames::encode(command.program), encodedArguments,
                                          false, kStartWatchMilliseconds);
    if (!spawned.error.isEmpty()) {
        return {false, spawned.error};
    }
    // The notifier is owned by the application so it outlives this call. It fires when the watched
    // descriptor becomes readable.
    if (spawned.watch >= 0) {
        auto* notifier =
            new QSocketNotifier(spawned.watch, QSocketNotifier::Read, QCoreApplication::instance());
        const QString terminalName = QFileInfo(terminal.program).fileName();
        QObject::connect(
            notifier, &QSocketNotifier::activated, notifier,
            [notifier, spawned, terminalName, failedAtOnce] {
                // Disabled and deleted on the first activation, so the handler runs once.
                // finishWatch is called before failedAtOnce is checked, so it runs even when there
                // is no one to tell.
                notifier->setEnabled(false);
                notifier->deleteLater();
                const EarlyEnd end = finishWatch(spawned);
                if (!end.failed || !failedAtOnce) {
                    return;
                }
                // The wait status gives either a signal, as "was ended by signal 9", or an exit
                // status, as "ended at once with status 1".
                const QString how =
                    WIFSIGNALED(end.waitStatus)
                        ? tr("was ended by signal %1").arg(WTERMSIG(end.waitStatus))
                        : tr("ended at once with status %1").arg(WEXITSTATUS(end.waitStatus));
                // What the terminal wrote, if anything, follows the reason on a line of its own.
                const QString said = QString::fromLocal8Bit(end.errorOutput).trimmed();
                failedAtOnce(tr("The terminal %1 %2.").arg(terminalName, how) +
                             (said.isEmpty() ? QString() : u'\n' + said));
            });
    }
    return {true, {}};
}

FixedDirectory::FixedDirectory(QString path) : path_(std::move(path)) {
    // O_PATH opens the directory without needing read permission, and O_CLOEXEC keeps the
    // descriptor out of the programs that are started.
    descriptor_ = ::open(filenames::encode(path_).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    if (descriptor_ >= 0 && ::fstat(descriptor_, &info) == 0) {
        // Set only when both open and fstat succeed. Otherwise changed() reports a change for as
        // long as the path exists.
        known_ = true;
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
}

FixedDirectory::~FixedDirectory() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

QString FixedDirectory::changed() const {
    struct stat info {};
    // stat follows links, so the comparison uses the directory that the path names now.
    if (::stat(filenames::encode(path_).constData(), &info) != 0) {
        return tr("The directory that held the program at its start is gone: %1")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    // A directory renamed away with another put at its path, or a file system lazily unmounted,
    // gives a different device or inode here.
    if (!known_ || info.st_dev != device_ || info.st_ino != inode_) {
        return tr(
            "The directory that held the program at its start is no longer at this path: "
            "another one is there now, and its tools are not started.");
    }
    return {};
}

}  // namespace quillfen
