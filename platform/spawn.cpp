#include "spawn.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

namespace quillfen {

namespace {

// What of a failing program's standard error is kept for the message.
constexpr int kErrorOutputKept = 4096;

// A start takes three processes, so that the program is no child of the window and nothing in
// the window waits for it. Who holds which end of the three channels:
//
//                  window                starter, then watcher      program
//                  (spawnDetached)       (runStarter,               (runProgram)
//                                         watchProgram)
//                  fork --------------> setsid, fork ------------> exec
//   report pipe    read end              write end, closed          write end, closed
//                  (readStartError)      after the fork             by the exec
//   watch pipe     read end              write end, closed
//                  (finishWatch)         as the watcher ends
//   error output   closed after          read back at the           its standard error
//   (memfd)        the fork              end of the watch
//
// The report pipe carries the errno of a failed fork or exec; the window reads it until one
// comes or every write end has closed, and so knows the start is over. The watch pipe and the
// error output are there only with a watch (the error output not when silent): the watcher
// writes the program's wait status and the start of its error output on the watch pipe when
// the program fails within the watch. Without a watch the starter ends at once and
// spawnDetached reaps it; with one, finishWatch does once the watch pipe has closed.
struct Channels {
    int reportRead = -1;
    int reportWrite = -1;
    int watchRead = -1;  // -1 without a watch
    int watchWrite = -1;
    int errorOutput = -1;  // -1 without a watch, when silent, or when no memfd could be made
};

void reap(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// In the window: the channels of a start, or why they could not be made. A missing error output
// only leaves the message without the program's own words.
QString openChannels(bool watching, bool silent, Channels* channels) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    int watch[2] = {-1, -1};
    if (watching && ::pipe2(watch, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return QString::fromLocal8Bit(std::strerror(error));
    }
    const int errorOutput =
        watching && !silent ? ::memfd_create("quillfen-start-errors", MFD_CLOEXEC) : -1;
    *channels = {report[0], report[1], watch[0], watch[1], errorOutput};
    return {};
}

// In the window after the fork: the ends that belong to the starter and the program.
void closeStarterEnds(const Channels& channels) {
    ::close(channels.reportWrite);
    if (channels.errorOutput >= 0) {
        ::close(channels.errorOutput);
    }
    if (channels.watchWrite >= 0) {
        ::close(channels.watchWrite);
    }
}

// In the window: waits until an errno comes through the report pipe or every write end has
// closed, the last one by the program's exec. The error that stopped the start, or empty.
QString readStartError(int reportRead) {
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(reportRead, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(reportRead);
    return got == sizeof error ? QString::fromLocal8Bit(std::strerror(error)) : QString();
}

// From here on the code runs in the forked processes: only async-signal-safe calls, as the
// window has other threads.

// Closes every descriptor above the standard ones but those kept (-1 for none), which are given
// in rising order.
void closeAllBut(const int (&kept)[3]) {
    unsigned int from = STDERR_FILENO + 1;
    for (const int fd : kept) {
        if (fd < 0 || unsigned(fd) < from) {
            continue;
        }
        if (unsigned(fd) > from) {
            ::close_range(from, unsigned(fd) - 1, 0);
        }
        from = unsigned(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
}

void writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        size -= written;
    }
}

// In the program's process, until its exec.
[[noreturn]] void runProgram(const char* program, char* const* argv, bool silent, int errorOutput,
                             int reportWrite) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, nullptr);
    if (silent) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
    }
    if (errorOutput >= 0) {
        ::dup2(errorOutput, STDERR_FILENO);
    }
    ::execv(program, argv);
    const int error = errno;
    (void)!::write(reportWrite, &error, sizeof error);
    ::_exit(127);
}

// In the watcher: waits for the program for up to the watch, passes on what it wrote on its
// standard error, and reports a failure through the watch pipe.
[[noreturn]] void watchProgram(pid_t program, int errorOutput, int watchMilliseconds,
                               int watchWrite) {
    constexpr long kPollNanoseconds = 20'000'000;
    int status = 0;
    bool ended = false;
    for (long waited = 0; waited <= watchMilliseconds * 1'000'000L; waited += kPollNanoseconds) {
        const pid_t got = ::waitpid(program, &status, WNOHANG);
        if (got == program) {
            ended = true;
            break;
        }
        const timespec pause{0, kPollNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    char text[kErrorOutputKept];
    ssize_t length = 0;
    if (errorOutput >= 0) {
        // The program goes on writing there: what came before the end of the watch is passed on.
        off_t at = 0;
        ssize_t got = 0;
        while ((got = ::pread(errorOutput, text, sizeof text, at)) > 0) {
            writeAll(STDERR_FILENO, text, got);
            at += got;
        }
        length = ::pread(errorOutput, text, sizeof text, 0);
    }
    if (ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        writeAll(watchWrite, reinterpret_cast<const char*>(&status), sizeof status);
        writeAll(watchWrite, text, length > 0 ? length : 0);
    }
    ::_exit(0);
}

// In the starter, the window's child: ends at once, or after the watch, so that nothing of the
// window waits for the program.
[[noreturn]] void runStarter(const char* program, char* const* argv, bool silent,
                             int watchMilliseconds, const Channels& channels) {
    ::close(channels.reportRead);
    if (channels.watchRead >= 0) {
        ::close(channels.watchRead);
    }
    ::setsid();
    // The watcher lives on for the watch: it holds nothing of the window's, such as its display
    // connection, which would keep the window on the screen after it has ended.
    int kept[3] = {channels.reportWrite, channels.watchWrite, channels.errorOutput};
    std::sort(std::begin(kept), std::end(kept));
    closeAllBut(kept);
    const pid_t programProcess = ::fork();
    if (programProcess == 0) {
        runProgram(program, argv, silent, channels.errorOutput, channels.reportWrite);
    }
    if (programProcess < 0) {
        const int error = errno;
        (void)!::write(channels.reportWrite, &error, sizeof error);
        ::_exit(0);
    }
    ::close(channels.reportWrite);
    if (watchMilliseconds > 0) {
        watchProgram(programProcess, channels.errorOutput, watchMilliseconds, channels.watchWrite);
    }
    ::_exit(0);
}

}  // namespace

Spawned spawnDetached(const QByteArray& program, const QList<QByteArray>& arguments, bool silent,
                      int watchMilliseconds) {
    std::vector<QByteArray> kept = {program};
    kept.insert(kept.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(kept.size() + 1);
    for (QByteArray& argument : kept) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const bool watching = watchMilliseconds > 0;
    Channels channels;
    if (const QString failed = openChannels(watching, silent, &channels); !failed.isEmpty()) {
        return {failed};
    }
    const pid_t starter = ::fork();
    if (starter == 0) {
        runStarter(program.constData(), argv.data(), silent, watchMilliseconds, channels);
    }
    const int forkError = errno;
    closeStarterEnds(channels);
    if (starter < 0) {
        ::close(channels.reportRead);
        if (watching) {
            ::close(channels.watchRead);
        }
        return {QString::fromLocal8Bit(std::strerror(forkError))};
    }
    const QString failed = readStartError(channels.reportRead);
    if (!watching || !failed.isEmpty()) {
        if (watching) {
            ::close(channels.watchRead);
        }
        // Without a watch the starter ends right after its fork; after a failed start the
        // watcher finds the program ended within one poll.
        reap(starter);
        return {failed};
    }
    return {{}, channels.watchRead, starter};
}

EarlyEnd finishWatch(const Spawned& spawned) {
    QByteArray told;
    char buffer[kErrorOutputKept];
    for (;;) {
        const ssize_t got = ::read(spawned.watch, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        told.append(buffer, got);
    }
    ::close(spawned.watch);
    // The watch pipe closes as the watcher ends.
    reap(spawned.watcher);
    EarlyEnd end;
    if (told.size() >= qsizetype(sizeof end.waitStatus)) {
        end.failed = true;
        std::memcpy(&end.waitStatus, told.constData(), sizeof end.waitStatus);
        end.errorOutput = told.mid(sizeof end.waitStatus);
    }
    return end;
}

}  // namespace quillfen
