#pragma once

#include <QByteArray>
#include <QList>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace quillfen {

// Runs a tool of the program directory in the background, one run at a time, with nothing to
// read and no terminal. The tool is started relative to the directory held open (execveat), so
// that another directory that has come to be at its path is never run from. Its process is a
// child of this one, known by a pidfd: it is ended through it, reaped once the pidfd tells that
// it has ended, and never waited for. The parent-death signal ends it should this process die.
class BackgroundTool {
public:
    // What the tool wrote on standard output, when it exited (with any status); nothing when it
    // could not be started or was ended by a signal.
    using Done = std::function<void(std::optional<QByteArray> output)>;

    BackgroundTool();
    // Ends the run, as endNow() does.
    ~BackgroundTool();
    BackgroundTool(const BackgroundTool&) = delete;
    BackgroundTool& operator=(const BackgroundTool&) = delete;

    // Runs `name` of the directory open as `directory` (an O_PATH descriptor, kept open by the
    // caller) with these arguments, byte for byte. A run still going is ended first and its
    // `done` is never called; this one starts once it has ended. A request that has not started
    // yet is replaced by the next one.
    void run(int directory, const QByteArray& name, const QList<QByteArray>& arguments, Done done);
    // Ends the run, drops a request not yet started, and calls `ended` once no run is alive, at
    // once when none is. A run that has not ended after a few seconds is given up on: `ended`
    // is called all the same.
    void end(std::function<void()> ended);
    // Asks the run to end and does not wait: for the program's own end.
    void endNow();

    // The process of the run, -1 when none is alive.
    pid_t runningProcess() const;

private:
    struct Request {
        int directory = -1;
        QByteArray name;
        QList<QByteArray> arguments;
        Done done;
    };
    struct Child;

    void start(Request request);
    void reap();
    void callEnded();

    std::unique_ptr<Child> child_;
    std::optional<Request> pending_;
    std::vector<std::function<void()>> ended_;
    std::unique_ptr<QTimer> givingUp_;
};

}  // namespace quillfen
