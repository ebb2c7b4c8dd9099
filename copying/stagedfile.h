// A file that gets its name in a directory only once it is complete and on disk, so that no
// one ever sees it half written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "basictypes.h"
#include "copyresult.h"

namespace quillfen {

// Set in the environment, makes the output file a named temporary even where O_TMPFILE
// works, so tests can reach the path that file systems without O_TMPFILE take.
inline constexpr const char* kNoTmpfileVariable = "QUILLFEN_TEST_NO_TMPFILE";

// A hidden name beside name: ".NAME.middle.part", with NAME cut to leave room for the rest
// within the 255 bytes a name may have.
std::string hiddenTemporaryName(const std::string& name, const std::string& middle);

// Until it is named, an unnamed O_TMPFILE or, where the file system lacks that, a hidden named
// temporary (.NAME.XXXXXX.part) that the stop signals' handler removes. Whatever was not
// named is gone when this is.
class StagedFile {
public:
    // dir is the directory, open, and dirPath its path; name is the file's name there, path the
    // file as messages call it.
    StagedFile(int dir, std::string dirPath, std::string name, std::string path);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { discard(); }

    // An unnamed file is created with tmpfileMode, which the umask trims; a named temporary
    // with 0600. Returns an error message, or an empty string.
    std::string create(mode_t tmpfileMode);
    std::string setMode(mode_t mode);

    bool isUnnamed() const { return unnamed_; }
    int fd() const { return fd_.get(); }
    int dir() const { return dir_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    // The unnamed file as linkat() can reach it.
    std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }
    // The named temporary in dir(); empty for an unnamed file.
    const std::string& temporaryName() const { return temporaryName_; }
    // Once the named temporary is renamed, or removed after a link: nothing left to remove.
    void forgetTemporary();

    // whatIsLeft ends the message of a failure: what the failure left as it was.
    CopyResult write(const unsigned char* data, std::size_t count, std::uint64_t offset,
                     const std::string& whatIsLeft);
    // Flushes the file, names it by giveName() with every signal held back, and flushes the
    // directory. giveName returns an error message, or an empty string.
    CopyResult commit(const std::function<std::string()>& giveName, const std::string& whatIsLeft);

private:
    void discard();

    int dir_;
    std::string dirPath_;
    std::string name_;
    std::string path_;
    UniqueFd fd_;
    bool unnamed_ = false;
    std::string temporaryName_;
    bool committed_ = false;
};

}  // namespace quillfen
