// SHA-256 through libgcrypt, loaded only by the commands that hash (the whole card's export and
// import), as libsystemd is: a plain pull or push loads nothing but the C and C++ runtimes.
// libgcrypt uses the CPU's SHA instructions where it has them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quillfen {

struct Libgcrypt;

class Sha256 {
public:
    // Nothing to hash with when the library cannot be loaded: then valid() is false and
    // error() says why.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool valid() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    void add(const void* data, std::size_t count);
    // The digest of everything added, as 64 lowercase hex digits; starts again empty.
    std::string finish();

private:
    const Libgcrypt* library_ = nullptr;
    void* handle_ = nullptr;
    std::string error_;
};

// Whether the text is a digest as finish() writes it.
bool isSha256Text(const std::string& text);

}  // namespace quillfen
