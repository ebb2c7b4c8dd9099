#include "drives.h"

#include "filenames.h"

#include <algorithm>
#include <array>

namespace quillfen::drives {

namespace {

bool isUnder(const QString& path, const QString& root) {
    if (root == u"/") {
        return path.startsWith(u'/');
    }
    return path == root || (path.startsWith(root) && path.at(root.size()) == u'/');
}

// A field of the mount table, with its octal escapes (\040 for a blank) undone.
QByteArray unescapedField(QByteArrayView field) {
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const auto isOctal = [&](qsizetype at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
            bytes += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                          (field[i + 3] - '0'));
            i += 3;
        } else {
            bytes += field[i];
        }
    }
    return bytes;
}

bool hasOption(const QByteArray& options, const QByteArray& wanted) {
    return options.split(',').contains(wanted);
}

}  // namespace

bool isDriveRoot(const QList<Drive>& drives, const QString& path) {
    return std::any_of(drives.begin(), drives.end(),
                       [&path](const Drive& drive) { return drive.root == path; });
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

QList<MountFacts> mountsFromMountInfo(QByteArrayView table) {
    QList<MountFacts> mounts;
    for (const QByteArray& line : table.toByteArray().split('\n')) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-", 6);
        if (separator < 0 || separator + 1 >= fields.size()) {
            continue;
        }
        MountFacts mount;
        mount.root = filenames::decode(unescapedField(fields.at(4)));
        mount.fileSystemType = filenames::decode(unescapedField(fields.at(separator + 1)));
        mount.device = filenames::decode(unescapedField(fields.value(separator + 2)));
        mount.readOnly =
            hasOption(fields.at(5), "ro") || hasOption(fields.value(separator + 3), "ro");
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
