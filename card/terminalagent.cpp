#include "terminalagent.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "basictypes.h"
#include "helpers.h"

namespace quillfen {

TerminalAgent::~TerminalAgent() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string TerminalAgent::start() {
    if (UniqueFd terminal(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)); !terminal.valid()) {
        return "no polkit agent answered, and there is no terminal to ask in";
    }
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) {
        return "cannot start pkttyagent: " + errorText(errno);
    }
    UniqueFd readEnd(notify[0]);
    UniqueFd writeEnd(notify[1]);
    const std::string process = std::to_string(::getpid());
    const std::string notifyFd = std::to_string(writeEnd.get());
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        return "cannot start pkttyagent: " + errorText(errno);
    }
    if (pid_ == 0) {
        // pkttyagent closes this descriptor once it is registered with polkit. No --fallback:
        // polkit uses a fallback agent only for a process in a session, so without one (no
        // logind, a container) nobody would be asked. It is started only after
        // NotAuthorizedCanObtain, so no other agent is there to be overridden.
        ::fcntl(notify[1], F_SETFD, 0);
        ::execlp("pkttyagent", "pkttyagent", "--process", process.c_str(), "--notify-fd",
                 notifyFd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    writeEnd.reset();
    for (char byte = 0;;) {
        const ssize_t n = ::read(readEnd.get(), &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
        pid_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
            return "no polkit agent answered, and pkttyagent (from the package polkitd) could "
                   "not be started";
        }
        return "no polkit agent answered, and pkttyagent could not register with polkit";
    }
    return {};
}

}  // namespace quillfen
