/*
 * Tests the listing, filesystem and drives functions: natural ordering and its consistency,
 * file-type patterns, directory reading, which mounts count as drives, mountinfo parsing, finding
 * the drive of a path, and the file and directory probes. Most slots take their rows from a
 * matching _data slot through QTest columns. The directory-read test runs through the readdir
 * defined here. For the one directory a ReaddirFault::Armed names by device and inode, it can
 * blank every entry's type or fail with EIO after a set number of entries; every other directory
 * goes to the C library's own readdir. The fault state lives in static members, so only one Armed
 * should be alive at a time.
 */
#include "platform/drives.h"
#include "platform/filesystem.h"
#include "transfer/listing.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace listing = quillfen::listing;
namespace filesystem = quillfen::filesystem;
namespace drives = quillfen::drives;

namespace {

// What the C library's readdir reports for one directory, changed as some file systems and
// failing media change it: every entry without its type, or an error after some entries.
struct ReaddirFault {
    // Device and inode together name the armed directory, so the fault holds whatever path the
    // reader opens it by.
    static inline dev_t device = 0;
    // Zero means disarmed: applies tests it first, and the destructor of Armed sets it back to
    // zero.
    static inline ino_t inode = 0;
    static inline bool withoutTypes = false;
    // Entries handed out before readdir starts failing; a negative value means it never fails.
    static inline int failAfter = -1;
    // Counts only entries actually returned for the armed directory, the dot entries included; the
    // test compares it with what it expects the reader to have taken.
    static inline int entriesRead = 0;

    // Arms the fault for its own lifetime; copies are deleted so that exactly one destructor
    // disarms it.
    struct Armed {
        Armed(const QString& directory, bool noTypes, int errorAfter) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(directory).constData(), &info), 0);
            device = info.st_dev;
            inode = info.st_ino;
            withoutTypes = noTypes;
            failAfter = errorAfter;
            // Reset on each arming so every data row counts from zero.
            entriesRead = 0;
        }
        // Clearing the inode alone disarms, since applies needs it nonzero; the other fields stay
        // as they are until the next arming sets them again.
        ~Armed() { inode = 0; }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
    };

    // Compares the stream's own file, by fstat on its descriptor, with the armed device and inode.
    // While disarmed the inode test short-circuits, so no fstat is made.
    static bool applies(DIR* directory) {
        struct stat info {};
        return inode != 0 && ::fstat(::dirfd(directory), &info) == 0 && info.st_dev == device &&
               info.st_ino == inode;
    }
};

}  // namespace

// Takes the place of the C library's readdir in this program; other directories read as ever.
extern "C" dirent* readdir(DIR* directory) {
    using Readdir = dirent* (*)(DIR*);
    // The readdir that would be used without this definition, found once on the first call and
    // kept in a static local.
    static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    if (!ReaddirFault::applies(directory)) {
        return next(directory);
    }
    // Tested before reading, so with failAfter 4 calls one to four return entries and the fifth
    // returns null with errno EIO; with failAfter 0 the very first call fails.
    if (ReaddirFault::failAfter >= 0 && ReaddirFault::entriesRead >= ReaddirFault::failAfter) {
        errno = EIO;
        return nullptr;
    }
    dirent* entry = next(directory);
    // The end of the directory passes through without being counted.
    if (entry == nullptr) {
        return nullptr;
    }
    ++ReaddirFault::entriesRead;
    if (ReaddirFault::withoutTypes) {
        // With DT_UNKNOWN the reader must find each entry's type another way; the rows with and
        // without types expect the same files and directories.
        entry->d_type = DT_UNKNOWN;
    }
    return entry;
}

// Each slot ending in _data feeds the slot of the same name without it; private slots are what
// QTest runs.
class ListingTest : public QObject {
    Q_OBJECT

private slots:
    // Runs of digits compare by value: GAME1 < GAME2 < GAME10 because 1 < 2 < 10, and v9 < v010 <
    // v0011 because 9 < 10 < 11. Both numbers in the 64-bit row have at least 20 digits, above
    // 18446744073709551615, so they must be compared without converting them to a 64-bit integer.
    // The last row shows that names equal but for case still come out in one fixed order, with A
    // before a.
    void naturalOrder_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("sorted");
        QTest::newRow("digits by value")
            << QStringList{"GAME10", "GAME2", "GAME1"} << QStringList{"GAME1", "GAME2", "GAME10"};
        QTest::newRow("case folded")
            << QStringList{"b", "A", "a2", "B1"} << QStringList{"A", "a2", "b", "B1"};
        QTest::newRow("numbers inside names")
            << QStringList{"disk 10 side 2", "disk 9 side 10", "disk 10 side 1"}
            << QStringList{"disk 9 side 10", "disk 10 side 1", "disk 10 side 2"};
        QTest::newRow("leading zeros")
            << QStringList{"v010", "v9", "v0011"} << QStringList{"v9", "v010", "v0011"};
        QTest::newRow("longer after prefix")
            << QStringList{"abc", "ab"} << QStringList{"ab", "abc"};
        QTest::newRow("numbers beyond 64 bits")
            << QStringList{"x123456789012345678901234567890", "x99999999999999999999"}
            << QStringList{"x99999999999999999999", "x123456789012345678901234567890"};
        QTest::newRow("equal but for case keeps one order")
            << QStringList{"a", "A"} << QStringList{"A", "a"};
    }
    void naturalOrder() {
        QFETCH(QStringList, names);
        QFETCH(QStringList, sorted);
        listing::naturalSort(names);
        QCOMPARE(names, sorted);
    }

    // Over names that include the empty string, digit-only names, leading zeros and a non-ASCII
    // letter, each name compares equal to itself and a < b holds exactly when b > a.
    void orderIsConsistent() {
        const QStringList names = {"a", "A", "a1", "a01", "a001", "A1", "b", "", "1", "01", "é"};
        for (const QString& a : names) {
            QCOMPARE(listing::naturalCompare(a, a), 0);
            for (const QString& b : names) {
                QCOMPARE(listing::naturalCompare(a, b) < 0, listing::naturalCompare(b, a) > 0);
            }
        }
    }

    // Names equal in the natural order (case, leading zeros) still come out in one order.
    void orderDoesNotDependOnInput() {
        // Sorted first so that next_permutation starts from the lowest order and walks all 720
        // orderings of the first six names; the other six stay in place.
        QStringList names = {"a", "A", "a1", "a01", "a001", "A1", "b", "", "1", "01", "é", "E"};
        std::sort(names.begin(), names.end());
        QStringList first = names;
        listing::naturalSort(first);
        do {
            QStringList again = names;
            listing::naturalSort(again);
            // Every ordering must sort to the same list as the first, ties included.
            QCOMPARE(again, first);
        } while (std::next_permutation(names.begin(), names.begin() + 6));
    }

    // Matching ignores case and needs the whole extension at the end: games.dsk.bak and gamesdsk
    // fail *.dsk, while *.* also matches README, which has no dot.
    void patterns_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matches");
        QTest::newRow("same case") << "games.dsk"
                                   << "*.dsk" << true;
        QTest::newRow("capitals") << "GAMES.DSK"
                                  << "*.dsk" << true;
        QTest::newRow("other type") << "games.tidisk"
                                    << "*.dsk" << false;
        QTest::newRow("extension inside") << "games.dsk.bak"
                                          << "*.dsk" << false;
        QTest::newRow("no dot") << "gamesdsk"
                                << "*.dsk" << false;
        QTest::newRow("all files, no dot") << "README"
                                           << "*.*" << true;
        QTest::newRow("all files") << "a.b"
                                   << "*.*" << true;
        QTest::newRow("tidisk mixed") << "X.TiDisk"
                                      << "*.tidisk" << true;
    }
    void patterns() {
        QFETCH(QString, name);
        QFETCH(QString, pattern);
        QFETCH(bool, matches);
        QCOMPARE(listing::matchesPattern(name, pattern), matches);
    }

    // Over one tree, as file systems report it: with the entries' types, without them (as
    // some file systems report every entry), and with a read error after a few entries.
    void readDirectory_data() {
        QTest::addColumn<bool>("withoutTypes");
        QTest::addColumn<int>("failAfter");  // entries read before the error; -1: none
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("directories");
        QTest::addColumn<QString>("error");
        // Left out of what is expected: the hidden names, the dangling link broken.dsk and the
        // pipe pipe.dsk. The link link.dsk counts as a file and linkdir as a directory, by what
        // they point to.
        const QStringList files = {"a.dsk", "link.dsk", "target.dsk"};
        const QStringList directories = {"linkdir", "sub"};
        QTest::newRow("types reported") << false << -1 << files << directories << "";
        QTest::newRow("every entry without a type") << true << -1 << files << directories << "";
        // A failed read gives an empty listing, not the entries read before the error; the message
        // is the system's text for EIO.
        QTest::newRow("a read error in the middle")
            << false << 4 << QStringList{} << QStringList{} << "Input/output error";
        QTest::newRow("a read error at the start")
            << false << 0 << QStringList{} << QStringList{} << "Input/output error";
    }
    void readDirectory() {
        QFETCH(bool, withoutTypes);
        QFETCH(int, failAfter);
        QFETCH(QStringList, files);
        QFETCH(QStringList, directories);
        QFETCH(QString, error);
        // The tree holds nine names: three regular files, two directories, three symbolic links
        // (one pointing nowhere) and a named pipe. With the two dot entries, readdir can return
        // eleven.
        QTemporaryDir dir;
        QDir(dir.path()).mkpath("sub");
        QDir(dir.path()).mkpath(".hidden");
        for (const char* name : {"a.dsk", ".dot.dsk", "target.dsk"}) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(dir.filePath("target.dsk"), dir.filePath("link.dsk")));
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("linkdir")));
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("broken.dsk")));
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe.dsk")).constData(), 0600), 0);

        // Armed after the tree is built and before the read; its destructor disarms at the end of
        // the slot, even when a QCOMPARE returns early.
        const ReaddirFault::Armed armed(dir.path(), withoutTypes, failAfter);
        quillfen::DirectoryRead read = filesystem::readDirectory(dir.path());
        // Nine names and the two dot entries went through the fault, or those before the error.
        QCOMPARE(ReaddirFault::entriesRead, failAfter < 0 ? 11 : failAfter);
        // ok is true exactly when no error text is expected.
        QCOMPARE(read.ok, error.isEmpty());
        QCOMPARE(read.error, error);
        // Sorted first because readdir gives entries in no set order.
        read.listing.files.sort();
        read.listing.directories.sort();
        QCOMPARE(read.listing.files, files);
        QCOMPARE(read.listing.directories, directories);
    }

    void readFailureSaysWhy() {
        // The error carries the system's message for a missing path, which contains "No such
        // file".
        const quillfen::DirectoryRead read = filesystem::readDirectory("/nonexistent/quillfen");
        QVERIFY(!read.ok);
        QVERIFY(read.error.contains("No such file"));
    }

    void filesMatchingFiltersAndSorts() {
        // Filters, then sorts naturally: game2 comes before game10 by value, and game2 before
        // GAMES because the digit sorts below the letter once case is folded. README and a.tidisk
        // are dropped.
        const QStringList files = {"game10.dsk", "README", "GAMES.DSK", "game2.dsk", "a.tidisk"};
        QCOMPARE(listing::filesMatching(files, u"*.dsk"),
                 (QStringList{"game2.dsk", "game10.dsk", "GAMES.DSK"}));
    }

    // Pseudo file systems are never drives, whatever their size. The root always is, even on
    // overlay. A squashfs image, a block device under /run outside /run/media, and an NFS share
    // are not. Read-only counts against a mount only when it is also tiny: 4096 bytes is left out,
    // while exactly 16 MiB (16777216 bytes) still counts.
    void driveMounts_data() {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("drive");
        // 1073741824 bytes.
        constexpr qint64 kGiB = 1024LL * 1024 * 1024;
        QTest::newRow("root, even on overlay") << "/"
                                               << "overlay"
                                               << "overlay" << false << kGiB << true;
        QTest::newRow("usb stick") << "/media/ann/STICK"
                                   << "/dev/sdb1"
                                   << "vfat" << false << kGiB << true;
        QTest::newRow("run media") << "/run/media/ann/CARD"
                                   << "/dev/sdc1"
                                   << "exfat" << false << kGiB << true;
        QTest::newRow("home partition") << "/home"
                                        << "/dev/sda3"
                                        << "ext4" << false << kGiB << true;
        QTest::newRow("mnt fuse") << "/mnt/card"
                                  << "card"
                                  << "fuseblk" << false << kGiB << true;
        QTest::newRow("proc") << "/proc"
                              << "proc"
                              << "proc" << false << 0LL << false;
        QTest::newRow("sysfs") << "/sys"
                               << "sysfs"
                               << "sysfs" << false << 0LL << false;
        QTest::newRow("cgroup") << "/sys/fs/cgroup"
                                << "cgroup2"
                                << "cgroup2" << false << 0LL << false;
        QTest::newRow("tmpfs") << "/tmp"
                               << "tmpfs"
                               << "tmpfs" << false << kGiB << false;
        QTest::newRow("devtmpfs") << "/dev"
                                  << "udev"
                                  << "devtmpfs" << false << kGiB << false;
        QTest::newRow("snap image") << "/snap/core/1"
                                    << "/dev/loop0"
                                    << "squashfs" << true << kGiB << false;
        QTest::newRow("block device under run") << "/run/foo"
                                                << "/dev/sda9"
                                                << "ext4" << false << kGiB << false;
        QTest::newRow("tiny read-only") << "/media/fw"
                                        << "/dev/sr0"
                                        << "iso9660" << true << 4096LL << false;
        // Only what is both read-only and tiny is left out: a write-protected card is a drive,
        // and so is a small writable one.
        QTest::newRow("read-only card") << "/media/ann/CARD"
                                        << "/dev/sdc1"
                                        << "vfat" << true << kGiB << true;
        QTest::newRow("read-only, exactly 16 MiB") << "/media/ann/SMALL"
                                                   << "/dev/sde1"
                                                   << "vfat" << true << 16LL * 1024 * 1024 << true;
        QTest::newRow("small writable floppy") << "/media/ann/FLOPPY"
                                               << "/dev/sdd"
                                               << "vfat" << false << 1474560LL << true;
        QTest::newRow("network share") << "/srv/share"
                                       << "server:/share"
                                       << "nfs" << false << kGiB << false;
    }
    void driveMounts() {
        QFETCH(QString, root);
        QFETCH(QString, device);
        QFETCH(QString, type);
        QFETCH(bool, readOnly);
        QFETCH(qint64, bytes);
        QFETCH(bool, drive);
        // The row becomes MountFacts with an empty label; ready keeps its default.
        QCOMPARE(drives::isDriveMount({root, device, type, readOnly, bytes, {}}), drive);
    }

    // drivesFrom sorts by root and drops mounts that are not drives. For a root mounted twice the
    // later entry, the one on top, decides: card after stick gives the label CARD, and tmpfs after
    // stick removes the drive. A mount that is not ready is dropped, and no mounts give no drives.
    void drivesFromMounts_data() {
        QTest::addColumn<QList<drives::MountFacts>>("mounts");
        QTest::addColumn<QList<quillfen::Drive>>("expected");
        constexpr qint64 kGiB = 1024LL * 1024 * 1024;
        const drives::MountFacts root{"/", "/dev/sda1", "ext4", false, kGiB, "system"};
        const drives::MountFacts stick{
            "/media/ann/STICK", "/dev/sdb1", "vfat", false, kGiB, "STICK"};
        const drives::MountFacts home{"/home", "/dev/sda3", "ext4", false, kGiB, {}};
        const drives::MountFacts proc{"/proc", "proc", "proc", false, 0, {}};
        drives::MountFacts card = stick;
        card.device = "/dev/sdc1";
        card.label = "CARD";
        drives::MountFacts tmpfsOverStick = stick;
        tmpfsOverStick.device = "tmpfs";
        tmpfsOverStick.fileSystemType = "tmpfs";
        QTest::newRow("sorted by root")
            << QList{stick, proc, home, root}
            << QList<quillfen::Drive>{
                   {"/", "system"}, {"/home", {}}, {"/media/ann/STICK", "STICK"}};
        QTest::newRow("a root mounted twice is one drive, the mount on top")
            << QList{root, stick, card}
            << QList<quillfen::Drive>{{"/", "system"}, {"/media/ann/STICK", "CARD"}};
        QTest::newRow("a pseudo file system on top hides the drive below")
            << QList{root, stick, tmpfsOverStick} << QList<quillfen::Drive>{{"/", "system"}};
        drives::MountFacts stickNotAnswering = stick;
        stickNotAnswering.ready = false;
        QTest::newRow("a file system that does not answer is no drive")
            << QList{root, stickNotAnswering} << QList<quillfen::Drive>{{"/", "system"}};
        QTest::newRow("no mounts") << QList<drives::MountFacts>{} << QList<quillfen::Drive>{};
    }
    void drivesFromMounts() {
        QFETCH(QList<drives::MountFacts>, mounts);
        QFETCH(QList<quillfen::Drive>, expected);
        QCOMPARE(drives::drivesFrom(mounts), expected);
    }

    // Lines of /proc/self/mountinfo: the mount path with its escapes undone, to the byte.
    void mountTable_data() {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QList<drives::MountFacts>>("mounts");
        // ro among the mount options before the dash sets readOnly; the size is 0 and the label is
        // empty because mountinfo holds neither.
        QTest::newRow("root, read-only mount")
            << QByteArray("22 1 8:1 / / ro,relatime - ext4 /dev/sda1 rw\n")
            << QList<drives::MountFacts>{{"/", "/dev/sda1", "ext4", true, 0, {}}};
        // Optional fields up to the lone dash are skipped, and the octal escape \040 becomes a
        // blank.
        QTest::newRow("optional fields, a blank in the path")
            << QByteArray(
                   "36 35 98:0 /sub /media/ann/my\\040card rw,noatime shared:1 master:2 - "
                   "vfat /dev/sdb1 rw,fmask=0022\n")
            << QList<drives::MountFacts>{{"/media/ann/my card", "/dev/sdb1", "vfat", false, 0, {}}};
        // ro among the file system's own options after the type also sets readOnly.
        QTest::newRow("read-only file system")
            << QByteArray("40 22 7:0 / /mnt/CARD rw - ext4 /dev/loop0 ro,seclabel\n")
            << QList<drives::MountFacts>{{"/mnt/CARD", "/dev/loop0", "ext4", true, 0, {}}};
        // Bytes that are not UTF-8 become 0xDC00 plus the byte, so 0xFF becomes U+DCFF and can be
        // turned back into the same byte; \134 is a backslash and \012 a newline.
        QTest::newRow("bytes that are not UTF-8, a backslash, a newline")
            << QByteArray("41 22 7:1 / /mnt/bad\\377\\376\\134\\012x rw - ext4 /dev/loop1 rw\n")
            << QList<drives::MountFacts>{
                   {QString("/mnt/bad") + QChar(0xDCFF) + QChar(0xDCFE) + "\\\nx",
                    "/dev/loop1",
                    "ext4",
                    false,
                    0,
                    {}}};
        // The middle line has no dash and no type, so it is dropped; the lines around it keep
        // their order.
        QTest::newRow("several, in order; a broken line left out")
            << QByteArray(
                   "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                   "23 22 0:5 / /proc rw\n"
                   "24 22 0:6 / /proc rw - proc proc rw\n")
            << QList<drives::MountFacts>{{"/", "/dev/sda1", "ext4", false, 0, {}},
                                         {"/proc", "proc", "proc", false, 0, {}}};
        QTest::newRow("empty") << QByteArray() << QList<drives::MountFacts>{};
    }
    void mountTable() {
        QFETCH(QByteArray, table);
        QFETCH(QList<drives::MountFacts>, mounts);
        QCOMPARE(drives::mountsFromMountInfo(table), mounts);
    }

    // The drive whose root is the longest prefix of the path ending at a slash wins. So
    // /media/a/STICKER/x belongs to / and not to /media/a/STICK, and a relative path gives a drive
    // with an empty root.
    void driveOfPath_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root");
        QTest::newRow("root itself") << "/"
                                     << "/";
        QTest::newRow("under root") << "/usr/lib"
                                    << "/";
        QTest::newRow("longest prefix") << "/media/a/STICK/games"
                                        << "/media/a/STICK";
        QTest::newRow("the mount itself") << "/media/a/STICK"
                                          << "/media/a/STICK";
        QTest::newRow("name that only starts alike") << "/media/a/STICKER/x"
                                                     << "/";
        QTest::newRow("relative") << "media/a"
                                  << "";
    }
    void driveOfPath() {
        QFETCH(QString, path);
        QFETCH(QString, root);
        const QList<quillfen::Drive> known = {{"/", {}}, {"/media/a/STICK", "STICK"}};
        QCOMPARE(drives::driveOf(known, path).root, root);
    }

    // probeFile gives the name of an existing regular file and is empty for a directory or a
    // missing path. probeDirectory gives a directory's name, "/" for the root, and is empty for a
    // file or a relative path. isDriveRoot needs an exact root, not a parent or a child of one.
    void probes() {
        QTemporaryDir dir;
        QFile file(dir.filePath("volpull.exe"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(filesystem::probeFile(dir.filePath("volpull.exe")), "volpull.exe");
        QCOMPARE(filesystem::probeFile(dir.path()), "");
        QCOMPARE(filesystem::probeFile(dir.filePath("missing")), "");
        QCOMPARE(filesystem::probeDirectory(dir.path()), QFileInfo(dir.path()).fileName());
        QCOMPARE(filesystem::probeDirectory("/"), "/");
        QCOMPARE(filesystem::probeDirectory(dir.filePath("volpull.exe")), "");
        QCOMPARE(filesystem::probeDirectory("tmp"), "");
        const QList<quillfen::Drive> known = {{"/", {}}, {"/media/x", "CARD"}};
        QVERIFY(drives::isDriveRoot(known, "/"));
        QVERIFY(drives::isDriveRoot(known, "/media/x"));
        QVERIFY(!drives::isDriveRoot(known, "/media"));
        QVERIFY(!drives::isDriveRoot(known, "/media/x/sub"));
        QVERIFY(!drives::isDriveRoot(known, ""));
    }
};

// Appless: no application object is made, since these slots need no event loop.
QTEST_APPLESS_MAIN(ListingTest)
#include "test_listing.moc"
