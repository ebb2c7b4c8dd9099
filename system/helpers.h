// Small helpers that several parts of the tools need, each written once: texts, numbers,
// small files and the umask.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

// Reads until count bytes or the end of the file; -1 with errno on an error.
ssize_t preadFull(int fd, unsigned char* buffer, std::size_t count, std::uint64_t offset);

// Writes until count bytes; fewer, with errno set, on an error.
std::size_t pwriteFull(int fd, const unsigned char* buffer, std::size_t count,
                       std::uint64_t offset);

// open() with O_NONBLOCK, so that a FIFO put in a file's place cannot hang the tool. An image
// on which another copy holds a write lease refuses such an open with EWOULDBLOCK while the
// lease breaks; its holder lets it go after the write in flight, so the open is tried again
// until then, or until a stop signal comes (EINTR).
int openWithoutBlocking(const char* path, int flags);

// Page-aligned, as O_DIRECT needs.
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t size);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    unsigned char* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_;
};

// strerror() for errno values, as a string.
std::string errorText(int errnoValue);

// The text without blanks (spaces, tabs, carriage returns, line feeds) at either end.
std::string_view trimmed(std::string_view text);

// "a", "a and b", "a, b and c".
std::string joinedWithAnd(const std::vector<std::string>& items);

// The count with its noun, in the singular for one: "1 byte", "2 bytes".
std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural);

// Whether the text is decimal digits only, at least one: no sign, no blanks.
bool isDecimalDigits(std::string_view text);

// The number that the text of decimal digits only gives; nullopt for anything else, or when it
// does not fit.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

// A line typed as an answer, without its line feed; nullopt when the input ended before
// anything was typed.
std::optional<std::string> readLine(std::FILE* in);

// Calls fn with each line of text, without its line feed.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        fn(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// The fields of a line, separated by blanks.
std::vector<std::string_view> fields(std::string_view line);

// A small file read whole: a settings file, or one under /proc or /sys, whose size the file
// system does not tell, so it is read to its end.
struct SmallFile {
    enum class Status { Read, Missing, NotRegular, TooLarge, Failed };
    Status status = Status::Failed;
    std::string text;
    mode_t mode = 0;  // its permission bits, once read
    int error = 0;    // the errno of Failed

    bool read() const { return status == Status::Read; }
};

SmallFile readSmallFile(const std::string& path, std::size_t maxBytes);

// What replaceFile did: error is 0, or the errno of the step that failed; renamed says whether
// the new file already had its name when it failed (only the directory was not flushed).
struct ReplacedFile {
    int error = 0;
    bool renamed = false;
};

// Replaces dir/name with a file holding text and the given mode, in the order that makes it
// durable: a hidden temporary (.NAME.XXXXXX) written and flushed, renamed over name, then the
// directory flushed. Nobody ever sees the file half written, and the new name survives a power
// cut; on a failure before the rename the old file stays and the temporary goes.
ReplacedFile replaceFile(const std::string& dir, const std::string& name, std::string_view text,
                         mode_t mode);

// The path with every symbolic link resolved, or as given when that cannot be done.
std::string resolvedPath(const std::string& path);

// How a program that runProgram ran ended.
struct ProgramEnd {
    int exitStatus = -1;  // or -1 when it did not exit by itself
    int signal = 0;       // the signal that ended it, or 0
    int error = 0;        // the errno when it could not be started or waited for

    bool succeeded() const { return exitStatus == 0; }
};

// Runs a program by its absolute path with these arguments (the first is the path) and waits
// for it; a program that cannot be executed exits with 127.
ProgramEnd runProgram(const std::vector<std::string>& command);

// The process's umask, which only setting it can tell: set, and set back at once.
mode_t currentUmask();

}  // namespace quillfen
