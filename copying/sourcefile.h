// The disk file that a push copies into a volume.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "basictypes.h"
#include "card.h"
#include "copyresult.h"

namespace quillfen {

// Open from before the card is opened to the end of the copy.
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

// Whether the file is no longer as it was opened: its size or its change time moved.
bool changedSinceOpened(const SourceFile& source);

// Fills buffer with the count bytes that the volume must hold at offset: the file's, then
// zeros. whatIsLeft ends the message of a failure.
CopyResult readVolumeBytes(const SourceFile& source, const std::string& path, std::uint64_t offset,
                           std::size_t count, unsigned char* buffer, const std::string& whatIsLeft);

}  // namespace quillfen
