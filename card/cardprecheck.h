// What can be known of the card before it is opened, so that a run that would be refused is
// refused before udisks2 may ask for a password.
#pragma once

#include <optional>

#include "card.h"

namespace quillfen {

// The configured card as stat and sysfs describe it, without opening it: a Card without a
// descriptor, good for checking the volume number and FILE. nullopt when that cannot be told
// (a missing card, neither a block device nor a regular file, smaller than one volume); the
// open then says what is wrong.
std::optional<Card> locateCard(const CardSettings& settings);

}  // namespace quillfen
