#include "standardstreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillfen {

std::string openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is fd, since the ones below it are open by now. Not
        // close-on-exec: it stands for the stream in any program started from here too.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return std::string("cannot open /dev/null for a closed standard stream: ") +
                   std::strerror(errno);
        }
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            const int error = errno;
            ::close(opened);
            if (!moved) {
                return std::string("cannot open a closed standard stream: ") + std::strerror(error);
            }
        }
    }
    return {};
}

namespace {

int g_outputError = 0;
bool g_outputFailed = false;

}  // namespace

void flushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 && !g_outputFailed) {
        g_outputFailed = true;
        g_outputError = errno;
    }
}

std::optional<int> standardOutputError() {
    flushStandardOutput();
    if (!g_outputFailed && std::ferror(stdout) == 0) {
        return std::nullopt;
    }
    return g_outputError;
}

}  // namespace quillfen
