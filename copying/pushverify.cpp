/*
 * Checks a pushed volume once written: PushedVolume records where the volume lies on the card and
 * its chunk size, and PushVerify reads each chunk back from the card and compares it with the same
 * bytes read again from the source file. run calls verify, which drops cached card data and then
 * runs readBackChunk and compareChunk per chunk, reporting progress and stopping on a stop signal.
 * Only when every chunk matches does checkAfterwards look whether the source or the card image
 * changed under the copy.
 */
#include "pushverify.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stopsignals.h"

namespace quillfen {

PushedVolume::PushedVolume(const Card& card, std::uint64_t volume)
    : card(card),
      total(card.volumeSize()),
      start(card.volumeOffset(volume)),
      chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, total))),
      text("volume " + std::to_string(volume)) {}

// Gives the card's current size only when it now ends before the volume's last byte; a size that
// cannot be learned also gives nullopt, leaving the caller to its own message.
std::optional<std::uint64_t> PushedVolume::shrunkCardSize() const {
    std::uint64_t size = 0;
    struct stat st {};
    if (card.isBlockDevice()) {
        if (::ioctl(card.fd(), BLKGETSIZE64, &size) != 0) {
            return std::nullopt;
        }
    } else if (::fstat(card.fd(), &st) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else {
        return std::nullopt;
    }
    return size < start + total ? std::optional<std::uint64_t>(size) : std::nullopt;
}

CopyResult PushedVolume::cardShrank(std::uint64_t cardSize, const std::string& whatIsLeft) const {
    return ioError("the card " + card.path() +
                   " became shorter during the copy: it now ends at byte " +
                   std::to_string(cardSize) + ", before the end of " + text + " at byte " +
                   std::to_string(start + total) + "; " + whatIsLeft);
}

PushVerify::PushVerify(const PushedVolume& volume, CardIo& io, const SourceFile& source,
                       const std::string& path, const ProgressFn& progress, AlignedBuffer& expected)
    : volume_(volume),
      io_(io),
      source_(source),
      path_(path),
      progress_(progress),
      expected_(expected),
      readBack_(volume.chunk) {}

CopyResult PushVerify::run() {
    if (CopyResult result = verify(); !result.ok()) {
        return result;
    }
    return checkAfterwards();
}

CopyResult PushVerify::verify() {
    // Not what the writes left in a cache, nor another name's.
    io_.dropCache(volume_.start, volume_.total);
    if (progress_) {
        progress_(CopyPhase::Verify, 0, volume_.total);
    }
    // The stop signal is polled once per chunk, before that chunk's read.
    for (std::uint64_t done = 0; done < volume_.total;) {
        if (interruptSignal() != 0) {
            return interrupted(unverified());
        }
        const std::size_t count = volume_.countAt(done);
        // The read back must come first: compareChunk compares readBack_ with what it reads from
        // the source into expected_.
        for (const auto step : {&PushVerify::readBackChunk, &PushVerify::compareChunk}) {
            if (CopyResult result = (this->*step)(done, count); !result.ok()) {
                return result;
            }
        }
        done += count;
        if (progress_) {
            progress_(CopyPhase::Verify, done, volume_.total);
        }
    }
    return {};
}

CopyResult PushVerify::readBackChunk(std::uint64_t done, std::size_t count) {
    const ssize_t got = io_.read(readBack_.data(), count, volume_.start + done);
    if (got < 0) {
        return ioError("cannot read back " + cardPlace(volume_.card, volume_.start + done) + ": " +
                       errorText(errno) + "; " + unverified());
    }
    // A short read means the card ends early; if it is now shorter than the volume's end, the
    // shrink message is used instead of the plain one.
    if (static_cast<std::size_t>(got) < count) {
        if (std::optional<CopyResult> shrank = cardShrank()) {
            return *shrank;
        }
        return ioError("the card " + volume_.card.path() + " ended while " + volume_.text +
                       " was read back");
    }
    return {};
}

CopyResult PushVerify::compareChunk(std::uint64_t done, std::size_t count) {
    if (CopyResult result =
            readVolumeBytes(source_, path_, done, count, expected_.data(), unverified());
        !result.ok()) {
        return result;
    }
    if (std::memcmp(readBack_.data(), expected_.data(), count) == 0) {
        return {};
    }
    // Before the card is called faulty, a source that changed since it was opened, or a card that
    // shrank, is checked as the cause.
    if (changedSinceOpened(source_)) {
        return ioError(fileChanged());
    }
    if (std::optional<CopyResult> shrank = cardShrank()) {
        return *shrank;
    }
    const auto mismatch =
        std::mismatch(readBack_.data(), readBack_.data() + count, expected_.data());
    // The offset is within the volume: with done at 4194304 and the first difference 10 bytes into
    // the chunk, byte 4194314 is reported.
    const std::uint64_t at = done + static_cast<std::uint64_t>(mismatch.first - readBack_.data());
    return CopyResult{kExitVerify, "verification failed: " + volume_.text +
                                       " differs from what was written at byte " +
                                       std::to_string(at) +
                                       " of the volume; the card or its reader may be faulty"};
}

// True when the open file keeps the size and modification time it had when opened, but its path is
// missing or names another device and inode: the name moved on while the content stayed.
bool PushVerify::nameMovedOn() const {
    struct stat now {};
    struct stat named {};
    const struct stat& opened = source_.opened;
    return ::fstat(source_.fd.get(), &now) == 0 && now.st_size == opened.st_size &&
           now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
           (::stat(path_.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino);
}

std::string PushVerify::fileReplaced() const {
    struct stat named {};
    // Only ENOENT counts as deleted; any other stat failure, or a different file at the path, is
    // worded as replaced.
    const bool gone = ::stat(path_.c_str(), &named) != 0 && errno == ENOENT;
    return path_ + (gone ? " was deleted" : " was replaced") + " during the copy: " + volume_.text +
           " holds the whole of " + path_ +
           " as it was when the copy began, not a mix of old and new content, but " +
           (gone ? std::string("no name reaches that file any more")
                 : path_ + " now names another file; write it again to copy that one");
}

std::string PushVerify::fileChanged() const {
    return path_ + " changed while it was copied: " + volume_.text +
           " holds what was read of it, which may mix its old and new content; write it "
           "again once " +
           path_ + " no longer changes";
}

std::optional<CopyResult> PushVerify::cardShrank() const {
    if (const std::optional<std::uint64_t> size = volume_.shrunkCardSize()) {
        return volume_.cardShrank(*size, volume_.text +
                                             " was written to its end, but the card no longer "
                                             "holds all of it; write it again");
    }
    return std::nullopt;
}

CopyResult PushVerify::checkAfterwards() const {
    // nameMovedOn tells a replaced or deleted name from an edited file, which pick different
    // messages.
    if (changedSinceOpened(source_)) {
        return ioError(nameMovedOn() ? fileReplaced() : fileChanged());
    }
    // Written into an image that lost its last name, the volume is gone with it.
    struct stat cardStatus {};
    // Only for an image file: a link count of zero means every name of it was removed while it was
    // open.
    if (!volume_.card.isBlockDevice() && ::fstat(volume_.card.fd(), &cardStatus) == 0 &&
        cardStatus.st_nlink == 0) {
        return ioError("the card " + volume_.card.path() +
                       " was deleted during the copy: " + volume_.text +
                       " went into a file that no name reaches any more, and is lost with it");
    }
    return {};
}

}  // namespace quillfen
