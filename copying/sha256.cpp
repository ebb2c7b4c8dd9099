/*
 * Loads libgcrypt at run time with dlopen and gives Sha256 a table of its function pointers. The
 * table is filled once per process, when the first Sha256 is made, and shared by every later one;
 * a load failure is kept too and handed to each later Sha256 as its error. Each Sha256 owns one
 * SHA-256 handle from gcry_md_open, fed by add and read and reset by finish.
 */
#include "sha256.h"

#include <dlfcn.h>
#include <gcrypt.h>

namespace quillfen {

// One list drives both the pointer fields and the dlsym lookups, so the two cannot drift apart.
#define QUILLFEN_LIBGCRYPT_FUNCTIONS(X) \
    X(gcry_check_version)               \
    X(gcry_control)                     \
    X(gcry_md_open)                     \
    X(gcry_md_write)                    \
    X(gcry_md_read)                     \
    X(gcry_md_reset)                    \
    X(gcry_md_close)

struct Libgcrypt {
// A declarator cannot be put in parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QUILLFEN_LIBGCRYPT_POINTER(name) decltype(&::name) name = nullptr;
    // Each pointer takes its type from the function's declaration in gcrypt.h, so calls through it
    // are type-checked.
    QUILLFEN_LIBGCRYPT_FUNCTIONS(QUILLFEN_LIBGCRYPT_POINTER)
#undef QUILLFEN_LIBGCRYPT_POINTER
};

namespace {

constexpr const char* kLibrary = "libgcrypt.so.20";

struct Loaded {
    Libgcrypt functions;
    std::string error;  // empty once every function was found and the library started
};

Loaded load() {
    Loaded loaded;
    // Never unloaded: the pointers stay valid for the rest of the run.
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        loaded.error = error != nullptr ? error : std::string(kLibrary) + " cannot be loaded";
        return loaded;
    }
#define QUILLFEN_LIBGCRYPT_FIND(name)                                                         \
    if (loaded.error.empty()) {                                                               \
        loaded.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
        if (loaded.functions.name == nullptr) {                                               \
            loaded.error = std::string(kLibrary) + " has no " #name;                          \
        }                                                                                     \
    }
    // Once one name is missing the remaining lookups are skipped, so the error names the first
    // missing function.
    QUILLFEN_LIBGCRYPT_FUNCTIONS(QUILLFEN_LIBGCRYPT_FIND)
#undef QUILLFEN_LIBGCRYPT_FIND
    if (!loaded.error.empty()) {
        return loaded;
    }
    // The library must be started before any other call; hashing needs no secure memory.
    if (loaded.functions.gcry_check_version(nullptr) == nullptr) {
        loaded.error = std::string(kLibrary) + " could not be started";
        return loaded;
    }
    loaded.functions.gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    loaded.functions.gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return loaded;
}

const Libgcrypt* libgcrypt(std::string& why) {
    // A function-local static: load runs on the first call only, and its result, success or error,
    // serves every later call.
    static const Loaded loaded = load();
    if (!loaded.error.empty()) {
        why = loaded.error;
        return nullptr;
    }
    return &loaded.functions;
}

}  // namespace

Sha256::Sha256() {
    library_ = libgcrypt(error_);
    if (library_ == nullptr) {
        return;
    }
    gcry_md_hd_t handle = nullptr;
    // On failure handle_ stays null, so valid() is false; add and finish assume a valid object.
    if (library_->gcry_md_open(&handle, GCRY_MD_SHA256, 0) != 0) {
        error_ = std::string(kLibrary) + " cannot hash with SHA-256";
        return;
    }
    handle_ = handle;
}

Sha256::~Sha256() {
    if (handle_ != nullptr) {
        library_->gcry_md_close(static_cast<gcry_md_hd_t>(handle_));
    }
}

void Sha256::add(const void* data, std::size_t count) {
    library_->gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data, count);
}

std::string Sha256::finish() {
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned char* digest =
        library_->gcry_md_read(static_cast<gcry_md_hd_t>(handle_), GCRY_MD_SHA256);
    std::string text;
    // A SHA-256 digest is 32 bytes; each becomes two digits, high nibble first, so 0xA5 becomes
    // "a5".
    for (std::size_t i = 0; i < 32; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    // The reset lets the same handle start a new, empty hash.
    library_->gcry_md_reset(static_cast<gcry_md_hd_t>(handle_));
    return text;
}

bool isSha256Text(const std::string& text) {
    // Upper-case digits are accepted as well as lower-case.
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace quillfen
