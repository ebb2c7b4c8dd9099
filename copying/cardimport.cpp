/*
 * Puts the files of an exported set back on the card in three calls, in this order: plan,
 * makeKeptSet, write. plan reads the manifest and hashes every file of the range before it reads
 * the card. For each file it derives the hash that the whole volume would have after a push: the
 * file, then zeros. It then hashes each card volume, and only volumes whose hash differs become
 * steps_. makeKeptSet makes a timestamped directory for what those volumes hold now. write then
 * handles each step with stop signals held: keep pulls the card's volume into that directory and
 * rewrites its manifest, and only after that does pushVolume write the file. listKeptSets counts
 * the directories that makeKeptSet creates.
 */
#include "cardimport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "helpers.h"
#include "pulloutput.h"
#include "replacedvolumes.h"
#include "sha256.h"
#include "stopsignals.h"
#include "volumecopy.h"
#include "volumeheader.h"
#include "volumereader.h"

namespace quillfen {
namespace {

// Cap passed to readSmallFile for the manifest: 64 MiB.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} * 1024 * 1024;
// Volume numbers past this are no card's.
constexpr std::uint64_t kMaxSetVolume = 999999;

CopyResult usageError(std::string message) {
    return CopyResult{kExitUsage, std::move(message)};
}

CopyResult verifyError(std::string message) {
    return CopyResult{kExitVerify, std::move(message)};
}

// Suffix for failures that come before anything reaches the card.
const char* const kNothingWritten = "; nothing was written";

}  // namespace

// Fills step with the entry, the file's path and an open descriptor of it. The descriptor is kept
// in step.source so that plan hashes, and pushVolume later writes, the very file that was checked
// here. The open is relative to dir with O_NOFOLLOW, so a symbolic link fails with ELOOP.
// O_NONBLOCK keeps a FIFO placed there from hanging the open.
CopyResult CardImport::checkFile(const SetEntry& entry, UniqueFd& dir, ImportStep& step) {
    step.entry = entry;
    step.path = dirPath_ + "/" + entry.file;
    const std::string named =
        ", which the manifest names for volume " + std::to_string(entry.volume) + ",";
    UniqueFd fd(
        ::openat(dir.get(), entry.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            return usageError(step.path + named + " does not exist" + kNothingWritten);
        }
        if (error == ELOOP) {
            return usageError(step.path + named +
                              " is a symbolic link; a set is read only from its own files" +
                              kNothingWritten);
        }
        return ioError("cannot open " + step.path + ": " + errorText(error) + kNothingWritten);
    }
    // fstat on the descriptor, so that type and size are those of the file opened and not of
    // whatever the name points to later.
    if (::fstat(fd.get(), &step.source.opened) != 0) {
        return ioError("cannot examine " + step.path + ": " + errorText(errno) + kNothingWritten);
    }
    if (!S_ISREG(step.source.opened.st_mode)) {
        return usageError(step.path + named + " is not a regular file" + kNothingWritten);
    }
    // A file as large as a volume is accepted; a smaller one is padded with zeros in the volume
    // hash below.
    step.source.size = static_cast<std::uint64_t>(step.source.opened.st_size);
    if (step.source.size > card_.volumeSize()) {
        return ioError(step.path + named + " is larger than a volume: " +
                       counted(step.source.size, "byte", "bytes") + ", a volume holds " +
                       counted(card_.volumeSize(), "byte", "bytes") + kNothingWritten);
    }
    step.source.fd = std::move(fd);
    return {};
}

CopyResult CardImport::plan(const SetProgressFn& progress) {
    if (CopyResult checked = checkSetFolder(dirPath_); !checked.ok()) {
        return CopyResult{checked.exitCode, checked.message + kNothingWritten};
    }
    UniqueFd dir(::open(dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return ioError("cannot open the folder " + dirPath_ + ": " + errorText(errno));
    }
    const std::string manifestPath = dirPath_ + "/" + kManifestName;
    const SmallFile manifest = readSmallFile(manifestPath, kMaxManifestBytes);
    if (manifest.status == SmallFile::Status::Missing) {
        return usageError(dirPath_ + " has no " + kManifestName +
                          ", so it is not a set that an export wrote" + kNothingWritten);
    }
    if (!manifest.read()) {
        return ioError("cannot read " + manifestPath + ": " + errorText(manifest.error));
    }
    // The parsed entries are ordered by volume, so rbegin() is the highest volume number.
    const auto parsed = parseManifest(manifest.text, manifestPath, kMaxSetVolume);
    if (!parsed) {
        return usageError(parsed.error + kNothingWritten);
    }
    // Checks every volume the manifest names, not just the range. For example, a card of 8 volumes
    // and a manifest naming volume 9 is refused even for a range of 1 to 3.
    if (!parsed.value->empty() && parsed.value->rbegin()->first > card_.volumeCount()) {
        return ioError("the card " + card_.path() + " is smaller than the set: it has " +
                       counted(card_.volumeCount(), "volume", "volumes") + ", the set has volume " +
                       std::to_string(parsed.value->rbegin()->first) + kNothingWritten);
    }
    std::vector<SetEntry> wanted;
    // The range is inclusive at both ends. Gone entries are left out, so their volumes on the card
    // are not touched.
    for (const auto& [volume, entry] : *parsed.value) {
        if (volume >= range_.first && volume <= range_.last &&
            entry.state != SetEntry::State::Gone) {
            wanted.push_back(entry);
        }
    }
    // fileHash covers the file's bytes, to compare with the manifest. volumeHash covers the same
    // bytes plus the zero padding, to compare with the card.
    Sha256 fileHash;
    Sha256 volumeHash;
    if (!fileHash.valid()) {
        return ioError("cannot hash the files: " + fileHash.error());
    }
    // Every file first: one that differs from its hash refuses the whole set.
    std::vector<ImportStep> checked(wanted.size());
    AlignedBuffer buffer(kCopyChunkBytes);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        ImportStep& step = checked[i];
        if (CopyResult result = checkFile(wanted[i], dir, step); !result.ok()) {
            return result;
        }
        // Reads at offset done in chunks of at most the buffer size. A read that returns fewer
        // bytes than asked means the file shrank after fstat.
        for (std::uint64_t done = 0; done < step.source.size;) {
            if (interruptSignal() != 0) {
                return interrupted("nothing was written");
            }
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size(), step.source.size - done));
            const ssize_t got =
                preadFull(step.source.fd.get(), buffer.data(), count, static_cast<off_t>(done));
            if (got != static_cast<ssize_t>(count)) {
                return ioError("cannot read " + step.path + ": " +
                               (got < 0 ? errorText(errno) : std::string("it became shorter")) +
                               kNothingWritten);
            }
            fileHash.add(buffer.data(), count);
            volumeHash.add(buffer.data(), count);
            done += count;
        }
        // Size and hash must both match. A single bad file stops the run before any card volume is
        // read.
        if (fileHash.finish() != step.entry.sha256 || step.source.size != step.entry.size) {
            return verifyError(step.path + " does not match the SHA-256 and size that " +
                               manifestPath + " gives it for volume " +
                               std::to_string(step.entry.volume) +
                               "; the whole set was refused and nothing was written");
        }
        // The volume as a push leaves it: the file, then zeros.
        std::fill_n(buffer.data(), buffer.size(), 0);
        // Hashes zeros without reading anything. For example, with a buffer of 4 units, a volume
        // of 10 and a file of 3, this adds zeros in counts of 4, then 3, reaching 10.
        for (std::uint64_t done = step.source.size; done < card_.volumeSize();) {
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size(), card_.volumeSize() - done));
            volumeHash.add(buffer.data(), count);
            done += count;
        }
        // Replaces the manifest's file hash with the volume hash, so that the comparison with the
        // card's hash below is like with like.
        step.entry.sha256 = volumeHash.finish();
    }
    // Then the card: a volume that holds the same bytes already is not written.
    SetProgress shown;
    shown.volumesTotal = checked.size();
    // Progress counts whole volumes: bytesTotal is volumesTotal times volumeSize.
    shown.bytesTotal = shown.volumesTotal * card_.volumeSize();
    for (ImportStep& step : checked) {
        if (progress) {
            progress(shown);
        }
        VolumeReader reader(card_, step.entry.volume);
        for (std::uint64_t done = 0; done < reader.size();) {
            if (interruptSignal() != 0) {
                return interrupted("nothing was written");
            }
            if (CopyResult result = reader.readChunk(done); !result.ok()) {
                return CopyResult{result.exitCode, result.message + kNothingWritten};
            }
            // The first chunk holds the header, at most kVolumeHeaderBytes of it. It records
            // whether the card holds a disk there now, and its name, for keep.
            if (done == 0) {
                const VolumeHeader header = readVolumeHeader(
                    std::string_view(reinterpret_cast<const char*>(reader.chunk()),
                                     std::min<std::size_t>(kVolumeHeaderBytes, reader.countAt(0))),
                    reader.size());
                step.nowDisk = header.kind == VolumeHeader::Kind::Disk;
                step.nowName = step.nowDisk ? header.name : std::string();
                step.nowEmpty = header.kind == VolumeHeader::Kind::Empty;
            }
            volumeHash.add(reader.chunk(), reader.countAt(done));
            done += reader.countAt(done);
        }
        step.nowSha256 = volumeHash.finish();
        ++shown.volumesDone;
        shown.bytesDone += card_.volumeSize();
        // Only volumes whose card hash differs become steps, in ascending volume order. Equal
        // volumes are never written.
        if (step.nowSha256 != step.entry.sha256) {
            steps_.push_back(std::move(step));
        }
    }
    if (progress) {
        progress(shown);
    }
    return {};
}

// Fails when stateDirectory is empty. The room check needs steps_ to be filled, so plan must run
// first.
CopyResult CardImport::makeKeptSet(const std::string& stateDirectory) {
    if (stateDirectory.empty()) {
        return ioError("neither XDG_STATE_HOME nor HOME names a directory to keep the volumes in");
    }
    if (std::string error = makeReplacedVolumesDirectory(stateDirectory); !error.empty()) {
        return ioError(error);
    }
    // For example, 3 steps of 64 MiB volumes need 192 MiB. If statvfs fails, the check is skipped
    // and the run goes on.
    const std::uint64_t needed = steps_.size() * card_.volumeSize();
    struct statvfs fs {};
    if (::statvfs(stateDirectory.c_str(), &fs) == 0 &&
        static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < needed) {
        return ioError("too little room in " + stateDirectory + " to keep the " +
                       counted(steps_.size(), "volume", "volumes") + " the import replaces: " +
                       std::to_string(static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize) +
                       " bytes free, " + std::to_string(needed) + " needed" + kNothingWritten);
    }
    // The directory is named by the time in UTC. Another import in the same second gets "-2", then
    // "-3", and so on. Only EEXIST moves on to the next name.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "import-%Y%m%dT%H%M%SZ", &utc);
    for (unsigned count = 1;; ++count) {
        const std::string name =
            count == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(count);
        std::string path = stateDirectory;
        path += '/';
        path += name;
        if (::mkdir(path.c_str(), 0700) == 0) {
            keptPath_ = path;
            break;
        }
        if (errno != EEXIST) {
            return ioError("cannot create " + path + ": " + errorText(errno) + kNothingWritten);
        }
    }
    // Kept open so that keep can pull into the directory through a descriptor.
    keptDir_.reset(::open(keptPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!keptDir_.valid()) {
        return ioError("cannot open " + keptPath_ + ": " + errorText(errno) + kNothingWritten);
    }
    return {};
}

// The volume as the card holds it, pulled into the kept set, whose manifest then names it: the
// set is whole after every volume.
CopyResult CardImport::keep(const ImportStep& step) {
    SetEntry entry;
    entry.volume = step.entry.volume;
    // What the card holds now becomes the kept entry, so its file name follows the disk now on the
    // card, not the one in the set.
    entry.state = step.nowDisk ? SetEntry::State::Disk : SetEntry::State::Other;
    entry.name = step.nowName;
    entry.size = card_.volumeSize();
    entry.sha256 = step.nowSha256;
    entry.date = utcNow();
    entry.file = exportedFileName(entry.volume, entry.name);
    PullTarget target;
    target.path = keptPath_ + "/" + entry.file;
    target.dirPath = keptPath_;
    // A duplicate descriptor, numbered 3 or above, so that the target owns its own and keptDir_
    // stays open for later volumes.
    target.dir.reset(::fcntl(keptDir_.get(), F_DUPFD_CLOEXEC, 3));
    target.name = entry.file;
    if (CopyResult result = pullVolume(card_, entry.volume, target, {}); !result.ok()) {
        return result;
    }
    // kept_ grows with each volume. The whole manifest is rewritten from it, so the kept set names
    // every volume pulled so far.
    kept_[entry.volume] = entry;
    std::string text = std::string(kManifestFirstLine) + "\n";
    for (const auto& [volume, kept] : kept_) {
        text += setLine(kept);
    }
    const ReplacedFile replaced = replaceFile(keptPath_, kManifestName, text, 0600);
    if (replaced.error != 0) {
        return ioError("cannot write " + keptPath_ + "/" + kManifestName + ": " +
                       errorText(replaced.error));
    }
    return {};
}

// Needs plan and makeKeptSet to have run first. done rises only after a volume is both kept and
// pushed, so the caller can tell how many volumes changed on the card.
CopyResult CardImport::write(const SetProgressFn& progress, std::size_t& done) {
    SetProgress shown;
    shown.volumesTotal = steps_.size();
    shown.bytesTotal = shown.volumesTotal * card_.volumeSize();
    for (const ImportStep& step : steps_) {
        // Checked between volumes only; a signal that arrives during a volume is held until it
        // ends.
        if (interruptSignal() != 0) {
            return interrupted("volume " + std::to_string(step.entry.volume) +
                               " and those after it were not written");
        }
        if (progress) {
            progress(shown);
        }
        CopyResult result;
        {
            // A stop signal now waits for the end of this volume: kept, written and verified.
            const SignalBlock held(SignalBlock::Held::StopSignals);
            // keep runs first, so a volume's old contents are saved before pushVolume overwrites
            // them. If keep fails, the volume is not written.
            result = keep(step);
            if (result.ok()) {
                result = pushVolume(card_, step.entry.volume, step.source, step.path, {});
            }
        }
        if (!result.ok()) {
            return result;
        }
        ++done;
        ++shown.volumesDone;
        shown.bytesDone += card_.volumeSize();
    }
    if (progress) {
        progress(shown);
    }
    return {};
}

// A directory that cannot be opened yields an empty list. Entries whose names start with "import-"
// are counted, and those that cannot be opened as directories are skipped.
std::vector<KeptSet> listKeptSets(const std::string& replacedDirectory) {
    std::vector<KeptSet> sets;
    DIR* dir = ::opendir(replacedDirectory.c_str());
    if (dir == nullptr) {
        return sets;
    }
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name.rfind("import-", 0) != 0) {
            continue;
        }
        KeptSet set;
        set.path = replacedDirectory;
        set.path += '/';
        set.path += name;
        DIR* inner = ::opendir(set.path.c_str());
        if (inner == nullptr) {
            continue;
        }
        while (const dirent* file = ::readdir(inner)) {
            struct stat st {};
            // Counts regular files without following links, leaving out the manifest. For example,
            // a set of 2 kept volumes of 64 MiB shows 2 files and 128 MiB.
            if (::fstatat(::dirfd(inner), file->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && std::string(file->d_name) != kManifestName) {
                ++set.files;
                set.bytes += static_cast<std::uint64_t>(st.st_size);
            }
        }
        ::closedir(inner);
        sets.push_back(set);
    }
    ::closedir(dir);
    // Sorted by path, which groups the sets by the time stamp in their names.
    std::sort(sets.begin(), sets.end(),
              [](const KeptSet& a, const KeptSet& b) { return a.path < b.path; });
    return sets;
}

}  // namespace quillfen
