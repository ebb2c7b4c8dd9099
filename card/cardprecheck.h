// What can be known of the card before it is opened, so that a run that would be refused is
// refused before udisks2 may ask for a password.
#pragma once

#include <functional>
#include <optional>

#include "card.h"
#include "volumecopy.h"

namespace quillfen {

// The configured card as stat and sysfs describe it, without opening it: a Card without a
// descriptor, good for checking the volume number and FILE. nullopt when that cannot be told
// (a missing card, neither a block device nor a regular file, smaller than one volume); the
// open then says what is wrong.
std::optional<Card> locateCard(const CardSettings& settings);

// Whether a process holds a flock on this file (device and inode), as /proc/locks shows.
bool isFileLocked(dev_t fileDevice, ino_t inode);

// For a push that udisks2 opens: its one descriptor is exclusive from the moment it is handed
// over, so a second push would be refused instead of waiting for the lock. Waits, before
// asking, while another copy holds the card's lock; calls onWaiting once when it waits.
// Stops on a stop signal with nothing copied.
CopyResult waitWhileCardLocked(const CardSettings& settings,
                               const std::function<void()>& onWaiting);

}  // namespace quillfen
