/*
 * Decides where replaced volumes are kept, makes that directory, names each kept file and prunes
 * old ones. The pieces fit in order: the directory from replacedVolumesDirectory is made by
 * makeReplacedVolumesDirectory, a file in it is named by keptVolumeName, and removeOldKeptVolumes
 * is then given that name so it is never the one removed. Pruning only touches regular files whose
 * names match the pattern keptVolumeName writes.
 */
#include "replacedvolumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <vector>

#include "basictypes.h"
#include "helpers.h"

namespace quillfen {
namespace {

// Matches the "volume-" prefix and ".dsk" suffix that keptVolumeName always writes, so other files
// in the directory are never listed or removed.
bool isKeptVolumeName(std::string_view name) {
    return name.starts_with("volume-") && name.ends_with(".dsk");
}

struct KeptFile {
    std::string name;
    std::uint64_t size = 0;
    timespec modified{};
    FileId id;
};

// Seconds are compared first, then nanoseconds: 5 s 900 ns is older than 6 s 0 ns.
bool newerThan(const timespec& a, const timespec& b) {
    return std::tie(a.tv_sec, a.tv_nsec) > std::tie(b.tv_sec, b.tv_nsec);
}

}  // namespace

std::string replacedVolumesDirectory(const Environment& env) {
    // A relative XDG_STATE_HOME is invalid and ignored, as the XDG base directories say.
    if (env.xdgStateHome && !env.xdgStateHome->empty() && env.xdgStateHome->front() == '/') {
        return *env.xdgStateHome + "/Quillfen/replaced";
    }
    if (env.home && !env.home->empty() && env.home->front() == '/') {
        return *env.home + "/.local/state/Quillfen/replaced";
    }
    return {};
}

std::string makeReplacedVolumesDirectory(const std::string& path) {
    // The search starts at index 1 so the leading '/' of an absolute path gives no empty first
    // part; for "/a/b" the parts are "/a", then "/a/b" once find returns npos and substr takes the
    // whole path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // EEXIST means the level is already there and is passed over; mode 0700 applies only to
        // levels made here.
        if (::mkdir(part.c_str(), 0700) == 0) {
            // The new directory's name is on disk before anything is kept in it, as the kept
            // file's own name is.
            const std::size_t parentEnd = part.rfind('/');
            // For "/a" the slash is at index 0, so the parent is the root.
            const std::string parent =
                parentEnd == 0 ? std::string("/") : part.substr(0, parentEnd);
            const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!parentFd.valid() || ::fsync(parentFd.get()) != 0) {
                return "cannot flush the directory " + parent + ": " + errorText(errno);
            }
        } else if (errno != EEXIST) {
            return "cannot make the directory " + part + ": " + errorText(errno);
        }
        if (slash == std::string::npos) {
            return {};
        }
    }
}

std::string fileSafeDiskName(std::string_view diskName) {
    std::string safe;
    for (const char c : diskName) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe += plain ? c : '_';
    }
    return safe;
}

std::string keptVolumeName(std::uint64_t volume, const std::tm& when, std::string_view diskName,
                           unsigned count) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    // Appended piece by piece: GCC's -Wrestrict misfires on a chain of operator+ at -O3.
    std::string name = "volume-";
    name += std::to_string(volume);
    name += '-';
    name += stamp;
    if (!diskName.empty()) {
        name += '-';
        name += fileSafeDiskName(diskName);
    }
    if (count > 1) {
        name += '-';
        name += std::to_string(count);
    }
    name += ".dsk";
    return name;
}

KeptPastLimits removeOldKeptVolumes(int dirFd, const std::string& newest,
                                    std::optional<FileId> reading) {
    // A second descriptor is opened because closedir closes the one fdopendir was given; dirFd
    // stays open for fstatat, unlinkat and the caller.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return {};
    }
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return {};
    }
    std::vector<KeptFile> files;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (isKeptVolumeName(entry->d_name) &&
            ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            files.push_back({entry->d_name, static_cast<std::uint64_t>(st.st_size), st.st_mtim,
                             FileId{st.st_dev, st.st_ino}});
        }
    }
    ::closedir(dir);
    // Newest first, the one just kept before all.
    std::sort(files.begin(), files.end(), [&newest](const KeptFile& a, const KeptFile& b) {
        // The flag puts the newest name first; the rest fall by modification time, then by name,
        // both descending.
        return std::make_tuple(a.name == newest, a.modified.tv_sec, a.modified.tv_nsec, a.name) >
               std::make_tuple(b.name == newest, b.modified.tv_sec, b.modified.tv_nsec, b.name);
    });
    // When the file named newest is not among the regular kept files, nothing is removed.
    if (files.empty() || files.front().name != newest) {
        return {};
    }
    const timespec made = files.front().modified;
    KeptPastLimits pastLimits;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // bytes counts every file up to i, those kept past the limits too, so once the total
        // passes kMaxKeptBytes every later file is past it: with files of 40, 30 and 1 MiB, the
        // second brings 70 MiB and both it and the third are over.
        bytes += files[i].size;
        // Index 0, the newest, always stays; index kMaxKeptFiles (the 51st file) onward is past
        // the count limit.
        if (i == 0 || (i < kMaxKeptFiles && bytes <= kMaxKeptBytes)) {
            continue;
        }
        // The push's own source may be a kept file being put back: removing it would lose
        // the only copy of that volume if the push then failed.
        if (reading && files[i].id == *reading) {
            pastLimits.reading = true;
        } else if (newerThan(files[i].modified, made)) {
            pastLimits.newer = true;
        } else {
            ::unlinkat(dirFd, files[i].name.c_str(), 0);
        }
    }
    return pastLimits;
}

}  // namespace quillfen
