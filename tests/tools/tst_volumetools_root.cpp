// The cases of volpull.exe and volpush.exe that need root: loop devices as block-device cards,
// and file systems mounted in a namespace of the tool's own. CI runs them as root; for anyone
// else the program exits 77, which ctest reports as skipped.
#include <sched.h>
#include <sys/mount.h>

#include "rootonlymain.h"
#include "volumetoolsfixture.h"

class VolumeToolsRootTest : public QObject, private VolumeToolsFixture {
    Q_OBJECT

private slots:
    void init() { initFixture(); }
    void cleanup() { cleanupFixture(); }

    void cardAsFile_data();
    void cardAsFile() { cardAsFileCase(); }
    void waitsForOtherCopy_data();
    void waitsForOtherCopy() { waitsForOtherCopyCase(); }
    void concurrentCopies_data();
    void concurrentCopies() { concurrentCopiesCase(); }
    void closedStandardStreams_data();
    void closedStandardStreams() { closedStandardStreamsCase(); }
    void pushRefusesBusyBlockDevice();
    void pushFillsTheFileSystem();
};

void VolumeToolsRootTest::cardAsFile_data() {
    cardAsFileColumns();
    for (const QString& program : {kPull, kPush}) {
        const QString tool = QFileInfo(program).fileName();
        QTest::addRow("%s: the device node itself", qPrintable(tool))
            << program << true << "itself" << 4;
        QTest::addRow("%s: a symbolic link to the device node", qPrintable(tool))
            << program << true << "symbolic link" << 4;
        QTest::addRow("%s: a second device node, made with mknod", qPrintable(tool))
            << program << true << "a second device node" << 4;
        QTest::addRow("%s: the loop device's image", qPrintable(tool))
            << program << true << "the loop device's image" << 4;
        QTest::addRow("%s: a hard link to the loop device's image", qPrintable(tool))
            << program << true << "a hard link to the loop device's image" << 4;
        QTest::addRow("%s: the image, bind-mounted as the card", qPrintable(tool))
            << program << false << "bind mount onto the card" << 4;
        QTest::addRow("%s: a bind mount of the image", qPrintable(tool))
            << program << false << "bind mount onto FILE" << 4;
    }
}

void VolumeToolsRootTest::waitsForOtherCopy_data() {
    waitsForOtherCopyColumns();
    QTest::newRow("volpull waits for a push, block device")
        << kPull << true << LOCK_EX << true << 0;
    QTest::newRow("volpush waits for a pull, block device")
        << kPush << true << LOCK_SH << true << 0;
}

void VolumeToolsRootTest::concurrentCopies_data() {
    concurrentCopiesColumns();
    QTest::newRow("block device") << true;
}

void VolumeToolsRootTest::closedStandardStreams_data() {
    closedStandardStreamsColumns();
    const QList<int> out{STDOUT_FILENO};
    const QList<int> err{STDERR_FILENO};
    QTest::newRow("volpush, standard output closed") << kPush << true << out << "good" << 0;
    QTest::newRow("volpush, standard error closed, FILE refused")
        << kPush << true << err << "too large" << 4;
    QTest::newRow("volpull, standard output closed") << kPull << true << out << "good" << 0;
}

void VolumeToolsRootTest::pushRefusesBusyBlockDevice() {
    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 91)));
    QProcessEnvironment env = environment();
    const QString device = useCard(true, env);
    QVERIFY(!device.isEmpty());
    // Held exclusively, as a mounted file system holds its device; not locked by a copy.
    const int holder = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_EXCL | O_CLOEXEC);
    QVERIFY(holder >= 0);
    const auto release = qScopeGuard([holder] { ::close(holder); });

    const Run result = run(kPush, {"in.dsk", "2"}, env);
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains("cannot open the card " + device +
                                 " for writing: Device or resource busy"),
             qPrintable(result.err));
    QVERIFY2(!result.out.contains("Waiting"), qPrintable(result.out));
    loop_.reset();
    QCOMPARE(readAll(path("card.img")), card);
}

// A write error part-way: the file system under an image card fills up.
void VolumeToolsRootTest::pushFillsTheFileSystem() {
    // A sparse card on a file system with room for less than a volume, mounted in a
    // namespace of the tool's own.
    QVERIFY(QDir().mkpath(path("small")));
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 82)));
    const QByteArray smallDir = QFile::encodeName(path("small"));
    const QByteArray smallCard = QFile::encodeName(path("small/card.img"));
    const auto onSmallFileSystem = [dir = smallDir.constData(), card = smallCard.constData()] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir, "tmpfs", 0, "size=256k") != 0) {
            ::_exit(125);
        }
        const int fd = ::open(card, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, kVolumes * kVolumeSize) != 0) {
            ::_exit(125);
        }
        ::close(fd);
    };
    QProcessEnvironment env = environment();
    env.insert("QUILLFEN_CARD", path("small/card.img"));
    const Run result = run(kPush, {"in.dsk", "2"}, env, onSmallFileSystem);
    QCOMPARE(result.exitCode, 4);
    const QRegularExpression reachedByte("up to byte (\\d+) of");
    const qint64 reached = reachedByte.match(result.err).captured(1).toLongLong();
    QVERIFY2(reached > 0 && reached < kVolumeSize, qPrintable(result.err));
    QString message =
        "cannot write the card @CARD@ at byte @CARDBYTE@: No space left on device; volume 2 is "
        "now partly written, up to byte @REACHED@ of 409600; write it again";
    message.replace("@CARD@", path("small/card.img"))
        .replace("@CARDBYTE@", QString::number(kVolumeSize + reached))
        .replace("@REACHED@", QString::number(reached));
    QCOMPARE(result.err, "volpush.exe: " + message + "\n");
}

QUILLFEN_ROOT_ONLY_MAIN(VolumeToolsRootTest)
#include "tst_volumetools_root.moc"
