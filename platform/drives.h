#pragma once

#include "platform.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

// Which mounts are drives, and which drive a path lies on: rules over what the mount table
// says, without reading anything themselves.
namespace quillfen::drives {

bool isDriveRoot(const QList<Drive>& drives, const QString& path);

// The drive whose root is the longest prefix of path, or an empty drive when none is.
Drive driveOf(const QList<Drive>& drives, const QString& path);

struct MountFacts {
    QString root;
    QString device;
    QString fileSystemType;
    bool readOnly = false;
    qint64 bytesTotal = 0;
    QString label;
    bool ready = true;  // its size could be read: the file system answers
    friend bool operator==(const MountFacts&, const MountFacts&) = default;
};

// The mounts of a mount table in the form of /proc/self/mountinfo, in its order, with root,
// device, type and read-only state; the paths as their exact bytes.
QList<MountFacts> mountsFromMountInfo(QByteArrayView table);

// A file system type that never holds the user's files: proc, sysfs, tmpfs and the like.
bool isPseudoFileSystem(QStringView type);

// Whether a mounted file system is a drive the user can browse, not a pseudo or system mount.
bool isDriveMount(const MountFacts& mount);

// The drives among the mounts (in the order the system lists them), sorted by root. A root
// mounted over again is one drive, the mount on top, the last in the list.
QList<Drive> drivesFrom(const QList<MountFacts>& mounts);

}  // namespace quillfen::drives
