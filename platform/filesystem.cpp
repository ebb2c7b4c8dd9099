#include "filesystem.h"

#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace quillfen::filesystem {

namespace {

QString lastName(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

bool isUnder(const QString& path, const QString& root) {
    if (root == u"/") {
        return path.startsWith(u'/');
    }
    return path == root || (path.startsWith(root) && path.at(root.size()) == u'/');
}

}  // namespace

QString probeFile(const QString& path) {
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return {};
    }
    return lastName(path);
}

QString probeDirectory(const QString& path) {
    if (!path.startsWith(u'/')) {
        return {};
    }
    DIR* directory = ::opendir(QFile::encodeName(path).constData());
    if (directory == nullptr) {
        return {};
    }
    ::closedir(directory);
    return lastName(path);
}

QString volumeLabel(const QList<Drive>& drives, const QString& path) {
    for (const Drive& drive : drives) {
        if (drive.root == path) {
            return drive.label.isEmpty() ? drive.root : drive.label;
        }
    }
    return {};
}

Drive driveOf(const QList<Drive>& drives, const QString& path) {
    Drive best;
    for (const Drive& drive : drives) {
        if (isUnder(path, drive.root) && drive.root.size() > best.root.size()) {
            best = drive;
        }
    }
    return best;
}

bool isDriveMount(const MountFacts& mount) {
    if (mount.root == u"/") {
        return true;
    }
    static constexpr std::array<QStringView, 30> kPseudo = {
        u"proc",        u"sysfs",     u"cgroup",  u"cgroup2",          u"tmpfs",
        u"devtmpfs",    u"devpts",    u"overlay", u"squashfs",         u"securityfs",
        u"pstore",      u"debugfs",   u"tracefs", u"configfs",         u"fusectl",
        u"mqueue",      u"hugetlbfs", u"bpf",     u"autofs",           u"binfmt_misc",
        u"efivarfs",    u"ramfs",     u"nsfs",    u"rpc_pipefs",       u"fuse.gvfsd-fuse",
        u"fuse.portal", u"selinuxfs", u"erofs",   u"iso9660_ro_image", u"none"};
    if (std::find(kPseudo.begin(), kPseudo.end(), QStringView(mount.fileSystemType)) !=
        kPseudo.end()) {
        return false;
    }
    static constexpr std::array<QStringView, 5> kSystemTrees = {u"/proc", u"/sys", u"/dev", u"/run",
                                                                u"/snap"};
    const bool removableTree = isUnder(mount.root, QStringLiteral("/media")) ||
                               isUnder(mount.root, QStringLiteral("/run/media")) ||
                               isUnder(mount.root, QStringLiteral("/mnt"));
    if (!removableTree) {
        for (QStringView tree : kSystemTrees) {
            if (isUnder(mount.root, tree.toString())) {
                return false;
            }
        }
    }
    // Small read-only mounts are images and firmware tables, not places for files.
    constexpr qint64 kTinyBytes = qint64(16) * 1024 * 1024;
    if (mount.readOnly && mount.bytesTotal < kTinyBytes) {
        return false;
    }
    return removableTree || mount.device.startsWith(u"/dev/");
}

}  // namespace quillfen::filesystem
