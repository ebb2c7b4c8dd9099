// The CF card as volpull.exe and volpush.exe see it: where it is, how large its volumes
// are, and which volume a command line names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basictypes.h"
#include "datalock.h"
#include "fileidentity.h"
#include "helpers.h"

namespace quillfen {

// Volume size used when neither card.conf nor QUILLFEN_VOLUME_SIZE sets one.
inline constexpr std::uint64_t kDefaultVolumeSize = 409600;

// Larger files are no card.conf a person wrote.
inline constexpr std::size_t kMaxCardConfigBytes = std::size_t{64} * 1024;

inline constexpr std::string_view kCardVariable = "QUILLFEN_CARD";
inline constexpr std::string_view kVolumeSizeVariable = "QUILLFEN_VOLUME_SIZE";

// A volume size: a whole number of bytes from 1, optionally followed by K (KiB) or M (MiB).
Parsed<std::uint64_t> parseVolumeSize(std::string_view text);

// The VOLUME argument: decimal digits only, naming a volume from 1 to volumeCount.
Parsed<std::uint64_t> parseVolumeNumber(std::string_view text, std::uint64_t volumeCount);

// FROM-TO, or a single volume, of volumes 1 to volumeCount; empty text names them all. Each
// number is refused as a VOLUME would be.
struct VolumeRange {
    std::uint64_t first = 1;
    std::uint64_t last = 0;
};
Parsed<VolumeRange> parseVolumeRange(std::string_view text, std::uint64_t volumeCount);

struct CardConfig {
    std::optional<std::string> card;
    std::optional<std::uint64_t> volumeSize;
};

// The text of card.conf; fileName only serves the error messages ("FILE:LINE: ...").
Parsed<CardConfig> parseCardConfig(std::string_view text, std::string_view fileName);

// The parts of the process environment the tools read; tests build their own.
struct Environment {
    std::optional<std::string> xdgConfigHome;
    std::optional<std::string> home;
    std::optional<std::string> card;
    std::optional<std::string> volumeSize;
    std::optional<std::string> xdgStateHome;

    static Environment fromProcess();
};

// $XDG_CONFIG_HOME/Quillfen/card.conf, else $HOME/.config/Quillfen/card.conf; empty if
// neither variable gives an absolute directory.
std::string cardConfigPath(const Environment& env);

struct CardSettings {
    std::string configPath;
    std::string card;  // empty when no card is configured
    std::string cardSource;
    std::uint64_t volumeSize = kDefaultVolumeSize;
    std::string volumeSizeSource;
    std::string warning;  // why card.conf was not used, when the environment made it unneeded
};

// card.conf (when it exists) overridden by QUILLFEN_CARD and QUILLFEN_VOLUME_SIZE. With both
// variables set card.conf is not needed, so a card.conf that cannot be read or parsed only
// gives a warning.
Parsed<CardSettings> loadCardSettings(const Environment& env);

// Tells where the card can be set; ends every message about a missing or unusable card.
std::string howToSetCard(const CardSettings& settings);

class Card {
public:
    // fileId is the image file, or the device node of a block device; device the block device.
    Card(UniqueFd fd, std::string path, std::uint64_t size, bool blockDevice,
         std::uint64_t volumeSize, FileId fileId, dev_t device)
        : fd_(std::move(fd)),
          path_(std::move(path)),
          size_(size),
          blockDevice_(blockDevice),
          volumeSize_(volumeSize),
          fileId_(fileId),
          device_(device) {}

    // Where the data are read and written.
    int fd() const { return exclusiveFd_.valid() ? exclusiveFd_.get() : fd_.get(); }
    // The descriptor the card was opened with: an image card's lock, and the node of a block
    // device that its lock falls back to.
    int lockFd() const { return fd_.get(); }
    // Keeps a descriptor whose lock stands for the card, for the rest of the run.
    void holdLock(UniqueFd fd) { heldLocks_.push_back(std::move(fd)); }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    bool isBlockDevice() const { return blockDevice_; }
    dev_t device() const { return device_; }
    std::uint64_t volumeSize() const { return volumeSize_; }
    std::uint64_t volumeCount() const { return size_ / volumeSize_; }
    std::uint64_t volumeOffset(std::uint64_t volume) const { return (volume - 1) * volumeSize_; }

    // Whether a file with this status is the card: the image file under any name, or a node
    // of the card's block device.
    bool isSameFile(const struct stat& st) const;

    // For a loop device, the file that holds its data; then any name of that file is the
    // card's data too.
    void setBackingFile(std::optional<FileId> file) { backingFile_ = file; }
    const std::optional<FileId>& backingFile() const { return backingFile_; }
    // The file whose data the card is: the image, or a loop device's file; none for a disk.
    std::optional<FileId> dataFile() const {
        return blockDevice_ ? backingFile_ : std::optional<FileId>(fileId_);
    }
    void holdDataLock(DataLock lock) { dataLock_ = std::move(lock); }
    bool isBackingFile(const struct stat& st) const {
        return backingFile_ && FileId{st.st_dev, st.st_ino} == *backingFile_;
    }

    // Whether name in the directory dirFd is the card itself, so that replacing it would
    // replace the card: a node of its block device, any name of a loop device's file, or the
    // image file under the name the card is set to, after following links, or through a bind
    // mount. A hard link to an image card is another name: replacing it leaves the card under
    // its own name.
    bool isNamedBy(int dirFd, const std::string& name) const;

    // For writing a block device, opened again exclusively once the card is locked, so that
    // a card whose file system is mounted is refused (unless udisks2 opened it so already).
    // An error message, or empty.
    std::string openExclusively();

    // The card was opened by udisks2 for a user who may not open it: for writing, read-write
    // and exclusive at once, so that a push asks only once.
    void setOpenedThroughUdisks() { openedThroughUdisks_ = true; }

private:
    UniqueFd fd_;
    UniqueFd exclusiveFd_;
    std::string path_;
    std::uint64_t size_;
    bool blockDevice_;
    std::uint64_t volumeSize_;
    FileId fileId_;
    dev_t device_;
    std::optional<FileId> backingFile_;
    std::vector<UniqueFd> heldLocks_;
    DataLock dataLock_;
    bool openedThroughUdisks_ = false;
};

// Every read and write of the card's data. All names of an image share its one page cache. A
// block device keeps a cache of its own, which writes through another name of the card (its
// image, a second loop device, a node made with mknod) never reach, and which a write of part
// of a page would put back over the bytes around it, the neighbouring volumes'. So a block
// device is read and written with O_DIRECT, in whole blocks of its logical block size
// (BLKSSZGET), on the descriptor the data go through; a block that the range covers only in
// part is read first and patched. Where the device refuses O_DIRECT, its cache is used, and
// dropCache() is all that keeps a read fresh.
class CardIo {
public:
    explicit CardIo(const Card& card);
    ~CardIo() { endDirect(); }
    CardIo(const CardIo&) = delete;
    CardIo& operator=(const CardIo&) = delete;

    // As preadFull(): count bytes, fewer where the card ends, or -1 with errno.
    ssize_t read(unsigned char* buffer, std::size_t count, std::uint64_t offset);
    // As pwriteFull(): count bytes, or fewer with errno.
    std::size_t write(const unsigned char* data, std::size_t count, std::uint64_t offset);
    // Drops the card's cached pages of the range (whole pages only), before it is read.
    void dropCache(std::uint64_t offset, std::uint64_t length) const;

private:
    ssize_t readDirect(unsigned char* buffer, std::size_t count, std::uint64_t offset);
    std::size_t writeDirect(const unsigned char* data, std::size_t count, std::uint64_t offset);
    bool isAligned(const unsigned char* data, std::size_t count, std::uint64_t offset) const;
    unsigned char* bounce(std::size_t size);
    void endDirect();

    int fd_;
    int savedFlags_ = 0;
    bool direct_ = false;
    std::uint64_t block_ = 1;
    std::unique_ptr<AlignedBuffer> bounce_;
};

// Whether opening the card may ask udisks2, which may ask the user for a password.
enum class CardQuestions { Allowed, Never };

// Opens the configured card, a block device or an image file, holding at least one volume.
Parsed<Card> openCard(const CardSettings& settings, CardAccess access,
                      CardQuestions questions = CardQuestions::Allowed);

}  // namespace quillfen
