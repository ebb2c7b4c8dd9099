// The real drives and their watch, and directories read from real file systems: ext4 images
// on loop devices, mounted under /mnt in a mount namespace of this test's own. Needs root;
// exits 77, which ctest counts as skipped, without it.
#include "platform/filenames.h"
#include "platform/qtplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

using quillfen::Drive;
using quillfen::QtPlatform;
namespace filenames = quillfen::filenames;

namespace {

constexpr int kSkipped = 77;

// What the program printed, or nothing when it failed.
std::optional<QByteArray> run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return std::nullopt;
    }
    return process.readAllStandardOutput().trimmed();
}

bool mountAt(const QByteArray& device, const QByteArray& where) {
    return ::mount(device.constData(), where.constData(), "ext4", 0, nullptr) == 0;
}

// The type that readdir reports for this entry of the directory.
std::optional<unsigned char> reportedType(const QByteArray& directory, const QByteArray& name) {
    DIR* stream = ::opendir(directory.constData());
    if (stream == nullptr) {
        return std::nullopt;
    }
    std::optional<unsigned char> type;
    while (const dirent* entry = ::readdir(stream)) {
        if (name == entry->d_name) {
            type = entry->d_type;
        }
    }
    ::closedir(stream);
    return type;
}

QByteArrayList roots(const QList<Drive>& drives) {
    QByteArrayList found;
    for (const Drive& drive : drives) {
        found.append(filenames::encode(drive.root));
    }
    return found;
}

}  // namespace

class MountsTest : public QObject {
    Q_OBJECT

    QTemporaryDir images;
    QByteArrayList loops;
    const QByteArray card = "/mnt/CARD";
    const QByteArray odd = "/mnt/bad\xff\xfe";
    const QByteArray files = "/mnt/FILES";

private slots:
    void initTestCase() {
        // Only this namespace sees the empty /mnt and what is mounted there.
        QCOMPARE(::mount("quillfen-test", "/mnt", "tmpfs", 0, "size=1m,mode=755"), 0);
        for (const QString& label : {QString("QFCARD"), QString::fromUtf8("Z\xc3\xbc")}) {
            const QString image = images.filePath(label.at(0) + QString(".img"));
            QVERIFY(run("truncate", {"-s", "16M", image}));
            QVERIFY(run("mkfs.ext4", {"-q", "-L", label, image}));
            const std::optional<QByteArray> loop = run("losetup", {"--find", "--show", image});
            QVERIFY(loop && !loop->isEmpty());
            loops.append(*loop);
        }
        QCOMPARE(::mkdir(card.constData(), 0755), 0);
        QCOMPARE(::mkdir(odd.constData(), 0755), 0);
        QCOMPARE(::mkdir(files.constData(), 0755), 0);
    }
    void cleanupTestCase() {
        ::umount(card.constData());
        ::umount(odd.constData());
        ::umount(files.constData());
        for (const QByteArray& loop : std::as_const(loops)) {
            run("losetup", {"-d", QString::fromLatin1(loop)});
        }
    }

    // Each mounted file system is a drive with the label the file system holds, under the
    // exact bytes of its mount path.
    void drivesWithTheirLabels() {
        QVERIFY(mountAt(loops.at(0), card));
        QVERIFY(mountAt(loops.at(1), odd));
        QtPlatform platform;
        const QList<Drive> drives = platform.drives();
        QVERIFY(drives.contains(Drive{"/mnt/CARD", "QFCARD"}));
        QVERIFY(drives.contains(Drive{filenames::decode(odd), QString::fromUtf8("Z\xc3\xbc")}));
        QCOMPARE(drives.first().root, "/");
        QVERIFY(::umount(odd.constData()) == 0);
        QVERIFY(::umount(card.constData()) == 0);
        QVERIFY(!roots(platform.drives()).contains(card));
    }

    // A directory on a real file system, one that tells each entry's type and one that tells
    // none (ext4 made without the filetype feature, as ext2 could be).
    void directoryEntries_data() {
        QTest::addColumn<QString>("features");
        QTest::addColumn<unsigned char>("reported");
        QTest::newRow("types told") << "filetype" << static_cast<unsigned char>(DT_DIR);
        QTest::newRow("no types told") << "^filetype" << static_cast<unsigned char>(DT_UNKNOWN);
    }
    void directoryEntries() {
        QFETCH(QString, features);
        QFETCH(unsigned char, reported);
        const QString image = images.filePath("files.img");
        QFile::remove(image);
        QVERIFY(run("truncate", {"-s", "16M", image}));
        QVERIFY(run("mkfs.ext4", {"-q", "-O", features, image}));
        const std::optional<QByteArray> loop = run("losetup", {"--find", "--show", image});
        QVERIFY(loop && !loop->isEmpty());
        loops.append(*loop);
        QVERIFY(mountAt(*loop, files));
        const QDir root(QString::fromLatin1(files));
        QVERIFY(root.mkdir("sub") && root.mkdir(".hidden"));
        for (const char* name : {"a.dsk", ".dot.dsk"}) {
            QFile file(root.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link("a.dsk", root.filePath("link.dsk")));
        QVERIFY(QFile::link("sub", root.filePath("linkdir")));
        QCOMPARE(reportedType(files, "sub"), std::optional(reported));

        QtPlatform platform;
        quillfen::DirectoryRead read = platform.readDirectory(root.path());
        const bool unmounted = ::umount(files.constData()) == 0;
        QVERIFY(read.ok);
        read.listing.files.sort();
        read.listing.directories.sort();
        QCOMPARE(read.listing.files, (QStringList{"a.dsk", "link.dsk"}));
        QCOMPARE(read.listing.directories, (QStringList{"linkdir", "lost+found", "sub"}));
        QVERIFY(unmounted);
    }

    // The program directory is a mount root. Another tmpfs mounted over it has a root of the
    // same inode on another device; a lazy unmount shows the directory beneath. No tool is
    // started from either.
    void programDirectoryMountedOver_data() {
        QTest::addColumn<bool>("mountedOver");  // or unmounted lazily
        QTest::newRow("another tmpfs over it") << true;
        QTest::newRow("unmounted lazily") << false;
    }
    void programDirectoryMountedOver() {
        QFETCH(bool, mountedOver);
        const QByteArray programs = "/mnt/PROGRAMS";
        QVERIFY(::mkdir(programs.constData(), 0755) == 0 || errno == EEXIST);
        QCOMPARE(::mount("quillfen-programs", programs.constData(), "tmpfs", 0, "size=1m"), 0);
        struct stat before {};
        QCOMPARE(::stat(programs.constData(), &before), 0);
        QtPlatform platform(QString::fromLatin1(programs));
        if (mountedOver) {
            QCOMPARE(::mount("quillfen-other", programs.constData(), "tmpfs", 0, "size=1m"), 0);
        } else {
            QCOMPARE(::umount2(programs.constData(), MNT_DETACH), 0);
        }
        struct stat after {};
        QCOMPARE(::stat(programs.constData(), &after), 0);
        QVERIFY(after.st_dev != before.st_dev);
        QCOMPARE(after.st_ino == before.st_ino, mountedOver);
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");  // no terminal either
        const quillfen::LaunchResult result =
            platform.launch(QString::fromLatin1(programs + "/volpull.exe"), {"1", "f"},
                            "volpull.exe: volume 1 to f", {});
        qputenv("PATH", savedPath);
        while (::umount2(programs.constData(), MNT_DETACH) == 0) {
        }
        QVERIFY(!result.started);
        QVERIFY2(result.error.contains("no longer at this path"), qPrintable(result.error));
    }

    // The watch tells of every mount and unmount, and of nothing else. A second watch is the
    // witness: both are told of a change in one pass of the event loop, so once the witness
    // has been told, the first watch has had its chance to be told too, or told twice.
    void watchTellsOfMountsAndUnmounts() {
        QtPlatform platform;
        int told = 0;
        platform.watchMounts([&told] { ++told; });
        QtPlatform witness;
        int witnessed = 0;
        witness.watchMounts([&witnessed] { ++witnessed; });

        QVERIFY(mountAt(loops.at(0), card));
        QTRY_COMPARE(witnessed, 1);
        QCOMPARE(told, 1);
        QVERIFY(roots(platform.drives()).contains(card));
        QVERIFY(::umount(card.constData()) == 0);
        QTRY_COMPARE(witnessed, 2);
        QCOMPARE(told, 2);
        QVERIFY(!roots(platform.drives()).contains(card));

        platform.watchMounts({});
        QVERIFY(mountAt(loops.at(0), card));
        QTRY_COMPARE(witnessed, 3);
        QCOMPARE(told, 2);
        QVERIFY(::umount(card.constData()) == 0);
        QTRY_COMPARE(witnessed, 4);
        QCOMPARE(told, 2);
    }
};

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::puts("SKIP: loop devices and mounts need root");
        return kSkipped;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("a mount namespace of its own");
        return 1;
    }
    QCoreApplication application(argc, argv);
    MountsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_mounts.moc"
