#pragma once

#include <string>

namespace quillfen::bench {

// A fresh directory for a benchmark's files, removed with everything in it when destroyed.
// It is made in the parent given, else QUILLFEN_BENCH_DIR, else TMPDIR, else /tmp.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& name, const std::string& parent = {});
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    // Disk figures mean nothing on a file system held in memory.
    bool inMemory() const;

private:
    std::string path_;
};

}  // namespace quillfen::bench
