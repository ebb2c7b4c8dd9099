// The file a pull writes: FILE checked before the copy, and written so that it is replaced
// whole or not at all.
#pragma once

#include <string>

#include "basictypes.h"
#include "card.h"
#include "copyresult.h"
#include "stagedfile.h"

namespace quillfen {

// The FILE of a pull, checked before anything is written: not the card, not a directory or
// another file that is not a regular one, not a dangling link or a loop of links. A link to
// a regular file stands for that file.
struct PullTarget {
    std::string path;     // as given, for messages
    std::string dirPath;  // the directory the file is written into
    UniqueFd dir;         // the same, open
    std::string name;     // in dir
};

Parsed<PullTarget> checkPullTarget(const std::string& path, const Card& card);

// Replaces the target atomically, or creates it: on any failure or interruption it keeps its
// old content and mode (or stays absent), and no temporary file remains. A new file gets the
// mode that the umask leaves of 0666, as any program's new file.
class PullOutput {
public:
    explicit PullOutput(const PullTarget& target);

    // Returns an error message, or an empty string.
    std::string create();
    int fd() const { return file_.fd(); }
    CopyResult write(const unsigned char* data, std::size_t count, std::uint64_t offset) {
        return file_.write(data, count, offset, unchangedText());
    }
    CopyResult commit();
    std::string unchangedText() const {
        return existed_ ? target_.path + " was left as it was" : target_.path + " was not created";
    }

private:
    std::string giveName();
    // An unnamed file: linked as FILE where that name is free, else linked under a hidden
    // name and renamed over FILE, since linkat() cannot replace.
    std::string linkUnnamed();

    const PullTarget& target_;
    StagedFile file_;
    bool existed_ = false;
};

}  // namespace quillfen
