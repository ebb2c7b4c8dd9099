/*
 * Makes a fresh, uniquely named directory for a benchmark under a chosen parent, removes its whole
 * tree when destroyed, and tells whether it sits on a file system held in memory.
 */
#include "scratch.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace quillfen::bench {
namespace {

std::string parentDirectory() {
    // Variables are tried in this order, and one that is set but empty counts as unset.
    for (const char* variable : {"QUILLFEN_BENCH_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "/tmp";
}

}  // namespace

ScratchDirectory::ScratchDirectory(const std::string& name, const std::string& parent) {
    std::string pattern =
        (parent.empty() ? parentDirectory() : parent) + "/quillfen-bench-" + name + ".XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // rather than the string's own buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory like " + pattern);
    }
    path_ = buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
    // Errors are swallowed so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool ScratchDirectory::inMemory() const {
    struct statfs info {};
    // If statfs fails, the directory is reported as not in memory.
    if (::statfs(path_.c_str(), &info) != 0) {
        return false;
    }
    return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

}  // namespace quillfen::bench
