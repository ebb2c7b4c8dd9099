// --list-volumes: what each volume of the card holds, told from its first bytes.
#pragma once

#include <cstdio>

#include "card.h"
#include "copyresult.h"

namespace quillfen {

enum class CatalogueFormat { People, Tsv };

// Reads the first bytes of each volume of the range, in order and one read each, and prints a
// line for each on out. A volume that cannot be read gets a line that says so, and the others
// are listed all the same; the result then says how many could not be read. A stop signal
// (see stopsignals.h) ends the list before the next volume.
CopyResult listVolumes(const Card& card, const VolumeRange& range, CatalogueFormat format,
                       std::FILE* out);

}  // namespace quillfen
