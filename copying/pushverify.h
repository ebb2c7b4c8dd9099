// The end of a push: the volume read back from the card and compared with what was written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "card.h"
#include "copyresult.h"
#include "helpers.h"
#include "sourcefile.h"

namespace quillfen {

// The volume a push writes: where it lies on the card, and how messages call it.
struct PushedVolume {
    PushedVolume(const Card& card, std::uint64_t volume);

    // The bytes of the chunk that starts done bytes into the volume.
    std::size_t countAt(std::uint64_t done) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - done));
    }
    // The card's size now, when it no longer reaches the volume's end: an image cut short
    // during the copy, which a write past its end would make grow again.
    std::optional<std::uint64_t> shrunkCardSize() const;
    CopyResult cardShrank(std::uint64_t cardSize, const std::string& whatIsLeft) const;

    const Card& card;
    const std::uint64_t total;
    const std::uint64_t start;
    const std::size_t chunk;
    const std::string text;  // "volume N"
};

// Once the card is flushed: the result is ok only when the card holds exactly the file's bytes
// and then zeros, and the file did not change during the copy. Those bytes are made again,
// chunk by chunk, into expected, a buffer of a chunk's size.
class PushVerify {
public:
    PushVerify(const PushedVolume& volume, CardIo& io, const SourceFile& source,
               const std::string& path, const ProgressFn& progress, AlignedBuffer& expected);

    CopyResult run();

private:
    CopyResult verify();
    CopyResult readBackChunk(std::uint64_t done, std::size_t count);
    CopyResult compareChunk(std::uint64_t done, std::size_t count);
    CopyResult checkAfterwards() const;

    std::string unverified() const {
        return volume_.text + " was written but not verified; write it again";
    }
    // Whether FILE's content stayed as it was opened and only its name moved on to another
    // file, or away, as when an editor saves by a rename: the unlink alone moved the change
    // time. What was written and verified is then the whole of the old file.
    bool nameMovedOn() const;
    std::string fileReplaced() const;
    std::string fileChanged() const;
    // The card was cut short while the volume was read back: not the card's fault.
    std::optional<CopyResult> cardShrank() const;

    const PushedVolume& volume_;
    CardIo& io_;
    const SourceFile& source_;
    const std::string& path_;
    const ProgressFn& progress_;
    AlignedBuffer& expected_;
    AlignedBuffer readBack_;
};

}  // namespace quillfen
