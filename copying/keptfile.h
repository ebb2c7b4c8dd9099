// The file that keeps a volume before a push replaces it.
#pragma once

#include <cstdint>
#include <string>

#include "copyresult.h"
#include "stagedfile.h"

namespace quillfen {

// A new file, readable and writable by its user alone from the start, that never takes the
// place of a file that has its name already: then nothing is kept, and the push does not go on.
class KeptFile {
public:
    // dir is the directory dirPath, open.
    KeptFile(int dir, const std::string& dirPath, const std::string& name);

    // Returns an error message, or an empty string.
    std::string create();
    CopyResult write(const unsigned char* data, std::size_t count, std::uint64_t offset) {
        return file_.write(data, count, offset, notCreated());
    }
    CopyResult commit();
    const std::string& path() const { return file_.path(); }
    std::string notCreated() const { return file_.path() + " was not created"; }

private:
    // A link, unlike a rename, never takes the place of a file of that name.
    std::string link();

    StagedFile file_;
};

}  // namespace quillfen
