// The types that every part of the tools speaks: the exit statuses, a parsed value or what is
// wrong with it, an owned file descriptor, and how the card is opened. They depend on nothing
// else of the tools, so that no part has to include the card to use them.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

namespace quillfen {

// Exit statuses shared by both tools; 128 + signal number means interrupted.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,
    kExitConfig = 3,
    kExitIo = 4,
    kExitVerify = 5,
};

// Either a value, or a message for the user that says what is wrong.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;

    static Parsed success(T v) { return Parsed{std::optional<T>(std::move(v)), {}}; }
    static Parsed failure(std::string message) { return Parsed{std::nullopt, std::move(message)}; }
    explicit operator bool() const { return value.has_value(); }
};

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pull reads the card; a push writes it, and then holds it exclusively.
enum class CardAccess { Read, ReadWrite };

}  // namespace quillfen
