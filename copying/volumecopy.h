// Copying one volume of the card into a disk file and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "card.h"
#include "copyresult.h"
#include "pulloutput.h"
#include "replacedvolumes.h"
#include "sourcefile.h"

namespace quillfen {

// Copies the volume into the target. The file is replaced atomically: on any failure or
// interruption it keeps its old content (or stays absent) and no temporary file remains.
CopyResult pullVolume(const Card& card, std::uint64_t volume, const PullTarget& target,
                      const ProgressFn& progress);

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
