// The cases of volpull.exe and volpush.exe that need root: loop devices as block-device cards,
// and file systems mounted in a namespace of the tool's own. CI runs them as root; for anyone
// else the program exits 77, which ctest reports as skipped.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QScopeGuard>

#include <atomic>
#include <thread>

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
    void readsSeeWritesThroughOtherNames_data();
    void readsSeeWritesThroughOtherNames();
    void blockDeviceSeesTheCardAsItIs_data();
    void blockDeviceSeesTheCardAsItIs();
    void oneLockPerCard_data();
    void oneLockPerCard();
    void loopCardNeverCopiedUnlocked();
    void closedStandardStreams_data();
    void closedStandardStreams() { closedStandardStreamsCase(); }
    void pushRefusesBusyBlockDevice();
    void pushFillsTheFileSystem();
    void cutShortDuringPush_data();
    void cutShortDuringPush();
    void keepOnFullDisk_data();
    void keepOnFullDisk();
    void listVolumesOfBlockDevice();
    void imageOnReadOnlyMount();
    void durableOrder_data();
    void durableOrder() { durableOrderCase(); }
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
    // Pull, push, pull, push: each run reaches the card by the name given here.
    QTest::newRow("block device") << QStringList{"loop", "loop", "loop", "loop"};
    QTest::newRow("an image and its loop device") << QStringList{"loop", "loop", "image", "image"};
    QTest::newRow("two nodes of one block device") << QStringList{"node", "loop", "loop", "node"};
    QTest::newRow("two loop devices over one image")
        << QStringList{"loop2", "loop", "loop", "loop2"};
    QTest::newRow("an image and its loop device, set up over a name deleted since")
        << QStringList{"loop, name deleted", "loop, name deleted", "image", "image"};
}

// A block device keeps a page cache of its own: a second loop device over the image, or the
// image itself, is written without it (two nodes of one device share it). A pull, and the keep of a
// push, read what the card holds now, not what an earlier read through the same name left in that
// cache.
void VolumeToolsRootTest::readsSeeWritesThroughOtherNames_data() {
    QTest::addColumn<QString>("readThrough");
    QTest::addColumn<QString>("writeThrough");

    QTest::newRow("two loop devices over one image") << "loop2"
                                                     << "loop";
    QTest::newRow("a loop device, written through its image") << "loop"
                                                              << "image";
    QTest::newRow("a loop device, written through another node") << "loop"
                                                                 << "node";
}

void VolumeToolsRootTest::readsSeeWritesThroughOtherNames() {
    QFETCH(QString, readThrough);
    QFETCH(QString, writeThrough);

    const QByteArray card = makeCard();
    QProcessEnvironment reading = environment();
    QProcessEnvironment writing = environment();
    const QString reader = cardNamed(readThrough);
    const QString writer = cardNamed(writeThrough);
    QVERIFY2(!reader.isEmpty() && !writer.isEmpty(), "the card's names could not be made");
    reading.insert("QUILLFEN_CARD", reader);
    writing.insert("QUILLFEN_CARD", writer);
    const QByteArray first = randomBytes(kVolumeSize, 71);
    const QByteArray second = randomBytes(kVolumeSize, 72);
    QVERIFY(writeAll(path("first.dsk"), first));
    QVERIFY(writeAll(path("second.dsk"), second));

    // The cache lasts while anything holds the device open, as a copy through it would: the
    // kernel empties it at the last close.
    const int held = ::open(QFile::encodeName(reader).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    const auto closeHeld = qScopeGuard([held] { ::close(held); });

    // The old volume read once through the reader's name, then replaced through the other.
    Run result = run(kPull, {"2", "before.dsk"}, reading);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(readAll(path("before.dsk")), card.mid(kVolumeSize, kVolumeSize));
    result = run(kPush, {"first.dsk", "2"}, writing);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    result = run(kPull, {"2", "after.dsk"}, reading);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY2(readAll(path("after.dsk")) == first, "the pull read what the cache kept");

    // The keep of a push through the reader's name keeps the volume as it is now.
    result = run(kPush, {"second.dsk", "2"}, reading);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    const QStringList kept =
        QDir(path("home/.local/state/Quillfen/replaced")).entryList({"volume-2-*.dsk"});
    QVERIFY2(!kept.isEmpty(), "nothing was kept");
    bool keptFirst = false;
    for (const QString& name : kept) {
        keptFirst =
            keptFirst || readAll(path("home/.local/state/Quillfen/replaced/" + name)) == first;
    }
    QVERIFY2(keptFirst, "the keep holds what the cache kept, not the volume it replaced");
}

void VolumeToolsRootTest::blockDeviceSeesTheCardAsItIs_data() {
    QTest::addColumn<qint64>("volumeSize");
    QTest::addColumn<qint64>("cardSize");
    QTest::addColumn<QString>("what");  // "pull", "list" (--list-volumes) or "neighbours"

    constexpr qint64 kMiB = 1024 * 1024;
    for (const qint64 volumeSize : {qint64(1000), 16 * kMiB}) {
        const qint64 cardSize = volumeSize == 1000 ? kMiB : 3 * volumeSize;
        for (const QString what : {"pull", "list"}) {
            QTest::addRow("volumes of %lld bytes: %s", volumeSize, qPrintable(what))
                << volumeSize << cardSize << what;
        }
    }
    // Aligned volumes share no block; these do.
    QTest::newRow("volumes of 1000 bytes: neighbours") << qint64(1000) << kMiB << "neighbours";
}

// The loop device held open, as a copy or the window's listing may hold it, keeps its cache:
// writes through the image never reach it, and a write through it of part of a cached page puts
// the page's stale bytes back. Every read through it sees what the card holds now, and every
// write through it leaves the bytes around the volume as the card holds them, at any volume
// size, 1000 bytes being no multiple of a block.
void VolumeToolsRootTest::blockDeviceSeesTheCardAsItIs() {
    QFETCH(qint64, volumeSize);
    QFETCH(qint64, cardSize);
    QFETCH(QString, what);

    {
        QFile image(path("card.img"));
        QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(cardSize));
    }
    const QString device = cardNamed("loop");
    QVERIFY(!device.isEmpty());
    const int held = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    auto closeHeld = qScopeGuard([held] { ::close(held); });
    QProcessEnvironment throughDevice = environment();
    throughDevice.insert("QUILLFEN_VOLUME_SIZE", QString::number(volumeSize));
    QProcessEnvironment throughImage = throughDevice;
    throughDevice.insert("QUILLFEN_CARD", device);
    throughImage.insert("QUILLFEN_CARD", path("card.img"));
    const auto push = [&](const QProcessEnvironment& env, const QByteArray& data, int volume) {
        QVERIFY(writeAll(path("in.dsk"), data));
        const Run result = run(kPush, {"in.dsk", QString::number(volume)}, env);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    };
    const auto listed = [&] {
        const Run result = run(kPull, {"--list-volumes=tsv", "2"}, throughDevice);
        return result.exitCode == 0 ? result.out : result.err;
    };

    if (what == "neighbours") {
        push(throughDevice, QByteArray(10, 'B'), 2);
        push(throughImage, QByteArray(10, 'A'), 1);
        push(throughDevice, QByteArray(10, 'C'), 2);
    } else if (what == "pull") {
        const QByteArray first = randomBytes(volumeSize, 73);
        const QByteArray second = randomBytes(volumeSize, 74);
        push(throughDevice, first, 2);
        Run result = run(kPull, {"2", "before.dsk"}, throughDevice);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QVERIFY(readAll(path("before.dsk")) == first);
        push(throughImage, second, 2);
        result = run(kPull, {"2", "after.dsk"}, throughDevice);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QVERIFY2(readAll(path("after.dsk")) == second, "the pull read what the cache kept");
        // The keep of a push through the device keeps what it replaces.
        push(throughDevice, QByteArray(10, 'C'), 2);
        const QStringList kept =
            QDir(keptDirectory()).entryList({"volume-2-*.dsk"}, QDir::Files, QDir::Time);
        QVERIFY(!kept.isEmpty());
        QVERIFY2(readAll(keptDirectory() + "/" + kept.first()) == second,
                 "the keep holds what the cache kept, not the volume it replaced");
    } else {
        push(throughDevice, diskHeader("ALPHA", 3, ' ', 1), 2);
        QVERIFY2(listed().contains("\tALPHA\t"), qPrintable(listed()));
        push(throughImage, diskHeader("BRAVO", 3, ' ', 1), 2);
        const QString list = listed();
        QVERIFY2(list.startsWith("2\tdisk\tBRAVO\t"), qPrintable(list));
    }
    closeHeld.dismiss();
    ::close(held);
    loop_.reset();
    const QByteArray card = readAll(path("card.img"));
    QCOMPARE(card.size(), cardSize);
    if (what == "neighbours") {
        // Volume 1 as the image's push wrote it, volume 2 as the last push, the rest zeros.
        QVERIFY2(card.left(volumeSize) == QByteArray(10, 'A') + QByteArray(volumeSize - 10, '\0'),
                 "volume 1 lost what was written to it through the image");
        QVERIFY(card.mid(volumeSize, volumeSize) ==
                QByteArray(10, 'C') + QByteArray(volumeSize - 10, '\0'));
        QVERIFY(card.mid(2 * volumeSize) == QByteArray(cardSize - 2 * volumeSize, '\0'));
    }
}

void VolumeToolsRootTest::oneLockPerCard_data() {
    QTest::addColumn<QString>("first");  // the card's name for the run that starts first
    QTest::addColumn<QString>("firstProgram");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("secondProgram");
    QTest::addColumn<bool>("waits");  // whether the second must wait for the first

    QTest::newRow("push through the image, push through its loop device")
        << "image" << kPush << "loop" << kPush << true;
    QTest::newRow("push through a loop device, push through its image")
        << "loop" << kPush << "image" << kPush << true;
    QTest::newRow("pull through a loop device, push through its image")
        << "loop" << kPull << "image" << kPush << true;
    QTest::newRow("push through a loop device, pull through a second node of it")
        << "loop" << kPush << "node" << kPull << true;
    QTest::newRow("push through a second node, pull through the loop device")
        << "node" << kPush << "loop" << kPull << true;
    QTest::newRow("push through one loop device, push through another over the same image")
        << "loop" << kPush << "loop2" << kPush << true;
    // The loop device's file cannot be opened by the name sysfs gives: only the lock found
    // from its device and inode meets the copy through the image.
    QTest::newRow("push through the image, push through its loop device whose name was deleted")
        << "image" << kPush << "loop, name deleted" << kPush << true;
    QTest::newRow("push through a loop device whose name was deleted, push through its image")
        << "loop, name deleted" << kPush << "image" << kPush << true;
    QTest::newRow(
        "push through a loop device set up in another mount namespace, pull through "
        "its image")
        << "loop, other namespace" << kPush << "image" << kPull << true;
    QTest::newRow(
        "push through the image, push through its loop device set up in another "
        "mount namespace")
        << "image" << kPush << "loop, other namespace" << kPush << true;
    QTest::newRow("pull through the image, pull through its loop device")
        << "image" << kPull << "loop" << kPull << false;
    QTest::newRow("pull through a second node, pull through the loop device")
        << "node" << kPull << "loop" << kPull << false;
}

// The first run stops itself once it has touched the card, holding its locks; the second
// reaches the same card by another name and must wait for it, or run beside it when both
// only read.
void VolumeToolsRootTest::oneLockPerCard() {
    QFETCH(QString, first);
    QFETCH(QString, firstProgram);
    QFETCH(QString, second);
    QFETCH(QString, secondProgram);
    QFETCH(bool, waits);

    const QByteArray card = makeCard();
    const QByteArray old = card.mid(kVolumeSize, kVolumeSize);
    const std::array<QByteArray, 2> data{randomBytes(kVolumeSize, 31),
                                         randomBytes(kVolumeSize, 32)};
    QVERIFY(writeAll(path("1.dsk"), data[0]));
    QVERIFY(writeAll(path("2.dsk"), data[1]));
    const std::array<QString, 2> cards{cardNamed(first), cardNamed(second)};
    QVERIFY(!cards[0].isEmpty() && !cards[1].isEmpty());
    const std::array<QString, 2> programs{firstProgram, secondProgram};

    std::array<QProcess, 2> runs;
    for (int i = 0; i < 2; ++i) {
        QProcessEnvironment env = environment();
        if (i == 0) {
            env = withBrokenIo(env, cards[0], {"BREAKIO_SIGNAL=" + QString::number(SIGSTOP)});
        }
        env.insert("QUILLFEN_CARD", cards[i]);
        runs[i].setProcessEnvironment(env);
        runs[i].setWorkingDirectory(dir_->path());
        const QString file = QString::number(i + 1) + (programs[i] == kPull ? ".out" : ".dsk");
        runs[i].start(programs[i],
                      programs[i] == kPull ? QStringList{"2", file} : QStringList{file, "2"});
        QVERIFY(runs[i].waitForStarted());
        if (i == 0) {
            // Stopped by its own signal, in the middle of the copy.
            const QString stat = QString("/proc/%1/stat").arg(runs[0].processId());
            QElapsedTimer timer;
            timer.start();
            while (readAll(stat).split(' ').value(2) != "T") {
                QVERIFY2(runs[0].state() == QProcess::Running,
                         runs[0].readAllStandardError().constData());
                QVERIFY2(timer.elapsed() < 30000, "the first run never reached the card");
                QThread::msleep(5);
            }
        }
    }
    const auto resume = qScopeGuard([&runs] { ::kill(pid_t(runs[0].processId()), SIGCONT); });
    const QString waitingLine = "Waiting for the other copy of this card to finish...\n";
    if (waits) {
        QString out;
        while (!out.contains(waitingLine)) {
            QVERIFY2(runs[1].state() == QProcess::Running,
                     qPrintable("the second run did not wait for the first: " + out +
                                runs[1].readAllStandardError()));
            runs[1].waitForReadyRead(100);
            out += QString::fromLocal8Bit(runs[1].readAllStandardOutput());
        }
        QCOMPARE(runs[1].state(), QProcess::Running);
    } else {
        QVERIFY(runs[1].waitForFinished(60000));
        QCOMPARE(runs[1].exitCode(), 0);
    }
    QCOMPARE(::kill(pid_t(runs[0].processId()), SIGCONT), 0);
    for (QProcess& run : runs) {
        QVERIFY(run.state() == QProcess::NotRunning || run.waitForFinished(60000));
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
                 run.readAllStandardError().constData());
    }

    // Each run saw the card as the runs before it left it.
    QByteArray volume = old;
    for (int i = 0; i < 2; ++i) {
        if (programs[i] == kPush) {
            volume = data[i];
        } else {
            QVERIFY2(readAll(path(QString::number(i + 1) + ".out")) == volume,
                     qPrintable(QString("run %1 read a volume it should not see").arg(i + 1)));
        }
    }
    secondLoop_.reset();
    loop_.reset();
    const QByteArray after = readAll(path("card.img"));
    QVERIFY2(after.mid(kVolumeSize, kVolumeSize) == volume, "volume 2 is not the last push");
    QCOMPARE(after.left(kVolumeSize), card.left(kVolumeSize));
    QCOMPARE(after.mid(2 * kVolumeSize), card.mid(2 * kVolumeSize));
    // The last copy removes the lock file of the image's data.
    QCOMPARE(QFileInfo::exists(dataLockPath(path("card.img"))), false);
}

// A loop device whose file cannot be opened, where no lock can stand for that file either: the
// push refuses rather than copy unlocked beside a copy through the image.
void VolumeToolsRootTest::loopCardNeverCopiedUnlocked() {
    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 33)));
    const QString device = cardNamed("loop, name deleted");
    QVERIFY(!device.isEmpty());
    QProcessEnvironment env = environment();
    env.insert("QUILLFEN_CARD", device);
    // The lock directory read-only, in a mount namespace of the tool's own.
    const Run result =
        run("unshare",
            {"--mount", "--propagation", "private", "--", "sh", "-ec",
             "mount -t tmpfs -o ro tmpfs /run/lock; exec \"$@\"", "sh", kPush, "in.dsk", "2"},
            env);
    QCOMPARE(result.exitCode, 3);
    QCOMPARE(result.err, "volpush.exe: cannot lock the card " + device + ": the file behind it (" +
                             path("dl.img") +
                             " (deleted)) cannot be opened here, and no lock can stand for it in "
                             "/run/lock: Read-only file system. Nothing was copied: a copy "
                             "through that file could run at the same time.\n");
    loop_.reset();
    QCOMPARE(readAll(path("card.img")), card);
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

void VolumeToolsRootTest::cutShortDuringPush_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("leased");  // whether the push can hold a write lease on the image

    QTest::newRow("the image's owner: with a lease") << "owner" << true;
    QTest::newRow("a user who does not own the image: without one") << "not the owner" << false;
    QTest::newRow("the image held open by a loop device: without one") << "loop device" << false;
}

// Another process cuts the image inside volume 2 while the push has written its first chunk.
// With a write lease the cut waits for the push; either way, the message says where the card
// ends and which of its bytes hold the file's data, and the image holds just that.
void VolumeToolsRootTest::cutShortDuringPush() {
    QFETCH(QString, how);
    QFETCH(bool, leased);

    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;
    constexpr qint64 kCut = kSize + 1000;
    makeCard(kSize, 3);
    const QByteArray data = randomBytes(kSize, 75);
    QVERIFY(writeAll(path("in.dsk"), data));
    QStringList command{kPush, "--no-keep", "in.dsk", "2"};
    if (how == "not the owner") {
        const passwd* nobody = ::getpwnam("nobody");
        QVERIFY2(nobody != nullptr, "the unprivileged user nobody is missing");
        QCOMPARE(::chmod(QFile::encodeName(dir_->path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(path("card.img")).constData(), 0666), 0);
        command = QStringList{"setpriv", QString("--reuid=%1").arg(nobody->pw_uid),
                              QString("--regid=%1").arg(nobody->pw_gid), "--clear-groups", "--"} +
                  command;
    } else if (how == "loop device") {
        QVERIFY(!cardNamed("loop").isEmpty());
    }
    QProcessEnvironment env = environment();
    env.insert("QUILLFEN_CARD", path("card.img"));
    env.insert("QUILLFEN_VOLUME_SIZE", QString::number(kSize));
    env = withBrokenIo(env, path("card.img"), {"BREAKIO_SIGNAL=" + QString::number(SIGSTOP)});
    QProcess push;
    push.setProcessEnvironment(env);
    push.setWorkingDirectory(dir_->path());
    push.start(command.first(), command.mid(1));
    QVERIFY(push.waitForStarted());
    const auto resume = qScopeGuard([&push] { ::kill(pid_t(push.processId()), SIGCONT); });
    // The tool's own process, under setpriv's exec, stopped after its first write.
    const QString stat = QString("/proc/%1/stat").arg(push.processId());
    QElapsedTimer timer;
    timer.start();
    while (readAll(stat).split(' ').value(2) != "T") {
        QVERIFY2(push.state() == QProcess::Running, push.readAllStandardError().constData());
        QVERIFY2(timer.elapsed() < 30000, "the push never wrote the card");
        QThread::msleep(5);
    }
    // truncate(2) by the path, from another thread: it waits on a lease. (truncate(1) opens the
    // file without waiting, and fails.)
    std::atomic<int> cutResult{1};
    std::thread cut([&cutResult, image = QFile::encodeName(path("card.img"))] {
        cutResult = ::truncate(image.constData(), kCut) == 0 ? 0 : errno;
    });
    const auto joinCut = qScopeGuard([&cut] { cut.join(); });
    const auto cutLanded = [&cutResult](int milliseconds) {
        QElapsedTimer waited;
        waited.start();
        while (cutResult == 1 && waited.elapsed() < milliseconds) {
            QThread::msleep(5);
        }
        return cutResult != 1;
    };
    // A lease makes the cut wait for the push; without one it lands at once.
    if (leased) {
        QVERIFY2(!cutLanded(1000), "the cut did not wait for the push");
    } else {
        QVERIFY2(cutLanded(10000), "the cut waited for the push");
    }
    QCOMPARE(::kill(pid_t(push.processId()), SIGCONT), 0);
    QVERIFY(push.waitForFinished(60000));
    QVERIFY(cutLanded(60000));
    QCOMPARE(int(cutResult), 0);
    const QString err = QString::fromLocal8Bit(push.readAllStandardError());
    loop_.reset();
    const QByteArray card = readAll(path("card.img"));
    // Let go of, the lease lets the cut land after the write in flight: with the little that
    // is left to write, maybe only after the whole push.
    if (leased && push.exitCode() == 0) {
        QCOMPARE(card.size(), kCut);
        QVERIFY(card.mid(kSize) == data.left(1000));
        return;
    }
    QVERIFY2(push.exitCode() == 4, qPrintable(err));

    // What the message says, against the image.
    const QRegularExpression ends(
        R"(became shorter during the copy(: it now ends at byte|, and a write of it that came )"
        R"(after the cut made it grow again to byte) (\d+)(, before the end of volume 2 at byte )" +
        QString::number(2 * kSize) + ")?[:;] ");
    const QRegularExpressionMatch end = ends.match(err);
    QVERIFY2(end.hasMatch(), qPrintable(err));
    QCOMPARE(card.size(), end.captured(2).toLongLong());
    QVERIFY2(card.size() < kSize + 4 * 1024 * 1024 + 64 * 1024,
             "the image grew back by more than a small write");
    if (leased) {
        QVERIFY2(end.captured(1).startsWith(": it now ends"), qPrintable(err));
    }
    // Ranges of volume 2 that hold the file's bytes, and ranges of the card that read as zeros.
    QList<std::pair<qint64, qint64>> fileBytes;
    const QRegularExpression upTo(R"(volume 2 (?:is now partly written, up to byte (\d+)|was )"
                                  R"(written up to byte \d+ of \d+, but the card holds it only )"
                                  R"(up to byte (\d+) now))");
    const QRegularExpression around(R"(volume 2 holds the file's bytes (?:up to byte (\d+) and )"
                                    R"(|only )from byte (\d+) to byte (\d+) of)");
    const QRegularExpression zeros(R"(bytes (\d+) to (\d+) of the card read as zeros now)");
    if (const QRegularExpressionMatch m = upTo.match(err); m.hasMatch()) {
        fileBytes << std::pair{qint64(0), (m.captured(1) + m.captured(2)).toLongLong()};
    } else if (const QRegularExpressionMatch m2 = around.match(err); m2.hasMatch()) {
        if (!m2.captured(1).isEmpty()) {
            fileBytes << std::pair{qint64(0), m2.captured(1).toLongLong()};
        }
        fileBytes << std::pair{m2.captured(2).toLongLong(), m2.captured(3).toLongLong()};
        const QRegularExpressionMatch z = zeros.match(err);
        QVERIFY2(z.hasMatch(), qPrintable(err));
        const qint64 from = z.captured(1).toLongLong();
        const qint64 to = z.captured(2).toLongLong();
        QVERIFY2(card.mid(from, to - from + 1) == QByteArray(to - from + 1, '\0'), qPrintable(err));
    } else if (err.contains("volume 2 was written to its end, but the card no longer holds")) {
        fileBytes << std::pair{qint64(0), card.size() - kSize};
    } else if (!err.contains("volume 2 holds none of it now")) {
        QFAIL(qPrintable("the message does not say what holds the file's bytes: " + err));
    }
    for (const auto& [from, to] : fileBytes) {
        QVERIFY2(to > from && card.mid(kSize + from, to - from) == data.mid(from, to - from),
                 qPrintable(QString("bytes %1 to %2 of volume 2: ").arg(from).arg(to) + err));
    }
    if (!leased) {
        // The cut landed while the push stood still, before its next write.
        QCOMPARE(err, "volpush.exe: the card " + path("card.img") +
                          " became shorter during the copy: it now ends at byte " +
                          QString::number(kCut) + ", before the end of volume 2 at byte " +
                          QString::number(2 * kSize) +
                          "; volume 2 was written up to byte 4194304 of " + QString::number(kSize) +
                          ", but the card holds it only up to byte 1000 now; write it again\n");
    }
}

// The write-protect switch is no answer for an image: its file system is what is read-only.
void VolumeToolsRootTest::imageOnReadOnlyMount() {
    const QByteArray card = randomBytes(kVolumes * kVolumeSize, 13);
    QVERIFY(writeAll(path("ro/card.img"), card));
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 14)));
    QProcessEnvironment env = environment();
    env.insert("QUILLFEN_CARD", path("ro/card.img"));
    const QString readOnly =
        "mount --bind \"$1\" \"$1\"; mount -o remount,bind,ro \"$1\"; shift; "
        "exec \"$@\"";
    const Run result = run("unshare",
                           {"--mount", "--propagation", "private", "--", "sh", "-ec", readOnly,
                            "sh", path("ro"), kPush, "in.dsk", "2"},
                           env);
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains("cannot open the card " + path("ro/card.img") +
                                 " (set in QUILLFEN_CARD) for writing: Read-only file system. "
                                 "The file system that holds the image is mounted read-only."),
             qPrintable(result.err));
    QVERIFY2(!result.err.contains("write-protect"), qPrintable(result.err));
    // The card is set right: no advice to set it.
    QVERIFY2(!result.err.contains("Set the card"), qPrintable(result.err));
    QCOMPARE(readAll(path("ro/card.img")), card);
}

void VolumeToolsRootTest::durableOrder_data() {
    durableOrderColumns();
    // Every read of a block device sees what the card holds now, not what this device's own
    // cache kept: a second loop device over the image, or another node, has a cache of its own
    // that writes through this one never reach. The cached pages are dropped and the volume is
    // read with O_DIRECT.
    QTest::newRow("pull, block device whose sectors fit: read with O_DIRECT")
        << "pull" << true << true << false << kVolumeSize
        << QStringList{"fadvise card dontneed 409600+409600",
                       "read card direct",
                       "write (unnamed)",
                       "fsync (unnamed)",
                       "link (unnamed) -> out.dsk",
                       "fsync dir out"};
    // The blocks that hold the volume's ends, whatever its size.
    QTest::newRow("pull, block device, a volume of odd size: read with O_DIRECT in whole blocks")
        << "pull" << true << true << false << qint64(4097)
        << QStringList{"fadvise card dontneed 4097+4097",
                       "read card direct",
                       "write (unnamed)",
                       "fsync (unnamed)",
                       "link (unnamed) -> out.dsk",
                       "fsync dir out"};
    // The volume it replaces is kept, complete and on disk, before the card is written.
    const QStringList kept{"fsync dir home",
                           "fsync dir .local",
                           "fsync dir state",
                           "fsync dir Quillfen",
                           "write .volume-2-*.dsk.*.part",
                           "fsync .volume-2-*.dsk.*.part",
                           "link .volume-2-*.dsk.*.part -> volume-2-*.dsk",
                           "fsync dir replaced"};
    QTest::newRow("push, block device whose sectors fit: read back with O_DIRECT")
        << "push" << true << false << false << kVolumeSize
        << QStringList{"fadvise card dontneed 409600+409600", "read card direct"} + kept +
               QStringList{"write card", "fsync card", "fadvise card dontneed 409600+409600",
                           "read card direct"};
    // Written with O_DIRECT too, in whole blocks: the two blocks that the volume shares with
    // its neighbours are read first, so that their bytes are written back as the card holds
    // them.
    QTest::newRow("push, block device, a volume of odd size: written in whole blocks")
        << "push" << true << false << false << qint64(4097)
        << QStringList{"fadvise card dontneed 4097+4097", "read card direct"} + kept +
               QStringList{"read card direct", "write card", "fsync card",
                           "fadvise card dontneed 4097+4097", "read card direct"};
    const QStringList config{"write .card.conf.*", "fsync .card.conf.*",
                             "rename .card.conf.* -> card.conf", "fsync dir Quillfen"};
    QTest::newRow("card.conf, written by --choose-card")
        << "choose-card" << true << false << true << kVolumeSize << config;
    QTest::newRow("card.conf, created by --choose-card")
        << "choose-card" << true << false << false << kVolumeSize << config;
}

void VolumeToolsRootTest::keepOnFullDisk_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("the push is refused") << QStringList() << 4;
    QTest::newRow("--no-keep pushes all the same") << QStringList{"--no-keep"} << 0;
}

// The file system that would keep the old volume has room for less than a volume: the card is
// not touched, and nothing is left where it would have been kept.
void VolumeToolsRootTest::keepOnFullDisk() {
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);

    const QByteArray card = makeCard();
    const QByteArray data = randomBytes(kVolumeSize, 83);
    QVERIFY(writeAll(path("in.dsk"), data));
    QVERIFY(QDir().mkpath(path("state")));
    QProcessEnvironment env = environment();
    env.insert("XDG_STATE_HOME", path("state"));
    // In a mount namespace of the tool's own; what is left in it is listed before it goes.
    const QString script =
        "mount -t tmpfs -o size=256k tmpfs \"$1\"; shift; status=0; \"$@\" || status=$?; "
        "echo left:; ls -A \"$XDG_STATE_HOME/Quillfen/replaced\" 2>/dev/null || true; "
        "exit $status";
    const Run result = run("unshare",
                           QStringList{"--mount", "--propagation", "private", "--", "sh", "-c",
                                       script, "sh", path("state"), kPush} +
                               options + QStringList{"in.dsk", "2"},
                           env);
    QCOMPARE(result.exitCode, exitCode);
    const QString left = result.out.section("left:\n", 1);
    if (exitCode == 0) {
        QCOMPARE(left, QString());
        QVERIFY(readAll(path("card.img")).mid(kVolumeSize, kVolumeSize) == data);
        return;
    }
    QCOMPARE(left, QString());
    QVERIFY2(result.err.startsWith("volpush.exe: cannot keep volume 2 before it is replaced: "
                                   "cannot write " +
                                   path("state/Quillfen/replaced/volume-2-")),
             qPrintable(result.err));
    QVERIFY2(result.err.endsWith(
                 ": No space left on device; " + path("state") + "/Quillfen/replaced/" +
                 QRegularExpression(R"(volume-2-\d{8}-\d{6}\.dsk)").match(result.err).captured(0) +
                 " was not created. Nothing was written to the card; to push "
                 "without keeping the old volume, add --no-keep.\n"),
             qPrintable(result.err));
    QVERIFY2(!result.out.contains("Copied"), qPrintable(result.out));
    QCOMPARE(readAll(path("card.img")), card);
}

// A loop device as the card: listed as its image is, each volume read once where it starts.
void VolumeToolsRootTest::listVolumesOfBlockDevice() {
    QByteArray card = makeCard();
    card.replace(0, 256, QByteArray(256, '\xe5'));
    QVERIFY(writeAll(path("card.img"), card));
    QProcessEnvironment env = environment();
    const QString device = useCard(true, env);
    QVERIFY(!device.isEmpty());
    env = withBrokenIo(env, device, {"BREAKIO_TRACE=" + path("trace"), "BREAKIO_TRACE_OFFSETS=1"});
    const Run result = run(kPull, {"--list-volumes=tsv", "1-3"}, env);
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, "1\tempty\t\t\t\t\n2\tunknown\t\t\t\t\n3\tunknown\t\t\t\t\n");
    // With O_DIRECT, each the block that holds the header.
    QCOMPARE(QString::fromUtf8(readAll(path("trace"))).split('\n', Qt::SkipEmptyParts),
             QStringList({"read card direct 0+512", "read card direct 409600+512",
                          "read card direct 819200+512"}));
}

QUILLFEN_ROOT_ONLY_MAIN(VolumeToolsRootTest)
#include "tst_volumetools_root.moc"
