/*
 * Opens and vets the file a push copies and serves its bytes in volume-sized chunks.
 * openSourceFile runs first and records the file's stat; checkSourceFile then weighs it against
 * the open card; readVolumeBytes fills each chunk, padding with zeros past the file's end.
 * changedSinceOpened, using the stat taken at open, tells a file that changed during the copy from
 * one whose stated size was never true.
 */
#include "sourcefile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "helpers.h"

namespace quillfen {
namespace {

std::string fewerBytesText(const std::string& path, std::uint64_t size) {
    return path + " holds fewer bytes than its size of " + counted(size, "byte", "bytes") +
           " says, as files under /sys and /proc do";
}

}  // namespace

bool changedSinceOpened(const SourceFile& source) {
    struct stat now {};
    // A failing fstat counts as a change; comparing the change time to the nanosecond catches a
    // rewrite that kept the size.
    return ::fstat(source.fd.get(), &now) != 0 || now.st_size != source.opened.st_size ||
           now.st_ctim.tv_sec != source.opened.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != source.opened.st_ctim.tv_nsec;
}

CopyResult readVolumeBytes(const SourceFile& source, const std::string& path, std::uint64_t offset,
                           std::size_t count, unsigned char* buffer,
                           const std::string& whatIsLeft) {
    std::size_t fromFile = 0;
    // Example: size 1000, offset 512, count 1024 gives 488 bytes from the file and 536 zeros; an
    // offset at or past the size gives all zeros.
    if (offset < source.size) {
        fromFile = static_cast<std::size_t>(std::min<std::uint64_t>(count, source.size - offset));
        const ssize_t got = preadFull(source.fd.get(), buffer, fromFile, offset);
        if (got < 0) {
            return ioError("cannot read " + path + ": " + errorText(errno) + "; " + whatIsLeft);
        }
        if (static_cast<std::size_t>(got) < fromFile) {
            // An unchanged file that still reads short reported a size it never held; a changed
            // one shrank during the copy.
            if (!changedSinceOpened(source)) {
                return ioError(fewerBytesText(path, source.size) + " (it ends at byte " +
                               std::to_string(offset + static_cast<std::uint64_t>(got)) + "); " +
                               whatIsLeft);
            }
            return ioError(path + " became shorter while it was copied; " + whatIsLeft);
        }
    }
    std::memset(buffer + fromFile, 0, count - fromFile);
    return {};
}

Parsed<SourceFile> openSourceFile(const std::string& path) {
    using Result = Parsed<SourceFile>;
    if (path.empty()) {
        return Result::failure("no file name given");
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such files are refused later
    // by checkSourceFile.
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
        // The size is at least 1 here, since an empty regular file was refused above; 0 bytes read
        // at size - 1 means the file ends before its stated size.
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
    // Tested before the type checks, so a card that is a block device gets this message rather
    // than "not a regular file".
    if (card.isSameFile(st) || card.isBackingFile(st)) {
        return path + " is " + asCard(card, st) + "; a volume cannot be written from the card";
    }
    if (S_ISDIR(st.st_mode)) {
        return path + " is a directory, not a disk file";
    }
    if (!S_ISREG(st.st_mode)) {
        return path + " is not a regular file";
    }
    // A file of exactly one volume's size is accepted.
    if (source.size > card.volumeSize()) {
        return path + " holds " + counted(source.size, "byte", "bytes") +
               ", more than one volume of " + counted(card.volumeSize(), "byte", "bytes");
    }
    ::posix_fadvise(source.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return {};
}

}  // namespace quillfen
