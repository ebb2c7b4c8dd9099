// Puts a folder that an export wrote (or that an import kept) back on the card: every file
// checked against its SHA-256 before anything is written, only the volumes that differ written,
// each as a push writes one and verified, and what they held kept as a set of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card.h"
#include "cardexport.h"
#include "cardset.h"
#include "copyresult.h"
#include "sourcefile.h"

namespace quillfen {

// A volume the import writes: the file of the set, and what the card holds there now.
struct ImportStep {
    SetEntry entry;
    SourceFile source;
    std::string path;     // the file's, for messages
    std::string nowName;  // the disk's name on the card now; empty for none
    bool nowDisk = false;
    bool nowEmpty = false;
    std::string nowSha256;  // of the volume as the card holds it now
};

class CardImport {
public:
    CardImport(Card& card, const std::string& dirPath, const VolumeRange& range)
        : card_(card), dirPath_(dirPath), range_(range) {}

    // Reads the manifest and checks every file of the range against it; then reads the card's
    // volumes and finds those that differ. Nothing is written. kExitUsage for a bad folder or
    // manifest, kExitVerify for a file that differs from its SHA-256, kExitIo otherwise.
    CopyResult plan(const SetProgressFn& progress);
    const std::vector<ImportStep>& steps() const { return steps_; }

    // Makes the set that keeps what the steps replace, in stateDirectory; checks its room.
    CopyResult makeKeptSet(const std::string& stateDirectory);
    const std::string& keptSetPath() const { return keptPath_; }

    // Writes the steps in order. A stop signal ends the run after the volume being written,
    // which is whole and verified. done counts the volumes written.
    CopyResult write(const SetProgressFn& progress, std::size_t& done);

private:
    CopyResult checkFile(const SetEntry& entry, UniqueFd& dir, ImportStep& step);
    CopyResult keep(const ImportStep& step);

    Card& card_;
    const std::string& dirPath_;
    VolumeRange range_;
    std::vector<ImportStep> steps_;
    std::string keptPath_;
    UniqueFd keptDir_;
    SetEntries kept_;
};

// The sets that imports kept in the directory: one line each with its name, its volumes and
// its size.
struct KeptSet {
    std::string path;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
std::vector<KeptSet> listKeptSets(const std::string& replacedDirectory);

}  // namespace quillfen
