/*
 * Loads libsystemd.so.0 with dlopen on the first call of libsystemd() and fills a Libsystemd table
 * with one pointer for each function in QUILLFEN_LIBSYSTEMD_FUNCTIONS. The result, whether success
 * or the first failure, is kept in a function-local static. Later calls therefore never retry.
 */
#include "libsystemd.h"

#include <dlfcn.h>

namespace quillfen {
namespace {

constexpr const char* kLibrary = "libsystemd.so.0";

struct Loaded {
    Libsystemd functions;
    std::string error;  // empty once every function was found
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
// Each expansion looks up one symbol. Once one is missing, the remaining lookups are skipped, so
// the message names the first missing function.
#define QUILLFEN_LIBSYSTEMD_FIND(name)                                                        \
    if (loaded.error.empty()) {                                                               \
        loaded.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
        if (loaded.functions.name == nullptr) {                                               \
            loaded.error = std::string(kLibrary) + " has no " #name;                          \
        }                                                                                     \
    }
    QUILLFEN_LIBSYSTEMD_FUNCTIONS(QUILLFEN_LIBSYSTEMD_FIND)
#undef QUILLFEN_LIBSYSTEMD_FIND
    return loaded;
}

}  // namespace

const Libsystemd* libsystemd(std::string* why) {
    static const Loaded loaded = load();
    if (!loaded.error.empty()) {
        if (why != nullptr) {
            *why = loaded.error;
        }
        return nullptr;
    }
    return &loaded.functions;
}

}  // namespace quillfen
