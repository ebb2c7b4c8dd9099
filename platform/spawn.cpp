#include "spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace quillfen {

namespace {

// Between fork and exec only async-signal-safe calls: the window has other threads.
[[noreturn]] void runProgram(const char* program, char* const* argv, bool silent, int reportFd) {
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
    ::execv(program, argv);
    const int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

QString spawnDetached(const QByteArray& program, const QList<QByteArray>& arguments, bool silent) {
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
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // The grandchild runs the program; the child ends at once, so nothing waits for it.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            runProgram(program.constData(), argv.data(), silent, report[1]);
        }
        if (grandchild < 0) {
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return QString::fromLocal8Bit(std::strerror(forkError));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == sizeof error) {
        return QString::fromLocal8Bit(std::strerror(error));
    }
    return {};
}

}  // namespace quillfen
