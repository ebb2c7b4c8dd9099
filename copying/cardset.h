// A folder of disk files that holds the whole card (or a range of it): its manifest, which says
// what each file is, and the journal of an export under way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "basictypes.h"

namespace quillfen {

inline constexpr const char* kManifestName = "MANIFEST.tsv";
inline constexpr const char* kManifestFirstLine = "# quillfen card set 1";
inline constexpr const char* kJournalName = ".quillfen-export.journal";
inline constexpr const char* kRemovedFolder = "removed";

// One volume of a set. A disk holds a disk's header; other is anything else that is not
// empty; gone was exported before and is empty now, its file moved into removed/.
struct SetEntry {
    enum class State { Disk, Other, Gone };
    std::uint64_t volume = 0;
    State state = State::Disk;
    std::string name;  // the disk's name as its bytes; empty for none
    std::uint64_t size = 0;
    std::string sha256;  // lowercase hex
    std::string date;    // ISO 8601, UTC
    std::string file;    // relative to the folder
};

// By volume number.
using SetEntries = std::map<std::uint64_t, SetEntry>;

// NNNN-NAME.dsk, NNNN.dsk for a volume with no disk name; the name made safe as a kept
// volume's is.
std::string exportedFileName(std::uint64_t volume, std::string_view diskName);

// The name escaped for a line of the manifest: tab, newline and backslash as \t \n \\, other
// bytes that are not printable ASCII as \xHH; "-" for no name (a name "-" itself is \x2d).
std::string escapedSetName(std::string_view name);

// One line of the manifest, ending in a newline.
std::string setLine(const SetEntry& entry);

// The manifest's text, or the journal's lines (which have no first line). fileName serves the
// messages ("FILE:LINE: ..."). Volumes past volumeCount, two lines of one volume, a hash that
// is not 64 hex digits and a FILE that leaves the folder are refused.
Parsed<SetEntries> parseManifest(std::string_view text, const std::string& fileName,
                                 std::uint64_t volumeCount);
Parsed<SetEntries> parseJournal(std::string_view text, const std::string& fileName,
                                std::uint64_t volumeCount);

// Whether a FILE of the manifest stays inside the folder: a plain name, or removed/NAME.
bool isInsideSet(std::string_view file);

// Now, as the manifest writes dates.
std::string utcNow();

}  // namespace quillfen
