/*
 * Wraps system calls that need retries or care into small functions, with text and number helpers
 * beside them. Reads and writes loop until their count is met and restart on EINTR. readSmallFile
 * and replaceFile hold their descriptors in UniqueFd and report errno through status structs
 * rather than by throwing. trimmed and fields return views into their argument, so the argument
 * must outlive the result.
 */
#include "helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "basictypes.h"
#include "stopsignals.h"

namespace quillfen {

// A return below count means the end of the file came first, and an offset at or past the end
// gives 0; EINTR restarts the same chunk without losing what was read.
ssize_t preadFull(int fd, unsigned char* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Unlike preadFull, the count written so far is returned even on an error, so a caller compares it
// with count and reads errno only when it falls short.
std::size_t pwriteFull(int fd, const unsigned char* buffer, std::size_t count,
                       std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pwrite(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        if (n == 0) {
            // A pwrite that returns 0 sets no errno, so EIO is put there for the caller to report.
            errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

AlignedBuffer::AlignedBuffer(std::size_t size) : size_(size) {
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, size) != 0) {
        throw std::bad_alloc();
    }
    data_ = static_cast<unsigned char*>(memory);
}

AlignedBuffer::~AlignedBuffer() {
    std::free(data_);
}

std::string errorText(int errnoValue) {
    return std::strerror(errnoValue);
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // Example: "  ab \n" gives first 2 and last non-blank 3, so the length is 3 - 2 + 1 = 2 and
    // the view is "ab".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string joinedWithAnd(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            // For {a, b, c}, i = 1 adds ", " and i = 2 adds " and "; an empty vector gives an
            // empty string.
            text += i + 1 == items.size() ? " and " : ", ";
        }
        text += items[i];
    }
    return text;
}

std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural) {
    std::string text = std::to_string(count);
    text += ' ';
    text += count == 1 ? singular : plural;
    return text;
}

bool isDecimalDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    // from_chars alone would take a leading '-' of "-0" and stop at the first non-digit.
    if (!isDecimalDigits(text)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value above 2^64 - 1, such as 18446744073709551616, makes from_chars report
    // result_out_of_range, so nullopt comes back instead of a wrapped number.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> readLine(std::FILE* in) {
    std::string line;
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        line += static_cast<char>(c);
    }
    // Only an input that ends with nothing read is nullopt: an empty line gives "", and a last
    // line without a line feed is still returned.
    if (c == EOF && line.empty()) {
        return std::nullopt;
    }
    return line;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    constexpr std::string_view kBlanks = " \t";
    for (std::size_t start = line.find_first_not_of(kBlanks); start != std::string_view::npos;
         start = line.find_first_not_of(kBlanks, start)) {
        const std::size_t end = line.find_first_of(kBlanks, start);
        result.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end;
    }
    return result;
}

int openWithoutBlocking(const char* path, int flags) {
    // 2000 microseconds, so the open is tried again every 2 ms until the lease is let go.
    constexpr useconds_t kPause = 2000;
    for (;;) {
        const int fd = ::open(path, flags | O_NONBLOCK);
        if (fd >= 0 || errno != EWOULDBLOCK) {
            return fd;
        }
        if (interruptSignal() != 0) {
            errno = EINTR;
            return -1;
        }
        ::usleep(kPause);
    }
}

SmallFile readSmallFile(const std::string& path, std::size_t maxBytes) {
    SmallFile file;
    const auto failed = [&file](int error) {
        file.status = SmallFile::Status::Failed;
        file.error = error;
        file.text.clear();
        return file;
    };
    // O_NONBLOCK: a FIFO put in the file's place must not hang the tool.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            file.status = SmallFile::Status::Missing;
            return file;
        }
        return failed(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        file.status = SmallFile::Status::NotRegular;
        return file;
    }
    file.mode = st.st_mode & 07777;
    char buffer[4096];
    for (;;) {
        // Checked before each read: st_size turns away a large regular file at once, and the
        // text's own length catches files such as those under /proc, whose reported size says
        // nothing of their content.
        if (file.text.size() > maxBytes || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
            file.status = SmallFile::Status::TooLarge;
            file.text.clear();
            return file;
        }
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failed(errno);
        }
        if (n == 0) {
            file.status = SmallFile::Status::Read;
            return file;
        }
        file.text.append(buffer, static_cast<std::size_t>(n));
    }
}

ReplacedFile replaceFile(const std::string& dir, const std::string& name, std::string_view text,
                         mode_t mode) {
    // mkostemp fills in the XXXXXX inside temporary's own buffer, so temporary names the real file
    // afterwards for rename and unlink.
    std::string temporary = dir + "/." + name + ".XXXXXX";
    const UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) {
        return {errno, false};
    }
    const auto failed = [&temporary] {
        const int error = errno;
        ::unlink(temporary.c_str());
        return ReplacedFile{error, false};
    };
    while (!text.empty()) {
        const ssize_t n = ::write(out.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return failed();
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // fchmod sets the wanted mode because mkostemp creates the file for its owner only; fsync
    // comes before rename, so the name never points at unflushed data.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0 ||
        ::rename(temporary.c_str(), (dir + "/" + name).c_str()) != 0) {
        return failed();
    }
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid() || ::fsync(dirFd.get()) != 0) {
        // The rename has already happened, so renamed is true and the new text is in place; only
        // the directory entry may not yet be durable.
        return {errno, true};
    }
    return {};
}

std::string resolvedPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

ProgramEnd runProgram(const std::vector<std::string>& command) {
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    // Flushing every stdio stream before fork puts this process's pending output ahead of the
    // child's.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return ProgramEnd{-1, 0, errno};
    }
    // In the child, _exit rather than exit is used after a failed execv, so the parent's atexit
    // handlers do not run and the copied stdio buffers are not flushed a second time.
    if (child == 0) {
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return ProgramEnd{-1, 0, errno};
        }
    }
    if (WIFEXITED(status)) {
        return ProgramEnd{WEXITSTATUS(status), 0, 0};
    }
    return ProgramEnd{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0, 0};
}

mode_t currentUmask() {
    // umask cannot be read without setting it, so the old value is put back at once; between the
    // two calls the mask is 0.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace quillfen
