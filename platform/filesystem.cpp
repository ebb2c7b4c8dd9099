/*
 * Reads directories and probes paths, turning each path into its exact bytes with
 * filenames::encode before a system call and each name read back into text with filenames::decode.
 */
#include "filesystem.h"

#include "filenames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillfen::filesystem {

namespace {

// Gives the text after the last slash, as "x" for "/usr/bin/x". When that is empty, as for "/" or
// "/a/", it returns the whole path, and a path without a slash is also returned whole.
QString lastName(const QString& path) {
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    return name.isEmpty() ? path : name;
}

QString systemErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

DirectoryRead readDirectory(const QString& path) {
    DirectoryRead result;
    DIR* directory = ::opendir(filenames::encode(path).constData());
    if (directory == nullptr) {
        result.error = systemErrorText(errno);
        return result;
    }
    const int directoryFd = ::dirfd(directory);
    for (;;) {
        // readdir returns null both at the end and on failure, and errno, cleared before each
        // call, tells the two apart after the loop.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        unsigned char type = entry->d_type;
        // Only links and file systems without types cost a stat of their own.
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat info {};
            // With flags 0 a link is followed. An entry that cannot be stat'ed, such as a dangling
            // link, is left out, as are sockets, pipes and devices.
            if (::fstatat(directoryFd, entry->d_name, &info, 0) != 0) {
                continue;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            result.listing.directories.append(filenames::decode(entry->d_name));
        } else if (type == DT_REG) {
            result.listing.files.append(filenames::decode(entry->d_name));
        }
    }
    // Taken before closedir, which may set errno itself. On a read failure the partial listing is
    // dropped and ok stays false.
    const int readError = errno;
    ::closedir(directory);
    if (readError != 0) {
        result.error = systemErrorText(readError);
        result.listing = {};
        return result;
    }
    result.ok = true;
    return result;
}

QString probeFile(const QString& path) {
    struct stat info {};
    if (path.isEmpty() || ::stat(filenames::encode(path).constData(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return {};
    }
    return lastName(path);
}

QString probeDirectory(const QString& path) {
    // Only absolute paths count, and a directory is found only if it can be opened for reading.
    if (!path.startsWith(u'/')) {
        return {};
    }
    DIR* directory = ::opendir(filenames::encode(path).constData());
    if (directory == nullptr) {
        return {};
    }
    ::closedir(directory);
    return lastName(path);
}

}  // namespace quillfen::filesystem
