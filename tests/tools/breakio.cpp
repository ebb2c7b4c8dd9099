// Preloaded into volpull.exe and volpush.exe by the tool tests (LD_PRELOAD), never part of
// the tools: breaks the I/O of the card at a chosen point, for faults that a real file or
// disk does not give at will, and records the calls that make a copy durable and honest. It
// acts only on descriptors of the file BREAKIO_CARD names, and only in the tools (a program
// whose name ends in .exe), not in a shell or unshare that starts them:
//   BREAKIO_FLIP_AT=N        after the card was flushed, reads return byte N of the card
//                            inverted, as a faulty reader would
//   BREAKIO_FSYNC_EIO=1      flushing the card fails with EIO
//   BREAKIO_SIGNAL=N         after the first read or write of the card, the tool gets signal N
//   BREAKIO_TRUNCATE=P:SIZE  after the first read or write of the card, file P is cut to SIZE,
//                            by the tool itself: a write lease it holds on the card is let go
//                            first, as on a break, or the cut would wait for the tool
//   BREAKIO_FAULT=1          after the first read or write of the card, the tool writes to a
//                            read-only page, as a crash would
//   BREAKIO_MODIFY=P:OFFSET  after the first read or write of the card, the byte at OFFSET of
//                            file P is inverted, as another program changing P would
//   BREAKIO_UNLINK=P         after the first read or write of the card, file P is deleted
//   BREAKIO_RENAME=P:Q       after the first read or write of the card, file P is renamed to
//                            Q, as an editor saves Q
//   BREAKIO_AFTER_FLUSH=1    what the settings above do after the first read or write of the
//                            card waits for the first one after the card was flushed instead
//   BREAKIO_STOP_AT=NAME     the tool stops itself (SIGSTOP) as it first opens a file named
//                            NAME, so that a test can send it a signal at that point of main
//   BREAKIO_SIGNAL_AT_QUESTION=N  the tool gets signal N as it begins to wait after it sent
//                            udisks2 an OpenDevice call, the moment a Ctrl-C may come while
//                            the question for a password appears
//   BREAKIO_TAKE_NAME=PREFIX the first time the tool links a file to a name that begins with
//                            PREFIX, a file holding "taken" gets that name just before, as
//                            another program's would
//   BREAKIO_TRACE_OFFSETS=1  a traced read of the card tells where it read and how much:
//                            "read card OFFSET+LENGTH"
//   BREAKIO_TRACE=P          appends a line to file P for each of these calls, in the order
//                            they were made:
//       read card [direct]         a read of the card; "direct" when its descriptor has O_DIRECT
//       write WHAT                 a write to the card or to a regular file
//       fsync WHAT, fdatasync WHAT
//       rename FROM -> TO          rename, renameat, renameat2
//       link FROM -> TO            link, linkat; FROM "(unnamed)" for an O_TMPFILE's fd
//       fadvise card dontneed OFFSET+LENGTH
//       flock card busy            a lock of the card that another copy holds
//       read /proc/locks           a look at the locks (the first read of /proc/locks opened)
//       signal N                   BREAKIO_SIGNAL is sent now
//     WHAT is "card", "dir NAME" for a directory, "(unnamed)" for a file without a name (an
//     O_TMPFILE), or the file's name; names are the last part of the path.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using WriteCallFn = ssize_t (*)(int, const void*, size_t);

// What the interposed call set errno to, kept through the looks the recording takes.
class KeptErrno {
public:
    KeptErrno() : saved_(errno) {}
    ~KeptErrno() { errno = saved_; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

private:
    int saved_;
};

bool isCard(int fd) {
    const char* card = std::getenv("BREAKIO_CARD");
    struct stat cardStat {};
    struct stat st {};
    return card != nullptr && ::stat(card, &cardStat) == 0 && ::fstat(fd, &st) == 0 &&
           st.st_dev == cardStat.st_dev && st.st_ino == cardStat.st_ino;
}

bool inTool() {
    const std::string_view name = program_invocation_short_name;
    return name.ends_with(".exe");
}

// Each line with one write, so that nothing the tool writes itself comes between.
void trace(const std::string& line) {
    const char* path = std::getenv("BREAKIO_TRACE");
    if (path == nullptr || !inTool()) {
        return;
    }
    static const auto realWrite = next<WriteCallFn>("write");
    const KeptErrno kept;
    const int out = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string text = line + "\n";
    if (out < 0 || realWrite(out, text.data(), text.size()) < 0) {
        std::perror("breakio: trace");
    }
    ::close(out);
}

std::string lastPart(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// How the trace names what fd is; empty for what it does not record (pipes, terminals).
std::string describe(int fd) {
    if (isCard(fd)) {
        return "card";
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
        return {};
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 0) {
        return "(unnamed)";
    }
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    const std::string name = n < 0 ? std::string("?") : lastPart(std::string(target, n));
    return S_ISDIR(st.st_mode) ? "dir " + name : name;
}

std::string describePath(const char* path) {
    return std::string_view(path).starts_with("/proc/self/fd/") ? std::string("(unnamed)")
                                                                : lastPart(path);
}

std::atomic<bool> g_flushed{false};
std::atomic<bool> g_touched{false};

// What happens once, after the card was first read or written (and flushed, with
// BREAKIO_AFTER_FLUSH).
void afterFirstCardIo(int cardFd) {
    if (std::getenv("BREAKIO_AFTER_FLUSH") != nullptr && !g_flushed) {
        return;
    }
    if (g_touched.exchange(true)) {
        return;
    }
    if (const char* signalNumber = std::getenv("BREAKIO_SIGNAL"); signalNumber != nullptr) {
        trace(std::string("signal ") + signalNumber);
        ::kill(::getpid(), std::atoi(signalNumber));
    }
    if (const char* modify = std::getenv("BREAKIO_MODIFY"); modify != nullptr) {
        const std::string setting = modify;
        const std::size_t colon = setting.rfind(':');
        const int fd = ::open(setting.substr(0, colon).c_str(), O_RDWR | O_CLOEXEC);
        const off_t offset = std::atoll(setting.c_str() + colon + 1);
        unsigned char byte = 0;
        if (fd < 0 || ::lseek(fd, offset, SEEK_SET) != offset || ::read(fd, &byte, 1) != 1) {
            std::perror("breakio: modify");
        }
        byte ^= 0xFFU;
        if (::lseek(fd, offset, SEEK_SET) != offset || ::write(fd, &byte, 1) != 1) {
            std::perror("breakio: modify");
        }
        ::close(fd);
    }
    if (const char* rename = std::getenv("BREAKIO_RENAME"); rename != nullptr) {
        const std::string setting = rename;
        const std::size_t colon = setting.rfind(':');
        if (::rename(setting.substr(0, colon).c_str(), setting.substr(colon + 1).c_str()) != 0) {
            std::perror("breakio: rename");
        }
    }
    if (const char* unlink = std::getenv("BREAKIO_UNLINK"); unlink != nullptr) {
        if (::unlink(unlink) != 0) {
            std::perror("breakio: unlink");
        }
    }
    if (std::getenv("BREAKIO_FAULT") != nullptr) {
        // A page that may not be written: the kernel raises SIGSEGV, which no sanitizer's
        // check of the pointer would catch first.
        void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            *static_cast<volatile char*>(page) = 1;
        }
    }
    if (const char* truncate = std::getenv("BREAKIO_TRUNCATE"); truncate != nullptr) {
        if (::fcntl(cardFd, F_GETLEASE) == F_WRLCK) {
            ::fcntl(cardFd, F_SETLEASE, F_UNLCK);
        }
        const std::string setting = truncate;
        const std::size_t colon = setting.rfind(':');
        if (::truncate(setting.substr(0, colon).c_str(), std::atoll(setting.c_str() + colon + 1)) !=
            0) {
            std::perror("breakio: truncate");  // the test then misses the message it expects
        }
    }
}

ssize_t breakRead(int fd, void* buffer, ssize_t got, off_t offset) {
    const KeptErrno kept;
    if (got <= 0 || !isCard(fd)) {
        return got;
    }
    const bool direct = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
    std::string read = direct ? "read card direct" : "read card";
    if (std::getenv("BREAKIO_TRACE_OFFSETS") != nullptr) {
        // Piece by piece: GCC's -Wrestrict misfires at -O3 on the chain of temporaries.
        read += ' ';
        read += std::to_string(offset);
        read += '+';
        read += std::to_string(got);
    }
    trace(read);
    const char* flipAt = std::getenv("BREAKIO_FLIP_AT");
    if (flipAt != nullptr && g_flushed) {
        const off_t at = std::atoll(flipAt);
        if (at >= offset && at < offset + got) {
            static_cast<unsigned char*>(buffer)[at - offset] ^= 0xFFU;
        }
    }
    afterFirstCardIo(fd);
    return got;
}

ssize_t breakWrite(int fd, ssize_t written) {
    const KeptErrno kept;
    if (written <= 0) {
        return written;
    }
    if (const std::string what = describe(fd); !what.empty()) {
        trace("write " + what);
    }
    if (isCard(fd)) {
        afterFirstCardIo(fd);
    }
    return written;
}

bool isProcLocks(int fd) {
    struct stat locks {};
    struct stat st {};
    return ::stat("/proc/locks", &locks) == 0 && ::fstat(fd, &st) == 0 &&
           st.st_dev == locks.st_dev && st.st_ino == locks.st_ino;
}

// A look at the locks starts at their first byte, and may stop at the lock it looks for.
bool isFirstReadOfLocks(int fd) {
    const KeptErrno kept;
    return isProcLocks(fd) && ::lseek(fd, 0, SEEK_CUR) == 0;
}

ssize_t traceLocks(bool firstOfLocks, ssize_t got) {
    const KeptErrno kept;
    if (firstOfLocks && got >= 0) {
        trace("read /proc/locks");
    }
    return got;
}

using ReadFn = ssize_t (*)(int, void*, size_t, off_t);
using WriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using FadviseFn = int (*)(int, off_t, off_t, int);

int traceFadvise(int fd, off_t offset, off_t length, int advice, int result) {
    const KeptErrno kept;
    if (advice == POSIX_FADV_DONTNEED && isCard(fd)) {
        trace("fadvise card dontneed " + std::to_string(offset) + "+" + std::to_string(length));
    }
    return result;
}

int traceRename(const char* from, const char* to, int result) {
    if (result == 0) {
        trace("rename " + describePath(from) + " -> " + describePath(to));
    }
    return result;
}

std::atomic<bool> g_nameTaken{false};

void takeNameBeforeLink(int dir, const char* to) {
    const char* prefix = std::getenv("BREAKIO_TAKE_NAME");
    if (prefix == nullptr || !inTool() || !lastPart(to).starts_with(prefix) ||
        g_nameTaken.exchange(true)) {
        return;
    }
    static const auto realWrite = next<WriteCallFn>("write");
    const KeptErrno kept;
    const int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || realWrite(fd, "taken", 5) != 5) {
        std::perror("breakio: take name");
    }
    ::close(fd);
}

int traceLink(const char* from, const char* to, int result) {
    if (result == 0) {
        trace("link " + describePath(from) + " -> " + describePath(to));
    }
    return result;
}

std::atomic<bool> g_stopped{false};

void stopAtOpen(const char* path) {
    const char* name = std::getenv("BREAKIO_STOP_AT");
    if (name == nullptr || path == nullptr || !inTool() || lastPart(path) != name ||
        g_stopped.exchange(true)) {
        return;
    }
    const KeptErrno kept;
    ::raise(SIGSTOP);
}

std::atomic<bool> g_questionSent{false};

// Whether what the tool sends on a socket is the call that asks udisks2 for the card.
void noteQuestion(const iovec* parts, size_t count) {
    if (std::getenv("BREAKIO_SIGNAL_AT_QUESTION") == nullptr || !inTool()) {
        return;
    }
    constexpr std::string_view kQuestion = "OpenDevice";
    for (size_t i = 0; i < count; ++i) {
        const std::string_view part(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        if (part.find(kQuestion) != std::string_view::npos) {
            g_questionSent = true;
        }
    }
}

// The signal comes before the wait begins: a wait that looked for a signal only before it
// sleeps then sleeps on, with nobody to answer.
void signalAtQuestion() {
    if (!g_questionSent.exchange(false)) {
        return;
    }
    const KeptErrno kept;
    const int signalNumber = std::atoi(std::getenv("BREAKIO_SIGNAL_AT_QUESTION"));
    trace("signal " + std::to_string(signalNumber) + " at the question");
    ::kill(::getpid(), signalNumber);
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

// The mode argument is there only when the flags create a file.
mode_t modeOf(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next<OpenFn>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    stopAtOpen(path);
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static const auto real = next<OpenFn>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    stopAtOpen(path);
    return real(path, flags, mode);
}

// open() as _FORTIFY_SOURCE builds call it when the flags are not known where it is called.
int __open_2(const char* path, int flags) {
    static const auto real = next<int (*)(const char*, int)>("__open_2");
    stopAtOpen(path);
    return real(path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = next<OpenatFn>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    stopAtOpen(path);
    return real(dir, path, flags, mode);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = next<ReadFn>("pread");
    return breakRead(fd, buffer, real(fd, buffer, count, offset), offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static const auto real = next<ReadFn>("pread64");
    return breakRead(fd, buffer, real(fd, buffer, count, offset), offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = next<WriteFn>("pwrite");
    return breakWrite(fd, real(fd, buffer, count, offset));
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = next<WriteFn>("pwrite64");
    return breakWrite(fd, real(fd, buffer, count, offset));
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto real = next<WriteCallFn>("write");
    return breakWrite(fd, real(fd, buffer, count));
}

ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    const bool firstOfLocks = isFirstReadOfLocks(fd);
    return traceLocks(firstOfLocks, real(fd, buffer, count));
}

// read() into a buffer of a size known where it is called, as _FORTIFY_SOURCE builds call it.
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t bufferSize) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
    const bool firstOfLocks = isFirstReadOfLocks(fd);
    return traceLocks(firstOfLocks, real(fd, buffer, count, bufferSize));
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    if (isCard(fd)) {
        if (std::getenv("BREAKIO_FSYNC_EIO") != nullptr) {
            errno = EIO;
            return -1;
        }
        g_flushed = true;
    }
    const int result = real(fd);
    const KeptErrno kept;
    if (const std::string what = describe(fd); result == 0 && !what.empty()) {
        trace("fsync " + what);
    }
    return result;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    const KeptErrno kept;
    if (const std::string what = describe(fd); result == 0 && !what.empty()) {
        trace("fdatasync " + what);
    }
    return result;
}

int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
    static const auto real = next<FadviseFn>("posix_fadvise");
    return traceFadvise(fd, offset, length, advice, real(fd, offset, length, advice));
}

int posix_fadvise64(int fd, off_t offset, off_t length, int advice) {
    static const auto real = next<FadviseFn>("posix_fadvise64");
    return traceFadvise(fd, offset, length, advice, real(fd, offset, length, advice));
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return traceRename(from, to, real(from, to));
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return traceRename(from, to, real(fromDir, from, toDir, to));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static const auto real =
        next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return traceRename(from, to, real(fromDir, from, toDir, to, flags));
}

int link(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("link");
    takeNameBeforeLink(AT_FDCWD, to);
    return traceLink(from, to, real(from, to));
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    takeNameBeforeLink(toDir, to);
    return traceLink(from, to, real(fromDir, from, toDir, to, flags));
}

int flock(int fd, int operation) {
    static const auto real = next<int (*)(int, int)>("flock");
    const int result = real(fd, operation);
    const bool busy = result != 0 && errno == EWOULDBLOCK;
    const KeptErrno kept;
    if (busy && isCard(fd)) {
        trace("flock card busy");
    }
    return result;
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static const auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    noteQuestion(message->msg_iov, message->msg_iovlen);
    return real(fd, message, flags);
}

ssize_t writev(int fd, const iovec* parts, int count) {
    static const auto real = next<ssize_t (*)(int, const iovec*, int)>("writev");
    noteQuestion(parts, static_cast<size_t>(count));
    return real(fd, parts, count);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    static const auto real =
        next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    signalAtQuestion();
    return real(fds, count, timeout, mask);
}

int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask,
                size_t /*fdsSize*/) {
    return ppoll(fds, count, timeout, mask);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    signalAtQuestion();
    return real(fds, count, timeout);
}

int __poll_chk(pollfd* fds, nfds_t count, int timeout, size_t /*fdsSize*/) {
    return poll(fds, count, timeout);
}

}  // extern "C"
