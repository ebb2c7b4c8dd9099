// The reads of one volume of the card, chunk by chunk, for a pull and for a push's keep.
#pragma once

#include <cstdint>
#include <optional>

#include "card.h"
#include "copyresult.h"
#include "helpers.h"

namespace quillfen {

// Reads into a buffer of its own, which holds one chunk at a time; a chunk looked at once is
// not read again while the buffer still holds it.
class VolumeReader {
public:
    // Drops what a block device's cache holds of the volume, so that the card is read.
    VolumeReader(const Card& card, std::uint64_t volume);

    std::uint64_t size() const { return total_; }
    // The bytes of the chunk that starts done bytes into the volume.
    std::size_t countAt(std::uint64_t done) const;
    // Makes the buffer hold that chunk; its message, on a failure, says where the read failed.
    CopyResult readChunk(std::uint64_t done);
    // The same chunk read into the caller's buffer instead, which must hold countAt(done) bytes.
    CopyResult readChunkInto(std::uint64_t done, unsigned char* into);
    const unsigned char* chunk() { return buffer_.data(); }

private:
    const Card& card_;
    const std::uint64_t volume_;
    const std::uint64_t total_;
    const std::uint64_t start_;
    CardIo reads_;
    AlignedBuffer buffer_;
    std::optional<std::uint64_t> heldChunk_;  // where the chunk in the buffer starts
};

}  // namespace quillfen
