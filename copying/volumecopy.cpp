#include "volumecopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "carddiscovery.h"
#include "helpers.h"
#include "replacedvolumes.h"
#include "stopsignals.h"
#include "volumeheader.h"

namespace quillfen {
namespace {

// What a symbolic link points to, as written in it.
std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static unsigned counter = 0;
        const unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761UL +
                                   static_cast<unsigned long>(++counter);
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
    }
    return suffix;
}

// How a message names a file that turned out to hold the card's data.
std::string asCard(const Card& card, const struct stat& st) {
    if (card.isBackingFile(st)) {
        return "the image behind the card " + card.path() + " (a loop device)";
    }
    return "the card " + card.path() + " itself";
}

CopyResult ioError(std::string message) {
    return CopyResult{kExitIo, std::move(message)};
}

CopyResult interrupted(std::string message) {
    return CopyResult{128 + interruptSignal(), "interrupted: " + std::move(message)};
}

// Bytes per write once an image's size was seen to move: a cut that lands between the look at
// its size and a write makes the image grow again by at most this much.
constexpr std::size_t kPieceNearMovedSize = std::size_t{64} * 1024;

// What the hidden temporaries of a pull end with, and how much of FILE's name they keep: room
// for the rest within the 255 bytes a name may have.
constexpr const char* kPartSuffix = ".part";
constexpr std::size_t kKeptNameBytes = 200;

// The file a pull writes. It gets its name only when complete and on disk; until then it
// is an unnamed O_TMPFILE or, where the file system lacks that, a hidden named temporary.
class AtomicOutput {
public:
    explicit AtomicOutput(const PullTarget& target) : target_(target) {}
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    ~AtomicOutput() { discard(); }

    // Returns an error message, or an empty string.
    std::string create();
    int fd() const { return fd_.get(); }
    CopyResult commit();
    std::string unchangedText() const {
        return existed_ ? target_.path + " was left as it was" : target_.path + " was not created";
    }

private:
    // A free name for the unnamed file, as the named temporary would have; linkat() makes it
    // itself, so no mkostemps() here, which would take the name with a file of its own.
    std::string hiddenLinkName() const;
    std::string linkAnonymous();
    void discard();
    int dir() const { return target_.dir.get(); }

    const PullTarget& target_;
    UniqueFd fd_;
    bool anonymous_ = false;
    std::string tempName_;  // in the target's directory, for a named temporary
    bool existed_ = false;
    bool committed_ = false;
};

std::string AtomicOutput::hiddenLinkName() const {
    // Appended piece by piece: GCC's -Wrestrict misfires on a chain of operator+ at -O3.
    std::string name = ".";
    name += target_.name.substr(0, kKeptNameBytes);
    name += '.';
    name += randomSuffix();
    name += kPartSuffix;
    return name;
}

std::string AtomicOutput::create() {
    // Looked at again: another copy may have created the file while this one waited.
    std::optional<mode_t> keepMode;
    struct stat st {};
    if (target_.keptVolume) {
        keepMode = 0600;
    } else if (::fstatat(dir(), target_.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
        existed_ = true;
        keepMode = st.st_mode & 0777;
    }
    const mode_t mode = keepMode.value_or(0666 & ~currentUmask());

    const char* noTmpfile = std::getenv(kNoTmpfileVariable);
    const bool tryAnonymous =
        (noTmpfile == nullptr || *noTmpfile == '\0') && ::access("/proc/self/fd", X_OK) == 0;
    if (tryAnonymous) {
        fd_.reset(::openat(dir(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                           target_.keptVolume ? 0600 : 0666));
        anonymous_ = fd_.valid();
    }
    if (!anonymous_) {
        // Hidden beside FILE, and named after it: .FILE.XXXXXX.part.
        std::string full = target_.dirPath + "/." + target_.name.substr(0, kKeptNameBytes) +
                           ".XXXXXX" + kPartSuffix;
        // Signals wait until the handler knows the name, so that none leaves the file behind.
        SignalBlock block;
        fd_.reset(::mkostemps(full.data(), static_cast<int>(std::strlen(kPartSuffix)), O_CLOEXEC));
        if (!fd_.valid()) {
            return "cannot create a file in " + target_.dirPath + ": " + errorText(errno);
        }
        if (!keepTemporaryForHandler(full)) {
            ::unlink(full.c_str());
            fd_.reset();
            return "cannot create " + target_.path + ": " + errorText(ENAMETOOLONG);
        }
        tempName_ = full.substr(full.rfind('/') + 1);
    }
    // A named temporary starts private; the file gets its final mode before it has data.
    if ((!anonymous_ || keepMode) && ::fchmod(fd_.get(), mode) != 0) {
        return "cannot set the mode of " + target_.path + ": " + errorText(errno);
    }
    return {};
}

std::string AtomicOutput::linkAnonymous() {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_.get());
    const std::string& name = target_.name;
    if (::linkat(AT_FDCWD, procPath.c_str(), dir(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return {};
    }
    if (errno != EEXIST || target_.keptVolume) {
        return "cannot create " + target_.path + ": " + errorText(errno);
    }
    // An existing file is replaced by rename(), which is atomic; linkat() cannot replace.
    // A SIGKILL between the two steps leaves the hidden name behind, FILE intact.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = hiddenLinkName();
        if (::linkat(AT_FDCWD, procPath.c_str(), dir(), temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return "cannot create " + target_.path + ": " + errorText(errno);
        }
        if (::renameat(dir(), temp.c_str(), dir(), name.c_str()) != 0) {
            const int error = errno;
            ::unlinkat(dir(), temp.c_str(), 0);
            return "cannot replace " + target_.path + ": " + errorText(error) + "; " +
                   unchangedText();
        }
        return {};
    }
    return "cannot create " + target_.path + ": no free temporary name";
}

CopyResult AtomicOutput::commit() {
    if (::fsync(fd_.get()) != 0) {
        return ioError("cannot write " + target_.path + ": " + errorText(errno) + "; " +
                       unchangedText());
    }
    {
        SignalBlock block;
        if (interruptSignal() != 0) {
            return interrupted(unchangedText());
        }
        if (anonymous_) {
            if (std::string error = linkAnonymous(); !error.empty()) {
                return ioError(error);
            }
        } else if (target_.keptVolume) {
            // A link, unlike a rename, never takes the place of a file of that name.
            if (::linkat(dir(), tempName_.c_str(), dir(), target_.name.c_str(), 0) != 0) {
                return ioError("cannot create " + target_.path + ": " + errorText(errno));
            }
            ::unlinkat(dir(), tempName_.c_str(), 0);
            forgetTemporaryForHandler();
        } else {
            if (::renameat(dir(), tempName_.c_str(), dir(), target_.name.c_str()) != 0) {
                return ioError("cannot replace " + target_.path + ": " + errorText(errno) + "; " +
                               unchangedText());
            }
            forgetTemporaryForHandler();
        }
        committed_ = true;
    }
    // Makes the new name itself survive a power cut.
    if (::fsync(dir()) != 0) {
        return ioError(target_.path +
                       " was written, but its directory could not be flushed: " + errorText(errno));
    }
    return {};
}

void AtomicOutput::discard() {
    if (committed_) {
        return;
    }
    fd_.reset();
    if (!tempName_.empty()) {
        SignalBlock block;
        if (temporaryKeptForHandler()) {
            ::unlinkat(dir(), tempName_.c_str(), 0);
            forgetTemporaryForHandler();
        }
    }
}

std::string cardPlace(const Card& card, std::uint64_t offset) {
    return "the card " + card.path() + " at byte " + std::to_string(offset);
}

std::string fewerBytesText(const std::string& path, std::uint64_t size) {
    return path + " holds fewer bytes than its size of " + counted(size, "byte", "bytes") +
           " says, as files under /sys and /proc do";
}

// Whether the file is no longer as it was opened: its size or its change time moved.
bool changedSinceOpened(const SourceFile& source) {
    struct stat now {};
    return ::fstat(source.fd.get(), &now) != 0 || now.st_size != source.opened.st_size ||
           now.st_ctim.tv_sec != source.opened.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != source.opened.st_ctim.tv_nsec;
}

// A push in its steps: write the volume, flush the card, read the volume back. The bytes the
// volume must hold, FILE and then zeros, are made again for the comparison, chunk by chunk.
class VolumePush {
public:
    VolumePush(const Card& card, std::uint64_t volume, const SourceFile& source,
               const std::string& path, const ProgressFn& progress)
        : card_(card),
          source_(source),
          path_(path),
          progress_(progress),
          total_(card.volumeSize()),
          start_(card.volumeOffset(volume)),
          chunk_(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, total_))),
          volumeText_("volume " + std::to_string(volume)),
          io_(card),
          expected_(chunk_),
          readBack_(chunk_) {}

    ~VolumePush() { releaseLease(); }
    VolumePush(const VolumePush&) = delete;
    VolumePush& operator=(const VolumePush&) = delete;

    CopyResult run();

private:
    CopyResult write();
    CopyResult flush() const;
    CopyResult verify();
    CopyResult readBackChunk(std::uint64_t done, std::size_t count);
    CopyResult compareChunk(std::uint64_t done, std::size_t count);
    CopyResult checkAfterwards() const;

    // Fills expected_ with the bytes the volume must hold at offset: the file, then zeros.
    CopyResult expectedBytes(std::uint64_t offset, std::size_t count,
                             const std::string& whatIsLeft);
    // What a copy that stops at byte reached of the volume leaves on the card.
    std::string leftBehind(std::uint64_t reached) const;
    // The card's size now, when it no longer reaches the volume's end: an image cut short
    // during the copy, which a write past its end would make grow again.
    std::optional<std::uint64_t> shrunkCardSize() const;
    CopyResult cardShrank(std::uint64_t cardSize, const std::string& whatIsLeft) const;
    // What of the volume the card still holds, when it ends at cardSize and reached bytes of
    // the volume were written.
    std::string leftOnShrunkCard(std::uint64_t reached, std::uint64_t cardSize) const;
    // A write lease on an image: another process's truncate waits until it is let go.
    void takeLease();
    void releaseLease();
    // On a break: lets go, and takes the lease again once nothing else has the image open.
    void takeLeaseAfterBreak();
    // After a write to an image at done, of count bytes: whether the image was cut short, and
    // whether the write made it grow again past the cut.
    CopyResult checkSizeAfterWrite(std::uint64_t done, std::size_t count);
    // Where the zeros end at the card's byte end: the start of the run of zero bytes, or of
    // the hole, that ends there; end itself when the byte before it is data.
    std::uint64_t zerosBefore(std::uint64_t end) const;
    std::string unverified() const {
        return volumeText_ + " was written but not verified; write it again";
    }
    // Whether FILE's content stayed as it was opened and only its name moved on to another
    // file, or away, as when an editor saves by a rename: the unlink alone moved the change
    // time. What was written and verified is then the whole of the old file.
    bool nameMovedOn() const {
        struct stat now {};
        struct stat named {};
        const struct stat& opened = source_.opened;
        return ::fstat(source_.fd.get(), &now) == 0 && now.st_size == opened.st_size &&
               now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
               (::stat(path_.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
                named.st_ino != opened.st_ino);
    }
    std::string fileReplaced() const {
        struct stat named {};
        const bool gone = ::stat(path_.c_str(), &named) != 0 && errno == ENOENT;
        return path_ + (gone ? " was deleted" : " was replaced") +
               " during the copy: " + volumeText_ + " holds the whole of " + path_ +
               " as it was when the copy began, not a mix of old and new content, but " +
               (gone ? std::string("no name reaches that file any more")
                     : path_ + " now names another file; write it again to copy that one");
    }
    std::string fileChanged() const {
        return path_ + " changed while it was copied: " + volumeText_ +
               " holds what was read of it, which may mix its old and new content; write it "
               "again once " +
               path_ + " no longer changes";
    }
    void report(CopyPhase phase, std::uint64_t done) const {
        if (progress_) {
            progress_(phase, done, total_);
        }
    }
    std::size_t countAt(std::uint64_t done) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, total_ - done));
    }

    const Card& card_;
    const SourceFile& source_;
    const std::string& path_;
    const ProgressFn& progress_;
    const std::uint64_t total_;
    const std::uint64_t start_;
    const std::size_t chunk_;
    const std::string volumeText_;
    CardIo io_;
    bool leased_ = false;
    std::uint64_t sizeAtStart_ = 0;
    bool sizeMoved_ = false;
    AlignedBuffer expected_;
    AlignedBuffer readBack_;
};

CopyResult VolumePush::run() {
    for (const auto step : {&VolumePush::write, &VolumePush::verify}) {
        if (CopyResult result = (this->*step)(); !result.ok()) {
            return result;
        }
    }
    return checkAfterwards();
}

std::string VolumePush::leftBehind(std::uint64_t reached) const {
    if (reached == 0) {
        return volumeText_ + " was not changed";
    }
    return volumeText_ + " is now partly written, up to byte " + std::to_string(reached) + " of " +
           std::to_string(total_) + "; write it again";
}

CopyResult VolumePush::expectedBytes(std::uint64_t offset, std::size_t count,
                                     const std::string& whatIsLeft) {
    std::size_t fromFile = 0;
    if (offset < source_.size) {
        fromFile = static_cast<std::size_t>(std::min<std::uint64_t>(count, source_.size - offset));
        const ssize_t got = preadFull(source_.fd.get(), expected_.data(), fromFile, offset);
        if (got < 0) {
            return ioError("cannot read " + path_ + ": " + errorText(errno) + "; " + whatIsLeft);
        }
        if (static_cast<std::size_t>(got) < fromFile) {
            if (!changedSinceOpened(source_)) {
                return ioError(fewerBytesText(path_, source_.size) + " (it ends at byte " +
                               std::to_string(offset + static_cast<std::uint64_t>(got)) + "); " +
                               whatIsLeft);
            }
            return ioError(path_ + " became shorter while it was copied; " + whatIsLeft);
        }
    }
    std::memset(expected_.data() + fromFile, 0, count - fromFile);
    return {};
}

std::optional<std::uint64_t> VolumePush::shrunkCardSize() const {
    std::uint64_t size = 0;
    struct stat st {};
    if (card_.isBlockDevice()) {
        if (::ioctl(card_.fd(), BLKGETSIZE64, &size) != 0) {
            return std::nullopt;
        }
    } else if (::fstat(card_.fd(), &st) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else {
        return std::nullopt;
    }
    return size < start_ + total_ ? std::optional<std::uint64_t>(size) : std::nullopt;
}

CopyResult VolumePush::cardShrank(std::uint64_t cardSize, const std::string& whatIsLeft) const {
    return ioError("the card " + card_.path() +
                   " became shorter during the copy: it now ends at byte " +
                   std::to_string(cardSize) + ", before the end of " + volumeText_ + " at byte " +
                   std::to_string(start_ + total_) + "; " + whatIsLeft);
}

std::string VolumePush::leftOnShrunkCard(std::uint64_t reached, std::uint64_t cardSize) const {
    const std::uint64_t held = cardSize > start_ ? std::min(reached, cardSize - start_) : 0;
    if (held == reached) {
        return leftBehind(reached);
    }
    std::string text = volumeText_ + " was written up to byte " + std::to_string(reached) + " of " +
                       std::to_string(total_) + ", but the card ";
    text += held == 0 ? std::string("holds none of it now")
                      : "holds it only up to byte " + std::to_string(held) + " now";
    return text + "; write it again";
}

void VolumePush::takeLease() {
    // Only where a break is noticed: unhandled, the signal would go unanswered, and another
    // process's truncate would wait for the kernel's lease-break-time.
    if (!leaseBreakHandled()) {
        return;
    }
    forgetLeaseBreak();
    // Refused when the image is open elsewhere (a loop device, another program) or this user
    // does not own it; the push then goes on without.
    leased_ = ::fcntl(card_.fd(), F_SETSIG, kLeaseBreakSignal) == 0 &&
              ::fcntl(card_.fd(), F_SETLEASE, F_WRLCK) == 0;
}

void VolumePush::takeLeaseAfterBreak() {
    releaseLease();
    // A truncate that broke the lease keeps the image open for writing until it is done, so
    // the lease comes back only once the cut has landed, where the next look sees it. Another
    // program that keeps the image open (a copy waiting for this one) keeps it away: then on
    // without, in small writes.
    constexpr int kTries = 200;
    for (int tries = 0; tries < kTries && interruptSignal() == 0; ++tries) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
        forgetLeaseBreak();
        if (::fcntl(card_.fd(), F_SETLEASE, F_WRLCK) == 0) {
            leased_ = true;
            return;
        }
    }
    sizeMoved_ = true;
}

void VolumePush::releaseLease() {
    if (leased_) {
        ::fcntl(card_.fd(), F_SETLEASE, F_UNLCK);
        leased_ = false;
    }
}

std::uint64_t VolumePush::zerosBefore(std::uint64_t end) const {
    const int fd = card_.fd();
    const auto dataAt = [fd](std::uint64_t offset) {
        const off_t next = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
        return next < 0 ? std::uint64_t(-1) : static_cast<std::uint64_t>(next);
    };
    if (end == 0) {
        return 0;
    }
    std::uint64_t low = end;
    if (dataAt(end - 1) >= end) {
        // The smallest offset from which no data come before end: where the hole begins.
        std::uint64_t first = 0;
        std::uint64_t last = end - 1;
        while (first < last) {
            const std::uint64_t middle = first + (last - first) / 2;
            if (dataAt(middle) >= end) {
                last = middle;
            } else {
                first = middle + 1;
            }
        }
        low = first;
    }
    // A cut inside a block leaves the rest of that block zeros, as data: found by reading.
    unsigned char block[4096];
    while (low > 0) {
        const std::uint64_t from = low >= sizeof block ? low - sizeof block : 0;
        const auto count = static_cast<std::size_t>(low - from);
        if (preadFull(fd, block, count, from) != static_cast<ssize_t>(count)) {
            break;
        }
        std::size_t afterLast = count;
        while (afterLast > 0 && block[afterLast - 1] == 0) {
            --afterLast;
        }
        if (afterLast > 0) {
            return from + afterLast;
        }
        low = from;
    }
    return low;
}

CopyResult VolumePush::checkSizeAfterWrite(std::uint64_t done, std::size_t count) {
    struct stat st {};
    if (::fstat(card_.fd(), &st) != 0) {
        return {};
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == sizeAtStart_) {
        return {};
    }
    sizeMoved_ = true;
    const std::uint64_t volumeEnd = start_ + total_;
    const std::uint64_t writeStart = start_ + done;
    const std::uint64_t writeEnd = writeStart + count;
    const std::uint64_t reached = done + count;
    if (size > sizeAtStart_ || (size != writeEnd && size >= volumeEnd)) {
        return {};
    }
    if (size != writeEnd) {
        // Cut after this write landed: where is exact.
        return cardShrank(size, leftOnShrunkCard(reached, size));
    }
    // The cut may have come before this write, which then made the image grow again to its
    // end: the bytes between the cut and the write read as zeros now.
    const std::uint64_t zeros = zerosBefore(writeStart);
    if (zeros == writeStart) {
        return size < volumeEnd ? cardShrank(size, leftOnShrunkCard(reached, size)) : CopyResult{};
    }
    std::string text = "the card " + card_.path() +
                       " became shorter during the copy, and a write of it that came after the "
                       "cut made it grow again to byte " +
                       std::to_string(size);
    if (size < volumeEnd) {
        text += ", before the end of " + volumeText_ + " at byte " + std::to_string(volumeEnd);
    }
    text += ": bytes " + std::to_string(zeros) + " to " + std::to_string(writeStart - 1) +
            " of the card read as zeros now, and may be a hole where the cut took what they held; ";
    if (zeros > start_) {
        text += volumeText_ + " holds the file's bytes up to byte " +
                std::to_string(zeros - start_) + " and from byte " + std::to_string(done) +
                " to byte " + std::to_string(reached) + " of " + std::to_string(total_);
    } else {
        text += volumeText_ + " holds the file's bytes only from byte " + std::to_string(done) +
                " to byte " + std::to_string(reached) + " of " + std::to_string(total_);
    }
    return ioError(text + "; write it again");
}

// Ends with the card flushed, so that what is read back is what the card holds.
CopyResult VolumePush::write() {
    report(CopyPhase::Copy, 0);
    const bool image = !card_.isBlockDevice();
    if (image) {
        struct stat st {};
        sizeAtStart_ = ::fstat(card_.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        takeLease();
    }
    for (std::uint64_t done = 0; done < total_;) {
        if (interruptSignal() != 0) {
            return interrupted(leftBehind(done));
        }
        // Another process opens or truncates the image: the write in flight is done, and a
        // truncate lands after it, not before.
        if (leased_ && leaseBroken()) {
            takeLeaseAfterBreak();
        }
        // Looked at before each write: a write past the end of an image cut short would make
        // it grow again, with the rest of its data gone.
        if (image) {
            if (const std::optional<std::uint64_t> size = shrunkCardSize()) {
                return cardShrank(*size, leftOnShrunkCard(done, *size));
            }
        }
        // Near a size that moved, small writes keep what a cut before one of them can grow.
        const std::size_t count =
            sizeMoved_ ? std::min(countAt(done), kPieceNearMovedSize) : countAt(done);
        if (CopyResult result = expectedBytes(done, count, leftBehind(done)); !result.ok()) {
            return result;
        }
        const std::size_t written = io_.write(expected_.data(), count, start_ + done);
        if (written < count) {
            const int error = errno;
            return ioError("cannot write " + cardPlace(card_, start_ + done + written) + ": " +
                           errorText(error) + "; " + leftBehind(done + written));
        }
        ::sync_file_range(card_.fd(), static_cast<off_t>(start_ + done), static_cast<off_t>(count),
                          SYNC_FILE_RANGE_WRITE);
        if (image) {
            if (CopyResult result = checkSizeAfterWrite(done, count); !result.ok()) {
                return result;
            }
        }
        done += count;
        report(CopyPhase::Copy, done);
    }
    releaseLease();
    return flush();
}

CopyResult VolumePush::flush() const {
    if (::fsync(card_.fd()) != 0) {
        return ioError(
            "cannot flush the card " + card_.path() + ": " + errorText(errno) + "; " + volumeText_ +
            " was written to its end but may be only partly on the card; " + "write it again");
    }
    return {};
}

CopyResult VolumePush::verify() {
    // Not what the writes left in a cache, nor another name's.
    io_.dropCache(start_, total_);
    report(CopyPhase::Verify, 0);
    for (std::uint64_t done = 0; done < total_;) {
        if (interruptSignal() != 0) {
            return interrupted(unverified());
        }
        const std::size_t count = countAt(done);
        for (const auto step : {&VolumePush::readBackChunk, &VolumePush::compareChunk}) {
            if (CopyResult result = (this->*step)(done, count); !result.ok()) {
                return result;
            }
        }
        done += count;
        report(CopyPhase::Verify, done);
    }
    return {};
}

CopyResult VolumePush::readBackChunk(std::uint64_t done, std::size_t count) {
    const ssize_t got = io_.read(readBack_.data(), count, start_ + done);
    if (got < 0) {
        return ioError("cannot read back " + cardPlace(card_, start_ + done) + ": " +
                       errorText(errno) + "; " + unverified());
    }
    if (static_cast<std::size_t>(got) < count) {
        if (const std::optional<std::uint64_t> size = shrunkCardSize()) {
            return cardShrank(*size, volumeText_ +
                                         " was written to its end, but the card no longer holds "
                                         "all of it; write it again");
        }
        return ioError("the card " + card_.path() + " ended while " + volumeText_ +
                       " was read back");
    }
    return {};
}

CopyResult VolumePush::compareChunk(std::uint64_t done, std::size_t count) {
    if (CopyResult result = expectedBytes(done, count, unverified()); !result.ok()) {
        return result;
    }
    if (std::memcmp(readBack_.data(), expected_.data(), count) == 0) {
        return {};
    }
    if (changedSinceOpened(source_)) {
        return ioError(fileChanged());
    }
    // Cut short while it was read back: not the card's fault.
    if (const std::optional<std::uint64_t> size = shrunkCardSize()) {
        return cardShrank(*size, volumeText_ +
                                     " was written to its end, but the card no longer holds "
                                     "all of it; write it again");
    }
    const auto mismatch =
        std::mismatch(readBack_.data(), readBack_.data() + count, expected_.data());
    const std::uint64_t at = done + static_cast<std::uint64_t>(mismatch.first - readBack_.data());
    return CopyResult{kExitVerify, "verification failed: " + volumeText_ +
                                       " differs from what was written at byte " +
                                       std::to_string(at) +
                                       " of the volume; the card or its reader may be faulty"};
}

CopyResult VolumePush::checkAfterwards() const {
    if (changedSinceOpened(source_)) {
        return ioError(nameMovedOn() ? fileReplaced() : fileChanged());
    }
    // Written into an image that lost its last name, the volume is gone with it.
    struct stat cardStatus {};
    if (!card_.isBlockDevice() && ::fstat(card_.fd(), &cardStatus) == 0 &&
        cardStatus.st_nlink == 0) {
        return ioError("the card " + card_.path() + " was deleted during the copy: " + volumeText_ +
                       " went into a file that no name reaches any more, and is lost with it");
    }
    return {};
}

// Opens name for reading only if it is the file or block device wanted; never follows a
// symbolic link planted in its place, never writes.
UniqueFd openLockFile(const std::string& name,
                      const std::function<bool(const struct stat&)>& wanted) {
    if (name.empty()) {
        return {};
    }
    UniqueFd fd(openWithoutBlocking(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !wanted(st)) {
        return {};
    }
    return fd;
}

// The descriptors whose locks stand for the card's data, in the order they are taken: files
// before block devices, so that no two runs can each hold a lock the other one waits for.
struct CardLocks {
    std::vector<int> fds;
    // Whether one of them is the file whose data the card is, which a copy through any name
    // of that file locks too. Not so for a loop device whose file cannot be opened here.
    bool dataFileLocked = false;
    std::string loopFile;  // a loop device's file as sysfs names it
};

CardLocks cardLocks(Card& card) {
    if (!card.isBlockDevice()) {
        // The image's own inode, under whatever name.
        return CardLocks{{card.lockFd()}, true, {}};
    }
    CardLocks locks;
    const DeviceNames names = deviceNamesOf("/", card.device());
    locks.loopFile = names.loopFile;
    // A loop device's file, which a copy of the image as a card locks. It cannot be opened
    // when this user may not (a card opened by udisks2), when its name was deleted, or when
    // the loop device was set up in another mount namespace: then the data lock alone
    // meets a copy through the image.
    if (const auto& file = card.backingFile()) {
        UniqueFd fd = openLockFile(names.loopFile, [&](const struct stat& st) {
            return S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == *file;
        });
        if (fd.valid()) {
            locks.fds.push_back(fd.get());
            locks.dataFileLocked = true;
            card.holdLock(std::move(fd));
        }
    }
    // The device's own node under /dev, whichever node the card was named by. udisks2 hands
    // over a descriptor of that node, where this user may not open it again.
    UniqueFd node = openLockFile(names.node, [&](const struct stat& st) {
        return S_ISBLK(st.st_mode) && st.st_rdev == card.device();
    });
    if (node.valid()) {
        locks.fds.push_back(node.get());
        card.holdLock(std::move(node));
    } else {
        locks.fds.push_back(card.lockFd());
    }
    return locks;
}

// Takes the card's locks one after the other, waiting while another copy holds one.
class LockTaker {
public:
    LockTaker(const Card& card, CardAccess access, const std::function<void()>& onWaiting)
        : card_(card),
          operation_(access == CardAccess::Read ? LOCK_SH : LOCK_EX),
          onWaiting_(onWaiting) {}

    CopyResult take(int fd);

private:
    const Card& card_;
    const int operation_;
    const std::function<void()>& onWaiting_;
    bool waiting_ = false;
};

CopyResult LockTaker::take(int fd) {
    while (::flock(fd, operation_ | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return CopyResult{kExitConfig,
                              "cannot lock the card " + card_.path() + ": " + errorText(errno)};
        }
        if (!waiting_ && onWaiting_) {
            onWaiting_();
        }
        waiting_ = true;
        if (interruptSignal() != 0) {
            return CopyResult{128 + interruptSignal(),
                              "interrupted while waiting for the other copy of this card to "
                              "finish; nothing was copied"};
        }
        // Polled rather than blocking in flock(), which SA_RESTART would resume after a
        // stop signal; a sleep ends at once on a signal.
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return {};
}

// Why a copy does not go on without its data lock.
std::string dataLockRefusal(const Card& card, const CardLocks& locks, const std::string& path,
                            const OpenedDataLock& opened) {
    std::string message = "cannot lock the card " + card.path() + ": ";
    if (opened.unavailable) {
        message += "the file behind it (" +
                   (locks.loopFile.empty() ? std::string("unnamed") : locks.loopFile) +
                   ") cannot be opened here, and no lock can stand for it in " +
                   kDataLockDirectory + ": " + errorText(opened.error) +
                   ". Nothing was copied: a copy through that file could run at the same time.";
        return message;
    }
    message += "its lock file " + path + " cannot be used: " + errorText(opened.error) +
               ". Nothing was copied; remove " + path + " if no copy of this card runs.";
    return message;
}

// The lock found from the device and inode of the card's data (see datalock.h), taken before
// every other one. Without it a copy goes on only where another lock meets every copy of the
// same data: a loop device whose file it locked, or an image when no process can take a data
// lock at all (a loop device's copy that cannot open the image then refuses).
CopyResult lockData(Card& card, const CardLocks& locks, LockTaker& taker) {
    const std::optional<FileId> data = card.dataFile();
    if (!data) {
        return {};
    }
    const std::string path = dataLockPath(*data);
    for (int attempt = 0; attempt < 100; ++attempt) {
        OpenedDataLock opened = openDataLock(path);
        if (!opened.fd.valid()) {
            const bool otherwiseMet =
                card.isBlockDevice() ? locks.dataFileLocked : opened.unavailable;
            if (otherwiseMet) {
                return {};
            }
            return CopyResult{kExitConfig, dataLockRefusal(card, locks, path, opened)};
        }
        if (CopyResult result = taker.take(opened.fd.get()); !result.ok()) {
            return result;
        }
        if (stillNamedBy(opened.fd.get(), path)) {
            card.holdDataLock(DataLock(std::move(opened.fd), path));
            return {};
        }
    }
    return CopyResult{kExitConfig, "cannot lock the card " + card.path() + ": its lock file " +
                                       path + " keeps being replaced. Nothing was copied."};
}

// FILE itself, or what it points to when it is a symbolic link: the link stays, its target is
// replaced. Like cp, never through a link that points nowhere, which would replace the link by
// a file.
Parsed<std::string> followedLink(const std::string& path) {
    using Result = Parsed<std::string>;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return Result::success(path);
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
        std::string result = resolved;
        std::free(resolved);
        return Result::success(std::move(result));
    }
    const int error = errno;
    const std::string link = path + " -> " + linkTarget(path);
    if (error == ENOENT) {
        return Result::failure(path + " is a symbolic link to a file that does not exist (" + link +
                               "); it is not written through");
    }
    if (error == ELOOP) {
        return Result::failure(path + " is a symbolic link in a loop of links (" + link +
                               "); it is not written through");
    }
    return Result::failure("cannot follow the symbolic link " + link + ": " + errorText(error));
}
}  // namespace

CopyResult lockCard(Card& card, CardAccess access, const std::function<void()>& onWaiting) {
    LockTaker taker(card, access, onWaiting);
    const CardLocks locks = cardLocks(card);
    if (CopyResult result = lockData(card, locks, taker); !result.ok()) {
        return result;
    }
    for (const int fd : locks.fds) {
        if (CopyResult result = taker.take(fd); !result.ok()) {
            return result;
        }
    }
    if (access == CardAccess::ReadWrite) {
        if (std::string error = card.openExclusively(); !error.empty()) {
            const int stopped = interruptSignal();
            return CopyResult{stopped != 0 ? 128 + stopped : kExitConfig, error};
        }
    }
    return {};
}

Parsed<PullTarget> checkPullTarget(const std::string& path, const Card& card) {
    using Result = Parsed<PullTarget>;
    if (path.empty()) {
        return Result::failure("no file name given");
    }
    PullTarget target;
    target.path = path;
    const Parsed<std::string> followed = followedLink(path);
    if (!followed) {
        return Result::failure(followed.error);
    }
    const std::string& resolvedPath = *followed.value;
    const std::size_t slash = resolvedPath.rfind('/');
    target.dirPath = slash == std::string::npos ? std::string(".")
                     : slash == 0               ? std::string("/")
                                                : resolvedPath.substr(0, slash);
    target.name = slash == std::string::npos ? resolvedPath : resolvedPath.substr(slash + 1);
    if (target.name.empty() || target.name == "." || target.name == "..") {
        // "exact/": a name that only a directory may have, given to a file that is none.
        const std::string named = resolvedPath.substr(0, resolvedPath.find_last_not_of('/') + 1);
        struct stat st {};
        if (!named.empty() && ::stat(named.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            return Result::failure(path + ": " + named +
                                   " is not a directory; give the name of a disk file, without "
                                   "a slash at its end");
        }
        return Result::failure(path + " names a directory; give the name of a disk file");
    }
    target.dir.reset(::open(target.dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir.valid()) {
        if (errno == ENOENT) {
            return Result::failure("cannot create " + path + ": the directory " + target.dirPath +
                                   " does not exist");
        }
        return Result::failure("cannot create " + path + ": " + target.dirPath + ": " +
                               errorText(errno));
    }
    struct stat st {};
    const bool exists = ::fstatat(target.dir.get(), target.name.c_str(), &st, 0) == 0;
    if (card.isNamedBy(target.dir.get(), target.name)) {
        return Result::failure(path + " is " + asCard(card, st) +
                               ": a volume pulled into it would replace the whole card; give "
                               "another file name");
    }
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            return Result::failure(path + " is a directory; give the name of a disk file");
        }
        if (!S_ISREG(st.st_mode)) {
            return Result::failure(path + " exists and is not a regular file; it is not replaced");
        }
    }
    return Result::success(std::move(target));
}

CopyResult pullVolume(const Card& card, std::uint64_t volume, const PullTarget& target,
                      const ProgressFn& progress) {
    AtomicOutput output(target);
    if (std::string error = output.create(); !error.empty()) {
        return ioError(error);
    }
    const std::uint64_t total = card.volumeSize();
    const std::uint64_t start = card.volumeOffset(volume);
    CardIo reads(card);
    if (card.isBlockDevice()) {
        reads.dropCache(start, total);
    }
    ::posix_fadvise(card.fd(), static_cast<off_t>(start), static_cast<off_t>(total),
                    POSIX_FADV_SEQUENTIAL);
    AlignedBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, total)));
    std::uint64_t done = 0;
    if (progress) {
        progress(CopyPhase::Copy, 0, total);
    }
    while (done < total) {
        if (interruptSignal() != 0) {
            return interrupted(output.unchangedText());
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
        const ssize_t got = reads.read(buffer.data(), count, start + done);
        if (got < 0) {
            return ioError("cannot read " + cardPlace(card, start + done) + ": " +
                           errorText(errno) + "; " + output.unchangedText());
        }
        if (static_cast<std::size_t>(got) < count) {
            return ioError("the card " + card.path() + " ended at byte " +
                           std::to_string(start + done + static_cast<std::uint64_t>(got)) +
                           ", inside volume " + std::to_string(volume) + "; " +
                           output.unchangedText());
        }
        if (pwriteFull(output.fd(), buffer.data(), count, done) < count) {
            return ioError("cannot write " + target.path + ": " + errorText(errno) + "; " +
                           output.unchangedText());
        }
        // Starts writing to disk now, so the final fsync finds little left to do.
        ::sync_file_range(output.fd(), static_cast<off_t>(done), static_cast<off_t>(count),
                          SYNC_FILE_RANGE_WRITE);
        done += count;
        if (progress) {
            progress(CopyPhase::Copy, done, total);
        }
    }
    return output.commit();
}

CopyResult keepVolume(const Card& card, std::uint64_t volume, const std::string& dirPath,
                      std::optional<FileId> reading, KeptVolume& kept) {
    const std::uint64_t total = card.volumeSize();
    const std::uint64_t start = card.volumeOffset(volume);
    AlignedBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, total)));
    CardIo reads(card);
    if (card.isBlockDevice()) {
        reads.dropCache(start, total);
    }
    const auto readChunk = [&](std::uint64_t done) -> CopyResult {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
        const ssize_t got = reads.read(buffer.data(), count, start + done);
        if (got < 0) {
            return ioError("cannot read " + cardPlace(card, start + done) + ": " +
                           errorText(errno));
        }
        if (static_cast<std::size_t>(got) < count) {
            return ioError("the card " + card.path() + " ended at byte " +
                           std::to_string(start + done + static_cast<std::uint64_t>(got)) +
                           ", inside volume " + std::to_string(volume));
        }
        return {};
    };
    if (CopyResult result = readChunk(0); !result.ok()) {
        return result;
    }
    // The disk's name goes into the file's name; the time is the push's.
    const std::size_t headerBytes =
        std::min<std::size_t>(kVolumeHeaderBytes, static_cast<std::size_t>(total));
    const VolumeHeader header = readVolumeHeader(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), headerBytes), total);
    // The chunks up to the first that is not all fill hold that fill alone; an empty volume
    // is not kept, and takes no room where it would be.
    const unsigned char fill = buffer.data()[0];
    const auto countAt = [&](std::uint64_t done) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
    };
    const auto isFill = [&](std::uint64_t done) {
        return isEmptyFill(
                   std::string_view(reinterpret_cast<const char*>(buffer.data()), countAt(done))) &&
               buffer.data()[0] == fill;
    };
    std::uint64_t firstData = 0;
    while (firstData < total && isFill(firstData)) {
        firstData += countAt(firstData);
        if (firstData < total) {
            if (CopyResult result = readChunk(firstData); !result.ok()) {
                return result;
            }
        }
    }
    if (firstData == total) {
        kept.wasEmpty = true;
        return {};
    }
    if (std::string error = makeReplacedVolumesDirectory(dirPath); !error.empty()) {
        return ioError(error);
    }
    PullTarget target;
    target.dirPath = dirPath;
    target.keptVolume = true;
    target.dir.reset(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir.valid()) {
        return ioError("cannot open the directory " + dirPath + ": " + errorText(errno));
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    for (unsigned count = 1;; ++count) {
        target.name = keptVolumeName(volume, local, header.name, count);
        struct stat st {};
        if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            break;
        }
    }
    target.path = dirPath + "/" + target.name;
    AtomicOutput output(target);
    if (std::string error = output.create(); !error.empty()) {
        return ioError(error);
    }
    for (std::uint64_t done = 0; done < total;) {
        if (interruptSignal() != 0) {
            return interrupted(output.unchangedText());
        }
        const std::size_t count = countAt(done);
        if (done < firstData) {
            // The buffer holds the first chunk of data by now; this one was all fill.
            std::vector<unsigned char> filled(count, fill);
            if (pwriteFull(output.fd(), filled.data(), count, done) < count) {
                return ioError("cannot write " + target.path + ": " + errorText(errno) + "; " +
                               output.unchangedText());
            }
            done += count;
            continue;
        }
        if (done > firstData) {
            if (CopyResult result = readChunk(done); !result.ok()) {
                return result;
            }
        }
        if (pwriteFull(output.fd(), buffer.data(), count, done) < count) {
            return ioError("cannot write " + target.path + ": " + errorText(errno) + "; " +
                           output.unchangedText());
        }
        done += count;
    }
    if (CopyResult result = output.commit(); !result.ok()) {
        return result;
    }
    kept.path = target.path;
    kept.pastLimits = removeOldKeptVolumes(target.dir.get(), target.name, reading);
    return {};
}

Parsed<SourceFile> openSourceFile(const std::string& path) {
    using Result = Parsed<SourceFile>;
    if (path.empty()) {
        return Result::failure("no file name given");
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return Result::failure(path + " does not exist");
        }
        return Result::failure("cannot open " + path + ": " + errorText(errno));
    }
    SourceFile source;
    if (::fstat(fd.get(), &source.opened) != 0) {
        return Result::failure("cannot examine " + path + ": " + errorText(errno));
    }
    // Files under /proc report 0 bytes too; a copy of them would only zero the volume.
    if (S_ISREG(source.opened.st_mode) && source.opened.st_size == 0) {
        return Result::failure(path +
                               " is empty (its size is 0 bytes); there is nothing to copy "
                               "into the volume");
    }
    source.fd = std::move(fd);
    source.size = static_cast<std::uint64_t>(source.opened.st_size);
    // Files under /sys report a size of a page and hold a line: looked at where the size says
    // the last byte is.
    if (S_ISREG(source.opened.st_mode)) {
        unsigned char last = 0;
        const ssize_t got = preadFull(source.fd.get(), &last, 1, source.size - 1);
        if (got == 0) {
            return Result::failure(fewerBytesText(path, source.size) + "; nothing was written");
        }
        if (got < 0) {
            return Result::failure("cannot read " + path + ": " + errorText(errno));
        }
    }
    return Result::success(std::move(source));
}

std::string checkSourceFile(const SourceFile& source, const std::string& path, const Card& card) {
    const struct stat& st = source.opened;
    if (card.isSameFile(st) || card.isBackingFile(st)) {
        return path + " is " + asCard(card, st) + "; a volume cannot be written from the card";
    }
    if (S_ISDIR(st.st_mode)) {
        return path + " is a directory, not a disk file";
    }
    if (!S_ISREG(st.st_mode)) {
        return path + " is not a regular file";
    }
    if (source.size > card.volumeSize()) {
        return path + " holds " + counted(source.size, "byte", "bytes") +
               ", more than one volume of " + counted(card.volumeSize(), "byte", "bytes");
    }
    ::posix_fadvise(source.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return {};
}

CopyResult pushVolume(const Card& card, std::uint64_t volume, const SourceFile& source,
                      const std::string& path, const ProgressFn& progress) {
    return VolumePush(card, volume, source, path, progress).run();
}

}  // namespace quillfen
