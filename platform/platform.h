#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quillfen {

enum class MessageButtons { Ok, YesNo };
enum class MessageIcon { Information, Question, Warning, Critical };
enum class MessageAnswer { Ok, Yes, No };

struct Message {
    QString title;
    QString text;
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::Information;
};

// A drive is the root of a mounted, ready, real file system.
struct Drive {
    QString root;
    QString label;
    friend bool operator==(const Drive&, const Drive&) = default;
};

// One read of a directory: its visible subdirectories and regular files, in no order.
struct DirectoryListing {
    QStringList directories;
    QStringList files;
};

struct DirectoryRead {
    bool ok = false;
    QString error;  // why the directory could not be read
    DirectoryListing listing;
};

struct LaunchResult {
    bool started = false;
    QString error;
};

// Called at most once, after the launch has returned, when the tool's terminal ended at once
// with a failure, with the reason to show.
using LaunchFailure = std::function<void(const QString& why)>;

// Text values addressed by section and key; the application is always Quillfen.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<QString> read(const QString& section, const QString& key) = 0;
    // False when the value could not be saved.
    virtual bool write(const QString& section, const QString& key, const QString& value) = 0;
    // Why the last write was refused, where the store knows more than that it failed.
    virtual QString whyUnsaved() const { return {}; }
};

// Everything the window needs from the machine goes through here, so tests can script it.
class Platform {
public:
    virtual ~Platform() = default;

    virtual MessageAnswer showMessage(const Message& message) = 0;

    // Starts the program with its arguments in a window of its own, with this title, and
    // returns at once. A program in the program directory is started only while that is still
    // the directory it was at the start.
    virtual LaunchResult launch(const QString& program, const QStringList& arguments,
                                const QString& title, LaunchFailure failedAtOnce) = 0;

    // Runs a tool of the program directory (named without its path) in the background, with no
    // terminal and nothing to read, and returns at once. One runs at a time: a run still going
    // is ended first, and its `done` is never called. The tool is started only while the
    // program directory is still the one of the start, and from that very directory; otherwise
    // nothing runs. `done` gets what the tool wrote on standard output when it exited, whatever
    // its status, else nothing. The tool must not ask anything.
    virtual void runToolInBackground(const QString& tool, const QStringList& arguments,
                                     std::function<void(std::optional<QByteArray>)> done) = 0;
    // Ends the background run, if any, and calls `ended` once it has ended: at once when none
    // runs, never from within this call otherwise.
    virtual void endBackgroundTool(std::function<void()> ended) = 0;

    // Read afresh at each call.
    virtual QList<Drive> drives() = 0;
    // Calls `changed` whenever a file system is mounted or unmounted, until it is replaced; an
    // empty function stops the calls.
    virtual void watchMounts(std::function<void()> changed) = 0;

    // The directory the program was started from.
    virtual QString workingDirectory() = 0;
    // Dot entries are hidden and left out; links count as what they point to.
    virtual DirectoryRead readDirectory(const QString& path) = 0;

    // Probes give the name of what they found, or empty text.
    virtual QString probeFile(const QString& path) = 0;
    virtual QString probeDirectory(const QString& path) = 0;

    // The directory that held the program's executable at its start.
    virtual QString programDirectory() = 0;

    // Ends the program at once with this exit status, writing nothing.
    virtual void endProgram(int status) = 0;

    virtual SettingsStore& settings() = 0;
};

}  // namespace quillfen
