#include "cardlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "carddiscovery.h"
#include "datalock.h"
#include "helpers.h"
#include "stopsignals.h"

namespace quillfen {
namespace {

// /proc/locks has a line per lock of the whole machine; a few hundred on a busy one.
constexpr std::size_t kMaxLocksBytes = std::size_t{16} * 1024 * 1024;

// Whether a process holds a flock on this file (device and inode), as /proc/locks shows.
bool isFileLocked(dev_t fileDevice, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:678 0 EOF"; the device in hexadecimal. Lines of
    // waiting locks ("1: -> FLOCK ...") hold nothing yet.
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(fileDevice), minor(fileDevice),
                  static_cast<unsigned long long>(inode));
    bool locked = false;
    forEachLine(readSmallFile("/proc/locks", kMaxLocksBytes).text, [&](std::string_view line) {
        const auto parts = fields(line);
        locked = locked || (parts.size() >= 6 && parts[1] == "FLOCK" && parts[5] == wanted);
    });
    return locked;
}

// The wait for another copy of the card to finish, said once however many locks it waits for.
class LockWait {
public:
    explicit LockWait(const std::function<void()>& onWaiting) : onWaiting_(onWaiting) {}

    // Polls held() until it says the card is free; stops on a stop signal with nothing copied.
    CopyResult whileHeld(const std::function<bool()>& held);

private:
    const std::function<void()>& onWaiting_;
    bool waiting_ = false;
};

CopyResult LockWait::whileHeld(const std::function<bool()>& held) {
    while (held()) {
        if (!waiting_ && onWaiting_) {
            onWaiting_();
        }
        waiting_ = true;
        if (const int signal = interruptSignal(); signal != 0) {
            return CopyResult{128 + signal,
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
          wait_(onWaiting) {}

    CopyResult take(int fd);

private:
    const Card& card_;
    const int operation_;
    LockWait wait_;
};

CopyResult LockTaker::take(int fd) {
    int error = 0;
    const auto heldElsewhere = [&] {
        while (::flock(fd, operation_ | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EWOULDBLOCK) {
                return true;
            }
            error = errno;
            break;
        }
        return false;
    };
    if (CopyResult waited = wait_.whileHeld(heldElsewhere); !waited.ok()) {
        return waited;
    }
    if (error != 0) {
        return CopyResult{kExitConfig,
                          "cannot lock the card " + card_.path() + ": " + errorText(error)};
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

CopyResult waitWhileCardLocked(const CardSettings& settings,
                               const std::function<void()>& onWaiting) {
    struct stat st {};
    if (::stat(settings.card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return {};
    }
    // The lock of a block device is held on its own node under /dev, whichever node names it.
    struct stat node {};
    if (const DeviceNames names = deviceNamesOf("/", st.st_rdev);
        !names.node.empty() && ::stat(names.node.c_str(), &node) == 0 && S_ISBLK(node.st_mode) &&
        node.st_rdev == st.st_rdev) {
        st = node;
    }
    return LockWait(onWaiting).whileHeld([&] { return isFileLocked(st.st_dev, st.st_ino); });
}

}  // namespace quillfen
