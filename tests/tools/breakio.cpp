// Preloaded into volpull.exe and volpush.exe by the tool tests (LD_PRELOAD), never part of
// the tools: breaks the I/O of the card at a chosen point, for faults that a real file or
// disk does not give at will. It acts only on descriptors of the file BREAKIO_CARD names:
//   BREAKIO_FLIP_AT=N        after the card was flushed, reads return byte N of the card
//                            inverted, as a faulty reader would
//   BREAKIO_FSYNC_EIO=1      flushing the card fails with EIO
//   BREAKIO_SIGNAL=N         after the first read or write of the card, the tool gets signal N
//   BREAKIO_TRUNCATE=P:SIZE  after the first read or write of the card, file P is cut to SIZE
//   BREAKIO_FAULT=1          after the first read or write of the card, the tool writes to a
//                            read-only page, as a crash would
//   BREAKIO_MODIFY=P:OFFSET  after the first read or write of the card, the byte at OFFSET of
//                            file P is inverted, as another program changing P would
//   BREAKIO_UNLINK=P         after the first read or write of the card, file P is deleted
//   BREAKIO_LOG=P            after the card was flushed, every read of it appends a line to
//                            file P: "read-back direct" when its descriptor has O_DIRECT, else
//                            "read-back cached"
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool isCard(int fd) {
    const char* card = std::getenv("BREAKIO_CARD");
    struct stat cardStat {};
    struct stat st {};
    return card != nullptr && ::stat(card, &cardStat) == 0 && ::fstat(fd, &st) == 0 &&
           st.st_dev == cardStat.st_dev && st.st_ino == cardStat.st_ino;
}

std::atomic<bool> g_flushed{false};
std::atomic<bool> g_touched{false};

// What happens once, after the card was first read or written.
void afterFirstCardIo() {
    if (g_touched.exchange(true)) {
        return;
    }
    if (const char* signalNumber = std::getenv("BREAKIO_SIGNAL"); signalNumber != nullptr) {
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
        const std::string setting = truncate;
        const std::size_t colon = setting.rfind(':');
        if (::truncate(setting.substr(0, colon).c_str(), std::atoll(setting.c_str() + colon + 1)) !=
            0) {
            std::perror("breakio: truncate");  // the test then misses the message it expects
        }
    }
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

ssize_t breakRead(int fd, void* buffer, ssize_t got, off_t offset) {
    if (got <= 0 || !isCard(fd)) {
        return got;
    }
    if (const char* log = std::getenv("BREAKIO_LOG"); log != nullptr && g_flushed) {
        const bool direct = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
        const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const char* line = direct ? "read-back direct\n" : "read-back cached\n";
        if (out < 0 || ::write(out, line, std::strlen(line)) < 0) {
            std::perror("breakio: log");
        }
        ::close(out);
    }
    const char* flipAt = std::getenv("BREAKIO_FLIP_AT");
    if (flipAt != nullptr && g_flushed) {
        const off_t at = std::atoll(flipAt);
        if (at >= offset && at < offset + got) {
            static_cast<unsigned char*>(buffer)[at - offset] ^= 0xFFU;
        }
    }
    afterFirstCardIo();
    return got;
}

ssize_t breakWrite(int fd, ssize_t written) {
    if (written > 0 && isCard(fd)) {
        afterFirstCardIo();
    }
    return written;
}

using ReadFn = ssize_t (*)(int, void*, size_t, off_t);
using WriteFn = ssize_t (*)(int, const void*, size_t, off_t);

}  // namespace

extern "C" {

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

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    if (isCard(fd)) {
        if (std::getenv("BREAKIO_FSYNC_EIO") != nullptr) {
            errno = EIO;
            return -1;
        }
        g_flushed = true;
    }
    return real(fd);
}

}  // extern "C"
