/*
 * Reads one volume of the card chunk by chunk into a buffer the size of one chunk, or of the
 * volume when that is smaller. The buffer remembers which chunk it holds, so a second readChunk at
 * the same offset reads nothing. readChunkInto does every read and turns a short read into a
 * message naming the card byte where the data ended.
 */
#include "volumereader.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace quillfen {

VolumeReader::VolumeReader(const Card& card, std::uint64_t volume)
    : card_(card),
      volume_(volume),
      total_(card.volumeSize()),
      start_(card.volumeOffset(volume)),
      reads_(card),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, total_))) {
    if (card.isBlockDevice()) {
        reads_.dropCache(start_, total_);
    }
}

std::size_t VolumeReader::countAt(std::uint64_t done) const {
    // done must not pass total_; at done = total_ the count is 0.
    return static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), total_ - done));
}

CopyResult VolumeReader::readChunk(std::uint64_t done) {
    if (heldChunk_ == done) {
        return {};
    }
    // Cleared before reading, so a failed read leaves no chunk counted as held, and the next call
    // reads again.
    heldChunk_.reset();
    if (CopyResult result = readChunkInto(done, buffer_.data()); !result.ok()) {
        return result;
    }
    heldChunk_ = done;
    return {};
}

CopyResult VolumeReader::readChunkInto(std::uint64_t done, unsigned char* into) {
    const std::size_t count = countAt(done);
    const ssize_t got = reads_.read(into, count, start_ + done);
    if (got < 0) {
        return ioError("cannot read " + cardPlace(card_, start_ + done) + ": " + errorText(errno));
    }
    // A short read is taken as the card's end, not as a read to retry.
    if (static_cast<std::size_t>(got) < count) {
        return ioError("the card " + card_.path() + " ended at byte " +
                       std::to_string(start_ + done + static_cast<std::uint64_t>(got)) +
                       ", inside volume " + std::to_string(volume_));
    }
    return {};
}

}  // namespace quillfen
