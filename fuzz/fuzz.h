// What the fuzz targets share: a broken property stops the run, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                            \
    do {                                                                 \
        if (!(condition)) {                                              \
            ::quillfen::fuzz::fail(#condition, __FILE_NAME__, __LINE__); \
        }                                                                \
    } while (false)

namespace quillfen::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace quillfen::fuzz
