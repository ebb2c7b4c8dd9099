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

// Between fork and exec only async-signal-safe calls: the window has other threads.
[[noreturn]] void runProgram(const char* program, char* const* argv, bool silent, int errorOutput,
                             int reportFd) {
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
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

// Closes every descriptor above the standard ones but those kept (-1 for none), which are given
// in rising order. Async-signal-safe.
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

// In the watcher, a child of its own: waits for the program for up to the watch, passes on what
// it wrote on its standard error, and reports a failure through the watch pipe.
[[noreturn]] void watchProgram(pid_t program, int errorOutput, int watchMilliseconds, int watch) {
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
        writeAll(watch, reinterpret_cast<const char*>(&status), sizeof status);
        writeAll(watch, text, length > 0 ? length : 0);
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

    // The exec closes the report pipe; an error number comes through it when the exec fails.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return {QString::fromLocal8Bit(std::strerror(errno))};
    }
    int watch[2] = {-1, -1};
    const bool watching = watchMilliseconds > 0;
    if (watching && ::pipe2(watch, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {QString::fromLocal8Bit(std::strerror(error))};
    }
    const int errorOutput =
        watching && !silent ? ::memfd_create("quillfen-start-errors", MFD_CLOEXEC) : -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (watching) {
            ::close(watch[0]);
        }
        ::setsid();
        // The watcher lives on for the watch: it holds nothing of the window's, such as its
        // display connection, which would keep the window on the screen after it has ended.
        int kept[3] = {report[1], watching ? watch[1] : -1, errorOutput};
        std::sort(std::begin(kept), std::end(kept));
        closeAllBut(kept);
        // The grandchild runs the program; the child ends at once, or after the watch, so
        // nothing here waits for the program.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            runProgram(program.constData(), argv.data(), silent, errorOutput, report[1]);
        }
        if (grandchild < 0) {
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(0);
        }
        ::close(report[1]);
        if (watching) {
            watchProgram(grandchild, errorOutput, watchMilliseconds, watch[1]);
        }
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (errorOutput >= 0) {
        ::close(errorOutput);
    }
    if (watching) {
        ::close(watch[1]);
    }
    if (child < 0) {
        ::close(report[0]);
        if (watching) {
            ::close(watch[0]);
        }
        return {QString::fromLocal8Bit(std::strerror(forkError))};
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    const QString failed =
        got == sizeof error ? QString::fromLocal8Bit(std::strerror(error)) : QString();
    if (!watching || !failed.isEmpty()) {
        if (watching) {
            ::close(watch[0]);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return {failed};
    }
    return {{}, watch[0], child};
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
    int status = 0;
    while (::waitpid(spawned.watcher, &status, 0) < 0 && errno == EINTR) {
    }
    EarlyEnd end;
    if (told.size() >= qsizetype(sizeof end.waitStatus)) {
        end.failed = true;
        std::memcpy(&end.waitStatus, told.constData(), sizeof end.waitStatus);
        end.errorOutput = told.mid(sizeof end.waitStatus);
    }
    return end;
}

}  // namespace quillfen
