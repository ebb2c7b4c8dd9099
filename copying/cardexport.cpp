/*
 * Exports a range of a card's volumes into a folder as one file per non-empty volume, with a
 * manifest that lists each volume's state, name, size, SHA-256, file and date. CardExport::run
 * opens the folder, loads the last manifest and the journal of an interrupted run, calls
 * exportVolume for each volume in order, then finish. A volume's file is reused, renamed from an
 * older file with the same bytes, or written anew. Each finished volume is appended to the journal
 * after its file and the folder are flushed, which lets a rerun skip it. finish moves displaced
 * files into removed/, writes the manifest only when its text changed, and deletes the journal.
 */
#include "cardexport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "cardset.h"
#include "helpers.h"
#include "pulloutput.h"
#include "sha256.h"
#include "stopsignals.h"
#include "volumeheader.h"
#include "volumereader.h"

namespace quillfen {
namespace {

// Manifests of cards of many thousand volumes fit in this.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} * 1024 * 1024;
// How far past the current volume an image file is asked to read ahead, so the next volume's bytes
// stream in.
constexpr std::uint64_t kReadAheadBytes = std::uint64_t{8} * 1024 * 1024;

// Loops over short writes and retries EINTR; on any other failure returns false with errno left
// set for the caller's message.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Does not follow symlinks, so a link bearing a file's name counts as absent; every name taken
// from the manifest or journal is checked this way before it is trusted.
bool isRegularFile(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The volume read once into memory, hashed chunk by chunk as it is read.
struct ReadVolume {
    // Points into CardExport::volumeBytes_, so it is valid only until the next volume is read.
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::string sha256;
    VolumeHeader header;
    // Set when the whole volume is empty fill; such a volume gets no file.
    bool empty = false;
};

// One object per run. The referenced arguments are held by reference, so they must outlive it, as
// they do in exportCard.
class CardExport {
public:
    CardExport(const Card& card, const VolumeRange& range, const std::string& dirPath,
               const SetProgressFn& progress, ExportSummary& summary)
        : card_(card), range_(range), dirPath_(dirPath), progress_(progress), summary_(summary) {}

    CopyResult run();

private:
    CopyResult openFolder();
    CopyResult readManifestAndJournal();
    CopyResult exportVolume(std::uint64_t volume, Sha256& hash);
    CopyResult readVolume(std::uint64_t volume, Sha256& hash, ReadVolume& read);
    CopyResult writeFile(const std::string& name, const unsigned char* data, std::size_t size);
    // Moves the file out of the way into removed/, under a name free there; its new place.
    Parsed<std::string> moveToRemoved(const std::string& file);
    CopyResult flushFolder() const;
    CopyResult journal(const SetEntry& entry);
    CopyResult finish();
    std::string path(const std::string& file) const { return dirPath_ + "/" + file; }
    // Takes a file of these bytes that no volume of this run claimed, or empty.
    std::string takeUnclaimed(const std::string& sha256);

    const Card& card_;
    const VolumeRange range_;
    const std::string& dirPath_;
    const SetProgressFn& progress_;
    ExportSummary& summary_;
    UniqueFd dir_;
    UniqueFd journal_;
    SetEntries previous_;  // the manifest as the last export wrote it
    // The last manifest's exact text; finish compares against it to skip rewriting an identical
    // manifest.
    std::string previousText_;
    SetEntries resumed_;  // the journal of a run that was interrupted
    SetEntries entries_;  // this run's, in the range
    // Files whose bytes no volume of this run claimed yet, by their SHA-256.
    std::multimap<std::string, std::string> unclaimed_;
    // File names this run's entries already use; moves, renames and reuse skip any name in it so
    // two volumes cannot share one file.
    std::set<std::string> claimed_;
    std::map<std::string, std::string> renamedTo_;  // files of disks that moved, to their names
    // Volumes that the last manifest lists but that are empty now; handled in finish, after a
    // later volume may have taken their file by rename.
    std::vector<std::uint64_t> emptied_;
    // Allocated on the first volume read, at that volume's size, and reused for all later ones.
    std::unique_ptr<AlignedBuffer> volumeBytes_;
};

// Exit status for problems with the user's folder or its files, as opposed to I/O failures.
CopyResult usageError(std::string message) {
    return CopyResult{kExitUsage, std::move(message)};
}

// Every later step works through dir_ with *at calls, so they all act on the directory opened
// here.
CopyResult CardExport::openFolder() {
    if (CopyResult checked = checkSetFolder(dirPath_); !checked.ok()) {
        return checked;
    }
    dir_.reset(::open(dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.valid()) {
        return ioError("cannot open the folder " + dirPath_ + ": " + errorText(errno));
    }
    return {};
}

// A missing manifest means a first export; any other read failure is an I/O error, and an
// unparsable manifest stops the run before anything is written. The journal is used only when it
// reads successfully.
CopyResult CardExport::readManifestAndJournal() {
    const std::uint64_t count = card_.volumeCount();
    const std::string manifestPath = path(kManifestName);
    const SmallFile manifest = readSmallFile(manifestPath, kMaxManifestBytes);
    if (manifest.read()) {
        auto parsed = parseManifest(manifest.text, manifestPath, count);
        if (!parsed) {
            return usageError(parsed.error + "; nothing was exported");
        }
        previous_ = std::move(*parsed.value);
        previousText_ = manifest.text;
    } else if (manifest.status != SmallFile::Status::Missing) {
        return ioError("cannot read " + manifestPath + ": " + errorText(manifest.error));
    }
    const std::string journalPath = path(kJournalName);
    const SmallFile journal = readSmallFile(journalPath, kMaxManifestBytes);
    if (journal.read()) {
        auto parsed = parseJournal(journal.text, journalPath, count);
        if (!parsed) {
            return usageError(parsed.error + "; remove it to export from the start");
        }
        resumed_ = std::move(*parsed.value);
    }
    // The files of the last export in the range, free to be taken by a disk that moved.
    for (const auto& [volume, entry] : previous_) {
        // Only files of volumes in this range that are not gone and still exist are offered for
        // reuse.
        if (volume >= range_.first && volume <= range_.last &&
            entry.state != SetEntry::State::Gone && isRegularFile(dir_.get(), entry.file)) {
            unclaimed_.emplace(entry.sha256, entry.file);
        }
    }
    return {};
}

// Erases the match it returns, so two volumes with identical bytes take two different old files,
// one each.
std::string CardExport::takeUnclaimed(const std::string& sha256) {
    const auto [first, last] = unclaimed_.equal_range(sha256);
    for (auto it = first; it != last; ++it) {
        if (claimed_.count(it->second) == 0 && isRegularFile(dir_.get(), it->second)) {
            std::string file = it->second;
            unclaimed_.erase(it);
            return file;
        }
    }
    return {};
}

// Reads the volume chunk by chunk into the shared buffer, feeding each chunk to hash, then
// classifies the bytes and parses the header from them.
CopyResult CardExport::readVolume(std::uint64_t volume, Sha256& hash, ReadVolume& read) {
    VolumeReader reader(card_, volume);
    const std::uint64_t total = reader.size();
    ::posix_fadvise(card_.fd(), static_cast<off_t>(card_.volumeOffset(volume)),
                    static_cast<off_t>(total), POSIX_FADV_SEQUENTIAL);
    // One buffer for every volume: a new one for each would cost its pages again each time.
    if (!volumeBytes_) {
        volumeBytes_ = std::make_unique<AlignedBuffer>(static_cast<std::size_t>(total));
    }
    read.data = volumeBytes_->data();
    read.size = static_cast<std::size_t>(total);
    for (std::uint64_t done = 0; done < total;) {
        // Checked before every chunk so a stop signal ends a long read promptly.
        if (interruptSignal() != 0) {
            return interrupted("volume " + std::to_string(volume) + " was not exported");
        }
        const std::size_t count = reader.countAt(done);
        if (CopyResult result = reader.readChunkInto(done, volumeBytes_->data() + done);
            !result.ok()) {
            return result;
        }
        hash.add(volumeBytes_->data() + done, count);
        done += count;
    }
    read.sha256 = hash.finish();
    const std::string_view all(reinterpret_cast<const char*>(read.data), read.size);
    read.empty = isEmptyFill(all);
    // When the volume is shorter than kVolumeHeaderBytes, substr just yields the shorter view.
    read.header = readVolumeHeader(all.substr(0, kVolumeHeaderBytes), total);
    return {};
}

// Fsyncing the directory makes creates, renames and unlinks in it durable before the journal
// records them.
CopyResult CardExport::flushFolder() const {
    if (::fsync(dir_.get()) != 0) {
        return ioError("cannot flush the folder " + dirPath_ + ": " + errorText(errno));
    }
    return {};
}

Parsed<std::string> CardExport::moveToRemoved(const std::string& file) {
    using Result = Parsed<std::string>;
    // EEXIST is fine: removed/ is reused across runs.
    if (::mkdirat(dir_.get(), kRemovedFolder, 0777) != 0 && errno != EEXIST) {
        return Result::failure("cannot create " + path(kRemovedFolder) + ": " + errorText(errno));
    }
    // Takes the part after the last slash; with no slash, rfind gives npos and npos + 1 wraps to
    // 0, keeping the whole name.
    const std::string base = file.substr(file.rfind('/') + 1);
    // The size check keeps a bare ".dsk" from becoming an empty stem.
    const std::string stem =
        base.size() > 4 && base.ends_with(".dsk") ? base.substr(0, base.size() - 4) : base;
    // "a.dsk" goes to removed/a.dsk, then removed/a-2.dsk, removed/a-3.dsk and so on; a name
    // without ".dsk", such as "notes", tries removed/notes then removed/notes-2.dsk.
    for (unsigned count = 1;; ++count) {
        const std::string moved = std::string(kRemovedFolder) + "/" +
                                  (count == 1 ? base : stem + "-" + std::to_string(count) + ".dsk");
        // renameat2 with RENAME_NOREPLACE never takes the place of a file moved there before.
        if (::renameat2(dir_.get(), file.c_str(), dir_.get(), moved.c_str(), RENAME_NOREPLACE) ==
            0) {
            ++summary_.moved;
            return Result::success(moved);
        }
        if (errno != EEXIST) {
            return Result::failure("cannot move " + path(file) + " into " + path(kRemovedFolder) +
                                   ": " + errorText(errno));
        }
    }
}

CopyResult CardExport::writeFile(const std::string& name, const unsigned char* data,
                                 std::size_t size) {
    struct statvfs fs {};
    // When fstatvfs fails the room check is skipped and the write itself reports any shortage.
    if (::fstatvfs(dir_.get(), &fs) == 0 &&
        static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < size) {
        return ioError("too little room in " + dirPath_ + " for " + name + ": " +
                       std::to_string(static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize) +
                       " bytes free, " + std::to_string(size) + " needed");
    }
    PullTarget target;
    target.path = path(name);
    target.dirPath = dirPath_;
    // PullOutput gets its own duplicate of the folder descriptor.
    target.dir.reset(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 3));
    target.name = name;
    PullOutput output(target);
    if (std::string error = output.create(); !error.empty()) {
        return ioError(error);
    }
    for (std::uint64_t done = 0; done < size;) {
        if (interruptSignal() != 0) {
            // The message from PullOutput says what remains as it was on interruption.
            return interrupted(output.unchangedText());
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, size - done));
        if (CopyResult result = output.write(data + done, count, done); !result.ok()) {
            return result;
        }
        ::sync_file_range(output.fd(), static_cast<off_t>(done), static_cast<off_t>(count),
                          SYNC_FILE_RANGE_WRITE);
        done += count;
    }
    return output.commit();
}

CopyResult CardExport::journal(const SetEntry& entry) {
    // Opened lazily on the first changed volume, so a run that changes nothing never creates a
    // journal.
    if (!journal_.valid()) {
        journal_.reset(::openat(dir_.get(), kJournalName,
                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!journal_.valid()) {
            return ioError("cannot open " + path(kJournalName) + ": " + errorText(errno));
        }
        // Flushes the folder so the journal's own name survives a crash.
        if (CopyResult flushed = flushFolder(); !flushed.ok()) {
            return flushed;
        }
    }
    const std::string line = setLine(entry);
    // Each line is made durable before the volume counts as done; a crash leaves at most a volume
    // that is simply redone.
    if (!writeAll(journal_.get(), line) || ::fdatasync(journal_.get()) != 0) {
        return ioError("cannot write " + path(kJournalName) + ": " + errorText(errno));
    }
    return {};
}

CopyResult CardExport::exportVolume(std::uint64_t volume, Sha256& hash) {
    // A journal entry from an interrupted run is trusted without rereading the card if its file
    // still exists; a gone entry or a vanished file falls through to a full export.
    if (const auto done = resumed_.find(volume); done != resumed_.end()) {
        const SetEntry& entry = done->second;
        if (entry.state != SetEntry::State::Gone && isRegularFile(dir_.get(), entry.file)) {
            claimed_.insert(entry.file);
            entries_[volume] = entry;
            ++summary_.resumed;
            return {};
        }
    }
    // Small volumes are read one short read after another: an image is asked ahead for the
    // bytes after this volume, so that the disk streams as it would for one long read. (A
    // block device's cache is dropped for each volume, so that the card itself is read.)
    if (!card_.isBlockDevice() && volume < range_.last) {
        ::posix_fadvise(card_.fd(), static_cast<off_t>(card_.volumeOffset(volume + 1)),
                        static_cast<off_t>(kReadAheadBytes), POSIX_FADV_WILLNEED);
    }
    // From here the volume is read in full and hashed, whatever the outcome.
    ReadVolume read;
    if (CopyResult result = readVolume(volume, hash, read); !result.ok()) {
        return result;
    }
    const auto before = previous_.find(volume);
    // An empty volume gets no entry now; finish adds a gone entry for it when the last manifest
    // knew it.
    if (read.empty) {
        if (before != previous_.end()) {
            emptied_.push_back(volume);
        }
        ++summary_.empty;
        return {};
    }
    SetEntry entry;
    entry.volume = volume;
    const bool disk = read.header.kind == VolumeHeader::Kind::Disk;
    entry.state = disk ? SetEntry::State::Disk : SetEntry::State::Other;
    entry.name = disk ? read.header.name : std::string();
    entry.size = read.size;
    entry.sha256 = read.sha256;
    entry.file = exportedFileName(volume, entry.name);
    // Unchanged means the same bytes under the same file name, still present and not yet taken by
    // an earlier volume this run.
    if (before != previous_.end() && before->second.state != SetEntry::State::Gone &&
        before->second.sha256 == entry.sha256 && before->second.file == entry.file &&
        claimed_.count(entry.file) == 0 && isRegularFile(dir_.get(), entry.file)) {
        // Left as it is, date and all.
        entry.date = before->second.date;
        claimed_.insert(entry.file);
        entries_[volume] = entry;
        ++summary_.unchanged;
        return {};
    }
    // What has this volume's file name now is older content: kept in removed/, never lost,
    // unless the file is one of the same bytes that only needs its name.
    std::string same = takeUnclaimed(entry.sha256);
    // Moving rather than overwriting keeps the older content in removed/.
    if (same != entry.file && isRegularFile(dir_.get(), entry.file) &&
        claimed_.count(entry.file) == 0) {
        const Parsed<std::string> moved = moveToRemoved(entry.file);
        if (!moved) {
            return ioError(moved.error);
        }
        // An unclaimed file that was just moved stays available under its new path, so a later
        // volume with those bytes can still take it.
        for (auto& [sha256, file] : unclaimed_) {
            if (file == entry.file) {
                file = *moved.value;
            }
        }
    }
    entry.date = utcNow();
    // The name already holds these bytes, as when the old entry differed only in its file; the
    // previous date is kept when there was one.
    if (same == entry.file) {
        ++summary_.unchanged;
        entry.date = before != previous_.end() ? before->second.date : entry.date;
    } else if (!same.empty()) {
        if (::renameat(dir_.get(), same.c_str(), dir_.get(), entry.file.c_str()) != 0) {
            return ioError("cannot rename " + path(same) + " to " + entry.file + ": " +
                           errorText(errno));
        }
        // Lets finish point a gone volume's entry at the file its bytes now live in.
        renamedTo_[same] = entry.file;
        ++summary_.renamed;
    } else {
        if (CopyResult result = writeFile(entry.file, read.data, read.size); !result.ok()) {
            return result;
        }
        ++summary_.written;
    }
    // The rename or new file must be durable before the journal says so.
    if (CopyResult flushed = flushFolder(); !flushed.ok()) {
        return flushed;
    }
    claimed_.insert(entry.file);
    entries_[volume] = entry;
    return journal(entry);
}

// The emptied volumes' files into removed/ (unless a disk that moved took one), the files no
// volume claims now after them, then the manifest, and the journal goes.
CopyResult CardExport::finish() {
    // previous_.at cannot throw: only volumes found in previous_ were put in emptied_. An entry
    // already gone is kept as it was but still counted.
    for (const std::uint64_t volume : emptied_) {
        SetEntry entry = previous_.at(volume);
        if (entry.state != SetEntry::State::Gone) {
            entry.state = SetEntry::State::Gone;
            entry.date = utcNow();
            // Its bytes went with a disk that moved: the file that holds them now.
            if (const auto renamed = renamedTo_.find(entry.file); renamed != renamedTo_.end()) {
                entry.file = renamed->second;
            } else if (claimed_.count(entry.file) == 0 && isRegularFile(dir_.get(), entry.file)) {
                const Parsed<std::string> moved = moveToRemoved(entry.file);
                if (!moved) {
                    return ioError(moved.error);
                }
                entry.file = *moved.value;
            }
        }
        entries_[volume] = entry;
        ++summary_.gone;
    }
    // Entries outside the range and gone entries that are still empty carry over unchanged, so the
    // manifest keeps describing the whole card.
    for (const auto& [volume, entry] : previous_) {
        // Outside the range as they were; gone and still empty, too.
        const bool outside = volume < range_.first || volume > range_.last;
        if (outside || (entry.state == SetEntry::State::Gone && entries_.count(volume) == 0)) {
            entries_[volume] = entry;
        }
    }
    // Old files no volume took and not already in removed/ are moved there; rfind with position 0
    // is a prefix test.
    for (const auto& [sha256, file] : unclaimed_) {
        if (claimed_.count(file) == 0 && file.rfind(std::string(kRemovedFolder) + "/", 0) != 0 &&
            isRegularFile(dir_.get(), file)) {
            if (const Parsed<std::string> moved = moveToRemoved(file); !moved) {
                return ioError(moved.error);
            }
        }
    }
    if (CopyResult flushed = flushFolder(); !flushed.ok()) {
        return flushed;
    }
    // entries_ is ordered by volume number, so the manifest lists volumes in ascending order.
    std::string text = std::string(kManifestFirstLine) + "\n";
    for (const auto& [volume, entry] : entries_) {
        text += setLine(entry);
    }
    // A manifest that says the same stays as it is, as the files do.
    if (text != previousText_) {
        const ReplacedFile replaced =
            replaceFile(dirPath_, kManifestName, text, 0666 & ~currentUmask());
        if (replaced.error != 0) {
            return ioError("cannot write " + path(kManifestName) + ": " +
                           errorText(replaced.error));
        }
    }
    // The journal is closed before it is removed; ENOENT only means this run wrote no journal, as
    // when nothing changed.
    journal_ = UniqueFd();
    if (::unlinkat(dir_.get(), kJournalName, 0) != 0 && errno != ENOENT) {
        return ioError("cannot remove " + path(kJournalName) + ": " + errorText(errno));
    }
    // Makes the manifest replacement and the journal's removal durable.
    return flushFolder();
}

// Steps run in order and the first failure ends the run, leaving the journal for a resume.
CopyResult CardExport::run() {
    if (CopyResult result = openFolder(); !result.ok()) {
        return result;
    }
    if (CopyResult result = readManifestAndJournal(); !result.ok()) {
        return result;
    }
    Sha256 hash;
    if (!hash.valid()) {
        return ioError("cannot hash the volumes: " + hash.error());
    }
    SetProgress shown;
    // Range 3..5 gives 3 volumes, and bytesTotal is 3 times the card's volume size.
    shown.volumesTotal = range_.last - range_.first + 1;
    shown.bytesTotal = shown.volumesTotal * card_.volumeSize();
    for (std::uint64_t volume = range_.first; volume <= range_.last; ++volume) {
        // Reported before each volume and once after the last, so the final call shows everything
        // done.
        if (progress_) {
            progress_(shown);
        }
        if (CopyResult result = exportVolume(volume, hash); !result.ok()) {
            return result;
        }
        ++shown.volumesDone;
        shown.bytesDone += card_.volumeSize();
    }
    if (progress_) {
        progress_(shown);
    }
    return finish();
}

}  // namespace

// stat follows symlinks, so a link to a folder is accepted.
CopyResult checkSetFolder(const std::string& dirPath) {
    struct stat st {};
    if (::stat(dirPath.c_str(), &st) != 0) {
        return usageError("the folder " + dirPath + " cannot be used: " + errorText(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return usageError(dirPath + " is not a folder");
    }
    return {};
}

CopyResult exportCard(const Card& card, const VolumeRange& range, const std::string& dirPath,
                      const SetProgressFn& progress, ExportSummary& summary) {
    return CardExport(card, range, dirPath, progress, summary).run();
}

}  // namespace quillfen
