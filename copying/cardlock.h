// The card's locks: no two copies of one card mix their data, whatever names they reach it by.
#pragma once

#include <functional>

#include "card.h"
#include "copyresult.h"

namespace quillfen {

// Holds the card's advisory locks (flock) for the rest of the run: shared to read, exclusive
// to write, so that two copies of one card never mix their data, whatever names they reach it
// by. An image card is locked by its own inode; a block device by its node under /dev; a loop
// device also by the file behind it. First of all, an image or a loop device's file is locked
// by the data lock of its device and inode (datalock.h), which a copy through either computes
// alike, whether or not the loop device's file can be opened; a copy never runs unlocked.
// While another copy holds one, calls onWaiting once and waits. A block device to be written
// is then opened exclusively.
CopyResult lockCard(Card& card, CardAccess access, const std::function<void()>& onWaiting);

// For a push that udisks2 opens: its one descriptor is exclusive from the moment it is handed
// over, so a second push would be refused instead of waiting for the lock. Waits, before
// asking, while another copy holds the card's lock; calls onWaiting once when it waits.
// Stops on a stop signal with nothing copied.
CopyResult waitWhileCardLocked(const CardSettings& settings,
                               const std::function<void()>& onWaiting);

}  // namespace quillfen
