/*
 * Turns mount-table text into mount facts, decides which mounts are drives the user can browse,
 * and finds the drive a path lies on. drivesFrom keeps only the topmost mount of each root and
 * filters it through isDriveMount. isDriveMount uses the pseudo-type list and a few path trees.
 * All the path tests share isUnder, which matches whole path components only.
 */
#include "drives.h"

#include "filenames.h"
#include "mounttable.h"

#include <algorithm>
#include <array>

namespace quillfen::drives {

namespace {

// Matches whole components: "/mnt/a" is under "/mnt", but "/mntx" is not. The root "/" holds every
// absolute path. The at() call is reached only when path is longer than root.
bool isUnder(const QString& path, const QString& root) {
    if (root == u"/") {
        return path.startsWith(u'/');
    }
    return path == root || (path.startsWith(root) && path.at(root.size()) == u'/');
}

}  // namespace

bool isDriveRoot(const QList<Drive>& drives, const QString& path) {
    return std::any_of(drives.begin(), drives.end(),
                       [&path](const Drive& drive) { return drive.root == path; });
}

Drive driveOf(const QList<Drive>& drives, const QString& path) {
    Drive best;
    for (const Drive& drive : drives) {
        // Longest root wins. best starts empty, so for "/home/x" the root "/" is taken first and
        // "/home" replaces it. Among equal roots the first is kept, and with no match the empty
        // drive is returned.
        if (isUnder(path, drive.root) && drive.root.size() > best.root.size()) {
            best = drive;
        }
    }
    return best;
}

QList<MountFacts> mountsFromMountInfo(QByteArrayView table) {
    QList<MountFacts> mounts;
    // Bytes that are not UTF-8 become lone surrogates, which filenames::encode turns back into the
    // same bytes.
    const auto bytes = [](const std::string& text) {
        return filenames::decode(QByteArray::fromStdString(text));
    };
    for (const mounttable::MountInfoEntry& entry : mounttable::parseMountInfo(
             std::string_view(table.data(), static_cast<std::size_t>(table.size())))) {
        MountFacts mount;
        mount.root = bytes(entry.mountPoint);
        mount.fileSystemType = bytes(entry.fileSystemType);
        mount.device = bytes(entry.source);
        mount.readOnly = entry.readOnly();
        mounts.append(mount);
    }
    return mounts;
}

bool isPseudoFileSystem(QStringView type) {
    static constexpr std::array<QStringView, 30> kPseudo = {
        u"proc",        u"sysfs",     u"cgroup",  u"cgroup2",          u"tmpfs",
        u"devtmpfs",    u"devpts",    u"overlay", u"squashfs",         u"securityfs",
        u"pstore",      u"debugfs",   u"tracefs", u"configfs",         u"fusectl",
        u"mqueue",      u"hugetlbfs", u"bpf",     u"autofs",           u"binfmt_misc",
        u"efivarfs",    u"ramfs",     u"nsfs",    u"rpc_pipefs",       u"fuse.gvfsd-fuse",
        u"fuse.portal", u"selinuxfs", u"erofs",   u"iso9660_ro_image", u"none"};
    return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

bool isDriveMount(const MountFacts& mount) {
    // An unreadable mount is never a drive, not even "/".
    if (!mount.ready) {
        return false;
    }
    if (mount.root == u"/") {
        return true;
    }
    if (isPseudoFileSystem(mount.fileSystemType)) {
        return false;
    }
    static constexpr std::array<QStringView, 5> kSystemTrees = {u"/proc", u"/sys", u"/dev", u"/run",
                                                                u"/snap"};
    // Needed because "/run/media" lies under "/run", which the system-tree check would otherwise
    // reject.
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
    // A read-only mount of 10 MiB (10485760 bytes) is rejected, since it is below 16777216 bytes.
    if (mount.readOnly && mount.bytesTotal < kTinyBytes) {
        return false;
    }
    return removableTree || mount.device.startsWith(u"/dev/");
}

QList<Drive> drivesFrom(const QList<MountFacts>& mounts) {
    QList<Drive> drives;
    QStringList roots;
    // A later mount on the same root hides the earlier ones: only the one on top counts.
    for (qsizetype i = mounts.size() - 1; i >= 0; --i) {
        const MountFacts& mount = mounts.at(i);
        if (roots.contains(mount.root)) {
            continue;
        }
        roots.append(mount.root);
        if (isDriveMount(mount)) {
            drives.append({mount.root, mount.label});
        }
    }
    std::sort(drives.begin(), drives.end(),
              [](const Drive& a, const Drive& b) { return a.root < b.root; });
    return drives;
}

}  // namespace quillfen::drives
