// Copying one volume of the card into a disk file and back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "card.h"
#include "replacedvolumes.h"

namespace quillfen {

// Bytes moved per system call: large enough to keep a card reader and a disk streaming.
inline constexpr std::size_t kCopyChunkBytes = std::size_t{4} * 1024 * 1024;

// Set in the environment, makes the output file a named temporary even where O_TMPFILE
// works, so tests can reach the path that file systems without O_TMPFILE take.
inline constexpr const char* kNoTmpfileVariable = "QUILLFEN_TEST_NO_TMPFILE";

enum class CopyPhase { Copy, Verify };

// Called after every chunk; done counts the bytes of the current phase.
using ProgressFn = std::function<void(CopyPhase phase, std::uint64_t done, std::uint64_t total)>;

struct CopyResult {
    int exitCode = kExitOk;
    std::string message;  // the error, when exitCode is not kExitOk

    bool ok() const { return exitCode == kExitOk; }
};

// Holds the card's advisory locks (flock) for the rest of the run: shared to read, exclusive
// to write, so that two copies of one card never mix their data, whatever names they reach it
// by. An image card is locked by its own inode; a block device by its node under /dev; a loop
// device also by the file behind it. First of all, an image or a loop device's file is locked
// by the data lock of its device and inode (datalock.h), which a copy through either computes
// alike, whether or not the loop device's file can be opened; a copy never runs unlocked.
// While another copy holds one, calls onWaiting once and waits. A block device to be written
// is then opened exclusively.
CopyResult lockCard(Card& card, CardAccess access, const std::function<void()>& onWaiting);

// The FILE of a pull, checked before anything is written: not the card, not a directory or
// another file that is not a regular one, not a dangling link or a loop of links. A link to
// a regular file stands for that file.
struct PullTarget {
    std::string path;     // as given, for messages
    std::string dirPath;  // the directory the file is written into
    UniqueFd dir;         // the same, open
    std::string name;     // in dir
    // A kept volume: new, readable by its user alone, and never put in place of a file that
    // has the name already.
    bool keptVolume = false;
};

Parsed<PullTarget> checkPullTarget(const std::string& path, const Card& card);

// Copies the volume into the target. The file is replaced atomically: on any failure or
// interruption it keeps its old content (or stays absent) and no temporary file remains.
CopyResult pullVolume(const Card& card, std::uint64_t volume, const PullTarget& target,
                      const ProgressFn& progress);

// The disk file of a push, open from before the card is opened to the end of the copy.
struct SourceFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    struct stat opened {};  // as it was when opened, to notice a change during the copy
};

// Refuses a file that is missing or empty before anything else happens, the card included.
Parsed<SourceFile> openSourceFile(const std::string& path);

// Once the card is open: refuses a file that is the card itself, not a regular file or larger
// than a volume. Returns the message, or an empty string.
std::string checkSourceFile(const SourceFile& source, const std::string& path, const Card& card);

// Where the volume that a push replaces was kept: path, or nothing kept as it was empty.
struct KeptVolume {
    std::string path;
    bool wasEmpty = false;
    // Kept files that had to stay take more than the limits: the one the push reads, or files
    // newer than the one just kept.
    KeptPastLimits pastLimits;
};

// Copies the volume as it is into a new file of the directory dirPath, named after the volume,
// the time and the disk's name, readable by the user alone: written under no name, flushed,
// given its name and the directory flushed, so that it is complete and on disk before it
// returns, or absent. A volume whose bytes are all one fill value (0x00, 0xE5 or 0xFF) is not
// kept. Then removes the oldest kept files beyond the limits (replacedvolumes.h), never the
// file the push reads, reading.
CopyResult keepVolume(const Card& card, std::uint64_t volume, const std::string& dirPath,
                      std::optional<FileId> reading, KeptVolume& kept);

// Writes the file into the volume, zero-filling the rest of it, flushes the card and reads
// the volume back: the result is ok only when the card holds exactly those bytes. A failure
// or an interruption part-way says up to which byte the volume was written.
CopyResult pushVolume(const Card& card, std::uint64_t volume, const SourceFile& source,
                      const std::string& path, const ProgressFn& progress);

}  // namespace quillfen
