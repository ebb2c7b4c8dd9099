// The signals that stop a copy: none may end the tools without a word, or leave a temporary
// file behind.
#pragma once

#include <csignal>

#include <string>
#include <vector>

namespace quillfen {

// Makes every signal that would end the tool stop the copy cleanly instead, at the next
// chunk, reported with the exit status 128 + its number: HUP, INT, QUIT, TERM and the others
// whose default is to end the process (ALRM, USR1, the real-time signals...). PIPE and XFSZ
// are ignored, so that a write to a closed pipe or past the file size limit fails with EPIPE
// or EFBIG and is reported as the write error it is. A signal that was ignored when the tool
// started (nohup, a script) stays ignored. A fault that the kernel raises (SEGV, BUS, FPE,
// ILL) still ends the tool as before, once the temporary file is removed.
void installInterruptHandlers();

// The first thing in main: ignores PIPE and XFSZ as above, and holds back every stop signal
// until the run knows what it does, so that none ends a copy without a word however early it
// comes. Then a copy installs the handlers, and releaseStopSignals() lets the held signals
// through: to the handlers, or, for any other command, to what they did at the start.
void holdStopSignals();
void releaseStopSignals();

// While alive, the stop signals that have the handlers do what they did at the start: Ctrl-C
// at a question ends the tool at once. A signal that came before stays noted.
class StopSignalsAsAtStart {
public:
    StopSignalsAsAtStart();
    ~StopSignalsAsAtStart();
    StopSignalsAsAtStart(const StopSignalsAsAtStart&) = delete;
    StopSignalsAsAtStart& operator=(const StopSignalsAsAtStart&) = delete;

private:
    std::vector<int> reset_;
};

// The signal that asked to stop, or 0.
int interruptSignal();

// The signal a write lease's break is told by (fcntl F_SETSIG): SIGIO, which the kernel sends
// with si_code POLL_MSG for a break, and which stops the copy as any other when a process
// sends it. Only a lease break sets leaseBroken(); forgetLeaseBreak() clears it.
inline constexpr int kLeaseBreakSignal = SIGIO;
bool leaseBreakHandled();
bool leaseBroken();
void forgetLeaseBreak();

// Holds back signals while alive: every signal handled here, so that a handler never runs
// halfway through giving the output its final name; or the stop signals alone, so that a wait
// can look at interruptSignal() and then sleep without losing a signal that comes in between,
// letting them in with waitMask() in the same call that sleeps (ppoll).
class SignalBlock {
public:
    enum class Held { EveryHandled, StopSignals };

    explicit SignalBlock(Held held = Held::EveryHandled);
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

    // The mask from before the block.
    const sigset_t* waitMask() const { return &old_; }

private:
    sigset_t old_;
};

// The named temporary file of a pull, which the handler removes at once on any signal: it is
// all that a signal could leave behind. Set and forgotten with a SignalBlock alive. Returns
// false when the path is too long to keep.
bool keepTemporaryForHandler(const std::string& path);
// Whether the handler still has it to remove; it removes it only once.
bool temporaryKeptForHandler();
void forgetTemporaryForHandler();

}  // namespace quillfen
