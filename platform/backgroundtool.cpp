#include "backgroundtool.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace quillfen {

namespace {

// A tool told to end finishes the read it is in; one that has not ended by then is stuck.
constexpr int kGiveUpMilliseconds = 3000;

// Between fork and exec only async-signal-safe calls: the window has other threads.
[[noreturn]] void runInChild(pid_t parent, int directory, const char* name, char* const* argv,
                             int output) {
    // A session of its own has no controlling terminal: nothing can ask on one.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        ::_exit(127);  // the window ended before the signal was set
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored by whoever started the window (a script's background job), they would stay
    // ignored by the tool, which could then not be ended.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
        ::sigaction(signalNumber, &byDefault, nullptr);
    }
    // Moved above the standard descriptors first, whichever numbers they had.
    const int held = ::fcntl(directory, F_DUPFD, 10);
    const int written = ::fcntl(output, F_DUPFD, 10);
    if (held < 0 || written < 0) {
        ::_exit(127);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    ::dup2(written, STDOUT_FILENO);
    // Left open across the exec: the interpreter of a script opens it as /dev/fd/3/NAME.
    ::dup2(held, 3);
    ::close_range(4, ~0U, 0);
    ::execveat(3, name, argv, environ, 0);
    ::_exit(127);
}

// Debian 12's <sys/pidfd.h> declares these without C linkage, so C++ cannot link them.
int openPidfd(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

void sendThroughPidfd(int pidfd, int signalNumber) {
    ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0);
}

void closeIfOpen(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

struct BackgroundTool::Child {
    pid_t pid = -1;
    int pidfd = -1;
    int output = -1;
    QByteArray written;
    Done done;
    bool ending = false;
    std::unique_ptr<QSocketNotifier> exited;
    std::unique_ptr<QSocketNotifier> readable;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // Notifiers may be on the stack of their own signal: deleted once it has returned.
        for (std::unique_ptr<QSocketNotifier>* notifier : {&exited, &readable}) {
            if (*notifier) {
                (*notifier)->setEnabled(false);
                notifier->release()->deleteLater();
            }
        }
        closeIfOpen(pidfd);
        closeIfOpen(output);
    }

    // Reads what is there to read now, never waiting.
    void readOutput() {
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(output, buffer, sizeof buffer);
            if (got > 0) {
                written.append(buffer, got);
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0 || errno != EAGAIN) {
                readable->setEnabled(false);  // the end, or nothing more to be had
            }
            return;
        }
    }

    void signal(int signalNumber) const { sendThroughPidfd(pidfd, signalNumber); }
};

BackgroundTool::BackgroundTool() : givingUp_(std::make_unique<QTimer>()) {
    givingUp_->setSingleShot(true);
    givingUp_->setInterval(kGiveUpMilliseconds);
    QObject::connect(givingUp_.get(), &QTimer::timeout, [this] { callEnded(); });
}

BackgroundTool::~BackgroundTool() {
    endNow();
}

void BackgroundTool::run(int directory, const QByteArray& name, const QList<QByteArray>& arguments,
                         Done done) {
    Request request{directory, name, arguments, std::move(done)};
    if (!child_) {
        start(std::move(request));
        return;
    }
    if (!child_->ending) {
        child_->ending = true;
        child_->signal(SIGTERM);
    }
    pending_ = std::move(request);
}

void BackgroundTool::end(std::function<void()> ended) {
    pending_.reset();
    if (!child_) {
        if (ended) {
            ended();
        }
        return;
    }
    if (ended) {
        ended_.push_back(std::move(ended));
    }
    if (!child_->ending) {
        child_->ending = true;
        child_->signal(SIGTERM);
    }
    if (!givingUp_->isActive()) {
        givingUp_->start();
    }
}

void BackgroundTool::endNow() {
    pending_.reset();
    if (child_ && !child_->ending) {
        child_->ending = true;
        child_->signal(SIGTERM);
    }
}

pid_t BackgroundTool::runningProcess() const {
    return child_ ? child_->pid : -1;
}

void BackgroundTool::start(Request request) {
    std::vector<QByteArray> kept = {request.name};
    kept.insert(kept.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    argv.reserve(kept.size() + 1);
    for (QByteArray& argument : kept) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        request.done(std::nullopt);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        runInChild(parent, request.directory, request.name.constData(), argv.data(), output[1]);
    }
    ::close(output[1]);
    if (pid < 0) {
        ::close(output[0]);
        request.done(std::nullopt);
        return;
    }
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        // Without a pidfd it could not be ended or reaped without a wait: it goes at once.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(output[0]);
        request.done(std::nullopt);
        return;
    }
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);

    child_ = std::make_unique<Child>();
    Child& child = *child_;
    child.pid = pid;
    child.pidfd = pidfd;
    child.output = output[0];
    child.done = std::move(request.done);
    child.readable = std::make_unique<QSocketNotifier>(child.output, QSocketNotifier::Read);
    QObject::connect(child.readable.get(), &QSocketNotifier::activated, child.readable.get(),
                     [&child] { child.readOutput(); });
    // A pidfd reads as ready once the process has ended.
    child.exited = std::make_unique<QSocketNotifier>(pidfd, QSocketNotifier::Read);
    QObject::connect(child.exited.get(), &QSocketNotifier::activated, child.exited.get(),
                     [this] { reap(); });
}

void BackgroundTool::reap() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, id_t(child_->pidfd), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
        return;
    }
    // What it wrote last may still be in the pipe; a process it left behind could hold the
    // pipe open, so what is there now is all that is taken.
    if (child_->readable->isEnabled()) {
        child_->readOutput();
    }
    const std::unique_ptr<Child> child = std::move(child_);
    const Done done = child->ending ? Done() : std::move(child->done);
    const std::optional<QByteArray> output =
        info.si_code == CLD_EXITED ? std::optional<QByteArray>(child->written) : std::nullopt;
    callEnded();
    if (pending_) {
        Request next = std::move(*pending_);
        pending_.reset();
        start(std::move(next));
    }
    if (done) {
        done(output);
    }
}

void BackgroundTool::callEnded() {
    givingUp_->stop();
    const std::vector<std::function<void()>> ended = std::move(ended_);
    ended_.clear();
    for (const std::function<void()>& call : ended) {
        call();
    }
}

}  // namespace quillfen
