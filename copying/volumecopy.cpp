#include "volumecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers.h"
#include "keptfile.h"
#include "pushverify.h"
#include "replacedvolumes.h"
#include "stopsignals.h"
#include "volumeheader.h"
#include "volumereader.h"

namespace quillfen {
namespace {

// Bytes per write once an image's size was seen to move: a cut that lands between the look at
// its size and a write makes the image grow again by at most this much.
constexpr std::size_t kPieceNearMovedSize = std::size_t{64} * 1024;

// What a look at a volume before it is kept found: the disk's name in its first bytes, and
// where its data begin after the chunks that hold one fill value alone.
struct FillScan {
    VolumeHeader header;
    unsigned char fill = 0;
    std::uint64_t firstData = 0;  // the volume's size when it is all fill
};

bool isFillChunk(VolumeReader& reader, std::uint64_t done, unsigned char fill) {
    const unsigned char* bytes = reader.chunk();
    return isEmptyFill(
               std::string_view(reinterpret_cast<const char*>(bytes), reader.countAt(done))) &&
           bytes[0] == fill;
}

// Reads chunks until the first that is not all the first byte's value; the reader holds that
// one when it returns.
CopyResult scanForFill(VolumeReader& reader, FillScan& scan) {
    if (CopyResult result = reader.readChunk(0); !result.ok()) {
        return result;
    }
    const std::uint64_t total = reader.size();
    // The disk's name goes into the file's name.
    const std::size_t headerBytes =
        std::min<std::size_t>(kVolumeHeaderBytes, static_cast<std::size_t>(total));
    scan.header = readVolumeHeader(
        std::string_view(reinterpret_cast<const char*>(reader.chunk()), headerBytes), total);
    scan.fill = reader.chunk()[0];
    while (scan.firstData < total && isFillChunk(reader, scan.firstData, scan.fill)) {
        scan.firstData += reader.countAt(scan.firstData);
        if (scan.firstData < total) {
            if (CopyResult result = reader.readChunk(scan.firstData); !result.ok()) {
                return result;
            }
        }
    }
    return {};
}

// The kept file's name, after the volume, the push's time and the disk's name; counted on
// where that name is taken.
std::string freeKeptName(int dir, std::uint64_t volume, const std::string& diskName) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    for (unsigned count = 1;; ++count) {
        std::string name = keptVolumeName(volume, local, diskName, count);
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return name;
        }
    }
}

// The chunks that the scan found all fill are written from a chunk of that fill, not read
// again; the rest as read.
CopyResult writeKeptVolume(VolumeReader& reader, const FillScan& scan, KeptFile& file) {
    for (std::uint64_t done = 0; done < reader.size();) {
        if (interruptSignal() != 0) {
            return interrupted(file.notCreated());
        }
        const std::size_t count = reader.countAt(done);
        if (done < scan.firstData) {
            std::vector<unsigned char> filled(count, scan.fill);
            if (CopyResult result = file.write(filled.data(), count, done); !result.ok()) {
                return result;
            }
        } else {
            if (CopyResult result = reader.readChunk(done); !result.ok()) {
                return result;
            }
            if (CopyResult result = file.write(reader.chunk(), count, done); !result.ok()) {
                return result;
            }
        }
        done += count;
    }
    return {};
}

// A push in its steps: write the volume, flush the card, read the volume back (pushverify.h).
class VolumePush {
public:
    VolumePush(const Card& card, std::uint64_t volume, const SourceFile& source,
               const std::string& path, const ProgressFn& progress)
        : volume_(card, volume),
          card_(card),
          source_(source),
          path_(path),
          progress_(progress),
          io_(card),
          expected_(volume_.chunk) {}

    ~VolumePush() { releaseLease(); }
    VolumePush(const VolumePush&) = delete;
    VolumePush& operator=(const VolumePush&) = delete;

    CopyResult run();

private:
    CopyResult write();
    CopyResult flush() const;

    // Fills expected_ with the bytes the volume must hold at offset: the file, then zeros.
    CopyResult expectedBytes(std::uint64_t offset, std::size_t count,
                             const std::string& whatIsLeft) {
        return readVolumeBytes(source_, path_, offset, count, expected_.data(), whatIsLeft);
    }
    // What a copy that stops at byte reached of the volume leaves on the card.
    std::string leftBehind(std::uint64_t reached) const;
    std::optional<std::uint64_t> shrunkCardSize() const { return volume_.shrunkCardSize(); }
    CopyResult cardShrank(std::uint64_t cardSize, const std::string& whatIsLeft) const {
        return volume_.cardShrank(cardSize, whatIsLeft);
    }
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
    void report(CopyPhase phase, std::uint64_t done) const {
        if (progress_) {
            progress_(phase, done, volume_.total);
        }
    }
    std::size_t countAt(std::uint64_t done) const { return volume_.countAt(done); }

    const PushedVolume volume_;
    const Card& card_;
    const SourceFile& source_;
    const std::string& path_;
    const ProgressFn& progress_;
    CardIo io_;
    bool leased_ = false;
    std::uint64_t sizeAtStart_ = 0;
    bool sizeMoved_ = false;
    AlignedBuffer expected_;
};

CopyResult VolumePush::run() {
    if (CopyResult result = write(); !result.ok()) {
        return result;
    }
    return PushVerify(volume_, io_, source_, path_, progress_, expected_).run();
}

std::string VolumePush::leftBehind(std::uint64_t reached) const {
    if (reached == 0) {
        return volume_.text + " was not changed";
    }
    return volume_.text + " is now partly written, up to byte " + std::to_string(reached) + " of " +
           std::to_string(volume_.total) + "; write it again";
}

std::string VolumePush::leftOnShrunkCard(std::uint64_t reached, std::uint64_t cardSize) const {
    const std::uint64_t held =
        cardSize > volume_.start ? std::min(reached, cardSize - volume_.start) : 0;
    if (held == reached) {
        return leftBehind(reached);
    }
    std::string text = volume_.text + " was written up to byte " + std::to_string(reached) +
                       " of " + std::to_string(volume_.total) + ", but the card ";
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
    const std::uint64_t volumeEnd = volume_.start + volume_.total;
    const std::uint64_t writeStart = volume_.start + done;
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
        text += ", before the end of " + volume_.text + " at byte " + std::to_string(volumeEnd);
    }
    text += ": bytes " + std::to_string(zeros) + " to " + std::to_string(writeStart - 1) +
            " of the card read as zeros now, and may be a hole where the cut took what they held; ";
    if (zeros > volume_.start) {
        text += volume_.text + " holds the file's bytes up to byte " +
                std::to_string(zeros - volume_.start) + " and from byte " + std::to_string(done) +
                " to byte " + std::to_string(reached) + " of " + std::to_string(volume_.total);
    } else {
        text += volume_.text + " holds the file's bytes only from byte " + std::to_string(done) +
                " to byte " + std::to_string(reached) + " of " + std::to_string(volume_.total);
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
    for (std::uint64_t done = 0; done < volume_.total;) {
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
        const std::size_t written = io_.write(expected_.data(), count, volume_.start + done);
        if (written < count) {
            const int error = errno;
            return ioError("cannot write " + cardPlace(card_, volume_.start + done + written) +
                           ": " + errorText(error) + "; " + leftBehind(done + written));
        }
        ::sync_file_range(card_.fd(), static_cast<off_t>(volume_.start + done),
                          static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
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
        return ioError("cannot flush the card " + card_.path() + ": " + errorText(errno) + "; " +
                       volume_.text +
                       " was written to its end but may be only partly on the card; " +
                       "write it again");
    }
    return {};
}

}  // namespace

CopyResult pullVolume(const Card& card, std::uint64_t volume, const PullTarget& target,
                      const ProgressFn& progress) {
    PullOutput output(target);
    if (std::string error = output.create(); !error.empty()) {
        return ioError(error);
    }
    VolumeReader reader(card, volume);
    const std::uint64_t total = reader.size();
    ::posix_fadvise(card.fd(), static_cast<off_t>(card.volumeOffset(volume)),
                    static_cast<off_t>(total), POSIX_FADV_SEQUENTIAL);
    if (progress) {
        progress(CopyPhase::Copy, 0, total);
    }
    for (std::uint64_t done = 0; done < total;) {
        if (interruptSignal() != 0) {
            return interrupted(output.unchangedText());
        }
        const std::size_t count = reader.countAt(done);
        if (CopyResult result = reader.readChunk(done); !result.ok()) {
            return withWhatIsLeft(std::move(result), output.unchangedText());
        }
        if (CopyResult result = output.write(reader.chunk(), count, done); !result.ok()) {
            return result;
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
    VolumeReader reader(card, volume);
    FillScan scan;
    if (CopyResult result = scanForFill(reader, scan); !result.ok()) {
        return result;
    }
    // An empty volume is not kept, and takes no room where it would be.
    if (scan.firstData == reader.size()) {
        kept.wasEmpty = true;
        return {};
    }
    if (std::string error = makeReplacedVolumesDirectory(dirPath); !error.empty()) {
        return ioError(error);
    }
    const UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return ioError("cannot open the directory " + dirPath + ": " + errorText(errno));
    }
    const std::string name = freeKeptName(dir.get(), volume, scan.header.name);
    KeptFile file(dir.get(), dirPath, name);
    if (std::string error = file.create(); !error.empty()) {
        return ioError(error);
    }
    if (CopyResult result = writeKeptVolume(reader, scan, file); !result.ok()) {
        return result;
    }
    if (CopyResult result = file.commit(); !result.ok()) {
        return result;
    }
    kept.path = file.path();
    kept.pastLimits = removeOldKeptVolumes(dir.get(), name, reading);
    return {};
}

CopyResult pushVolume(const Card& card, std::uint64_t volume, const SourceFile& source,
                      const std::string& path, const ProgressFn& progress) {
    return VolumePush(card, volume, source, path, progress).run();
}

}  // namespace quillfen
