#include "stopsignals.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace quillfen {
namespace {

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_leaseBroken = 0;

// Only touched with the signals blocked, or by the handler.
char g_tempPath[PATH_MAX];
volatile sig_atomic_t g_tempPathSet = 0;

// Signals whose default is to end the process, other than the faults below; SIGHUP among
// them, since closing the terminal window the copy runs in must not leave a temporary.
std::vector<int> stopSignals() {
    std::vector<int> signals{SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                             SIGALRM, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT,
                             SIGXCPU, SIGTRAP,   SIGSYS,  SIGABRT};
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        signals.push_back(signalNumber);
    }
    return signals;
}

// Raised by the kernel when an instruction fails; sent by a person, they stop a copy too.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// What each fault signal did before, to hand a real fault back to it.
struct sigaction g_previous[NSIG];

bool isFault(int signalNumber) {
    for (const int fault : kFaultSignals) {
        if (fault == signalNumber) {
            return true;
        }
    }
    return false;
}

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : stopSignals()) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

sigset_t handledSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : stopSignals()) {
        sigaddset(&set, signalNumber);
    }
    for (const int signalNumber : kFaultSignals) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

extern "C" void onSignal(int signalNumber, siginfo_t* info, void* /*context*/) {
    // Only the kernel sends a positive si_code: a process that sends SIGIO stops the copy.
    if (signalNumber == kLeaseBreakSignal && info != nullptr && info->si_code == POLL_MSG) {
        g_leaseBroken = 1;
        return;
    }
    const int savedErrno = errno;
    if (g_tempPathSet != 0) {
        ::unlink(g_tempPath);
        g_tempPathSet = 0;
    }
    if (isFault(signalNumber) && info != nullptr && info->si_code > 0) {
        // A real fault: returning runs the failing instruction again, under what handled it
        // before (the default, which ends the tool, or a sanitizer's report).
        ::sigaction(signalNumber, &g_previous[signalNumber], nullptr);
    } else {
        g_signal = signalNumber;
    }
    errno = savedErrno;
}

// Whoever started the tool ignoring a signal (nohup, a script) wants it to run on.
bool ignoredAtStart(int signalNumber, struct sigaction* old) {
    return ::sigaction(signalNumber, nullptr, old) != 0 || old->sa_handler == SIG_IGN;
}

struct sigaction handlerAction() {
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_mask = handledSignalSet();
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    return action;
}

bool hasHandler(int signalNumber) {
    struct sigaction current {};
    return ::sigaction(signalNumber, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onSignal;
}

// The signal mask before holdStopSignals(), which releaseStopSignals() puts back.
sigset_t g_maskAtStart;
bool g_held = false;

void ignoreWriteSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void installInterruptHandlers() {
    const struct sigaction action = handlerAction();
    for (const int signalNumber : stopSignals()) {
        struct sigaction old {};
        if (!ignoredAtStart(signalNumber, &old)) {
            ::sigaction(signalNumber, &action, nullptr);
        }
    }
    for (const int signalNumber : kFaultSignals) {
        if (!ignoredAtStart(signalNumber, &g_previous[signalNumber])) {
            ::sigaction(signalNumber, &action, nullptr);
        }
    }
    ignoreWriteSignals();
}

void holdStopSignals() {
    ignoreWriteSignals();
    const sigset_t stop = stopSignalSet();
    g_held = ::sigprocmask(SIG_BLOCK, &stop, &g_maskAtStart) == 0;
}

void releaseStopSignals() {
    if (g_held) {
        g_held = false;
        ::sigprocmask(SIG_SETMASK, &g_maskAtStart, nullptr);
    }
}

StopSignalsAsAtStart::StopSignalsAsAtStart() {
    for (const int signalNumber : stopSignals()) {
        if (hasHandler(signalNumber)) {
            ::signal(signalNumber, SIG_DFL);
            reset_.push_back(signalNumber);
        }
    }
}

StopSignalsAsAtStart::~StopSignalsAsAtStart() {
    const struct sigaction action = handlerAction();
    for (const int signalNumber : reset_) {
        ::sigaction(signalNumber, &action, nullptr);
    }
}

int interruptSignal() {
    return g_signal;
}

bool leaseBreakHandled() {
    return hasHandler(kLeaseBreakSignal);
}

bool leaseBroken() {
    return g_leaseBroken != 0;
}

void forgetLeaseBreak() {
    g_leaseBroken = 0;
}

SignalBlock::SignalBlock(Held held) {
    const sigset_t set = held == Held::StopSignals ? stopSignalSet() : handledSignalSet();
    ::sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() {
    ::sigprocmask(SIG_SETMASK, &old_, nullptr);
}

bool keepTemporaryForHandler(const std::string& path) {
    if (path.size() >= sizeof g_tempPath) {
        return false;
    }
    std::memcpy(g_tempPath, path.c_str(), path.size() + 1);
    g_tempPathSet = 1;
    return true;
}

bool temporaryKeptForHandler() {
    return g_tempPathSet != 0;
}

void forgetTemporaryForHandler() {
    g_tempPathSet = 0;
}

}  // namespace quillfen
