// The whole card (or a range of its volumes) as a folder of disk files with a manifest, kept
// current by running it again: only what changed is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "card.h"
#include "copyresult.h"

namespace quillfen {

// volumesDone of volumesTotal, and the bytes of the card looked at so far of bytesTotal.
struct SetProgress {
    std::uint64_t volumesDone = 0;
    std::uint64_t volumesTotal = 0;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
};
using SetProgressFn = std::function<void(const SetProgress&)>;

struct ExportSummary {
    std::uint64_t written = 0;    // files written, new or again
    std::uint64_t renamed = 0;    // files of disks that moved to another volume
    std::uint64_t unchanged = 0;  // files left as they were
    std::uint64_t gone = 0;       // volumes emptied since the last export
    std::uint64_t moved = 0;      // files moved into removed/
    std::uint64_t resumed = 0;    // volumes a run that was interrupted had done
    std::uint64_t empty = 0;      // empty volumes, skipped
};

// Checks the folder as an export needs it: there, a directory. The result's exit code is
// kExitUsage when it is not.
CopyResult checkSetFolder(const std::string& dirPath);

// Exports the volumes of the range into dirPath (see README.md, "The whole card"). Each file is
// written as a pull writes its file; the journal records each one done, so that a run that is
// interrupted goes on where it stopped; the manifest is written last.
CopyResult exportCard(const Card& card, const VolumeRange& range, const std::string& dirPath,
                      const SetProgressFn& progress, ExportSummary& summary);

}  // namespace quillfen
