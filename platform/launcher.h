#pragma once

#include "platform.h"

#include <sys/types.h>

#include <functional>

namespace quillfen {

// A tool runs inside a terminal window that stays open after the tool ends, so that its last
// line can be read. The arguments travel as a list, never through shell text.
struct TerminalCommand {
    QString program;
    QStringList arguments;
};

// A terminal program, and how it takes a window title and the command to run.
struct Terminal {
    // Debian: -T title -e command..., which Debian asks of every x-terminal-emulator.
    enum class Style { Debian, Gnome, Konsole, Xfce, Foot, Kitty };
    QString program;  // a path; empty when there is none to start
    Style style = Style::Debian;
    friend bool operator==(const Terminal&, const Terminal&) = default;
};

// The Debian way, with the window titled by -T.
TerminalCommand terminalCommand(const QString& terminal, const QString& program,
                                const QStringList& arguments, const QString& title);
TerminalCommand terminalCommand(const Terminal& terminal, const QString& program,
                                const QStringList& arguments, const QString& title);

// Where the window runs: on Wayland with no X display beside it, and on which desktop
// (XDG_CURRENT_DESKTOP).
struct Session {
    bool waylandOnly = false;
    QString desktop;
};
Session currentSession();

// The terminal to start a tool in. x-terminal-emulator, the machine's own choice, comes first,
// unless the session has no X display and it is a terminal that needs one; there the desktop's
// own terminal follows, then those known to run on Wayland. With an X display, xterm is the
// last. `find` gives the path of an installed program by its name, empty when there is none;
// `target` the file that a path finally names.
Terminal chooseTerminal(const Session& session,
                        const std::function<QString(const QString& name)>& find,
                        const std::function<QString(const QString& path)>& target);

// Starts the program in the chosen terminal and returns at once. Fails, saying why, when the
// program cannot be run or there is no terminal for it; a terminal that then ends at once with
// a failure is told through failedAtOnce.
LaunchResult launchInTerminal(const QString& program, const QStringList& arguments,
                              const QString& title, const LaunchFailure& failedAtOnce);

// The directory that held the program at its start, known by its device and inode and held
// open, so that the tools are never started from another one that has come to be at its path
// since.
class FixedDirectory {
public:
    explicit FixedDirectory(QString path);
    ~FixedDirectory();
    FixedDirectory(const FixedDirectory&) = delete;
    FixedDirectory& operator=(const FixedDirectory&) = delete;

    const QString& path() const { return path_; }
    // Empty while the path still names that directory, else why it does not.
    QString changed() const;
    // The directory itself, open with O_PATH, whatever its path names now; -1 when it could not
    // be opened at the start.
    int descriptor() const { return descriptor_; }

private:
    QString path_;
    int descriptor_ = -1;
    bool known_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace quillfen
