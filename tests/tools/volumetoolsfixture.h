// The fixture of the tests that run volpull.exe and volpush.exe as the program runs them: a
// temporary directory that holds the card image, the files, and the configuration directory
// and HOME of every run.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>

namespace {

const QString kPull = QStringLiteral(VOLPULL_PATH);
const QString kPush = QStringLiteral(VOLPUSH_PATH);
const QString kBreakIo = QStringLiteral(BREAKIO_PATH);
constexpr qint64 kVolumeSize = 409600;  // the tools' default
constexpr int kVolumes = 5;
constexpr qint64 kTrailingBytes = 1000;  // after the last whole volume

struct Run {
    int exitCode = -1;  // also when the tool did not run or crashed
    QString out;
    QString err;
};

inline QByteArray randomBytes(qint64 size, quint32 seed) {
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

// A disk's first sector: its name padded with blanks, its sectors, DSK, the protection byte, and
// the bitmap from byte 56 with the first `used` sectors marked.
inline QByteArray diskHeader(const QByteArray& name, int sectors, char protection, int used) {
    QByteArray header = name.leftJustified(10, ' ', true);
    header += char(sectors >> 8);
    header += char(sectors & 0xff);
    header += char(9);
    header += "DSK";
    header += protection;
    header += QByteArray(56 - header.size(), '\0');
    QByteArray bitmap(200, '\0');
    for (int unit = 0; unit < used; ++unit) {
        bitmap[unit / 8] = char(quint8(bitmap[unit / 8]) | (1U << (unit % 8)));
    }
    return header + bitmap;
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray("<cannot read ") + path.toUtf8() + '>';
    }
    return file.readAll();
}

inline bool writeAll(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// A hash per volume plus one for the bytes after the last volume.
inline QList<QByteArray> volumeHashes(const QByteArray& card, qint64 volumeSize) {
    QList<QByteArray> hashes;
    for (qint64 offset = 0; offset < card.size(); offset += volumeSize) {
        hashes << QCryptographicHash::hash(card.mid(offset, volumeSize),
                                           QCryptographicHash::Sha256);
    }
    return hashes;
}

// Every name in dir, hidden ones included.
inline QStringList entries(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline bool tmpfileSupported(const QString& dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return ::access("/proc/self/fd", X_OK) == 0;
}

// Whether pid has a file in dir open that already holds data.
inline bool writesInto(qint64 pid, const QString& dir) {
    const QString fdDir = QString("/proc/%1/fd").arg(pid);
    for (const QString& name : QDir(fdDir).entryList(QDir::Files | QDir::System)) {
        const QString fdPath = fdDir + '/' + name;
        const QString target = QFile::symLinkTarget(fdPath);
        struct stat st {};
        if (target.startsWith(dir + '/') &&
            ::stat(QFile::encodeName(fdPath).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size > 0) {
            return true;
        }
    }
    return false;
}

// A block device over an image file: the card as a card reader shows it. Needs root.
class LoopDevice {
public:
    explicit LoopDevice(const QString& image)
        : LoopDevice(QStringList{"losetup", "--find", "--show", image}) {}
    // Runs command, which sets up a loop device and prints its path, as losetup --show does.
    explicit LoopDevice(const QStringList& command) {
        QProcess losetup;
        losetup.start(command.first(), command.mid(1));
        if (losetup.waitForFinished() && losetup.exitStatus() == QProcess::NormalExit &&
            losetup.exitCode() == 0) {
            path_ = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
        } else {
            error_ = "losetup: " + QString::fromLocal8Bit(losetup.readAllStandardError()) +
                     losetup.errorString();
        }
    }
    ~LoopDevice() {
        if (!path_.isEmpty()) {
            QProcess::execute("losetup", {"--detach", path_});
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const QString& path() const { return path_; }
    const QString& error() const { return error_; }

private:
    QString path_;
    QString error_;
};

// Runs the tool with the test interposer, which breaks the card's I/O as settings say.
inline QProcessEnvironment withBrokenIo(QProcessEnvironment env, const QString& card,
                                        const QStringList& settings) {
    env.insert("LD_PRELOAD", kBreakIo);
    env.insert("BREAKIO_CARD", card);
    for (const QString& setting : settings) {
        env.insert(setting.section('=', 0, 0), setting.section('=', 1));
    }
    // In a sanitizer build the interposer is loaded before the sanitizer's runtime.
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ':') + "verify_asan_link_order=0");
    return env;
}

// The lock file that the tools take for the data of the file at path, found from its device
// and inode, as the tools' datalock.cpp names it.
inline QString dataLockPath(const QString& file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) {
        return {};
    }
    return QString("/run/lock/quillfen-%1.%2-%3.lock")
        .arg(major(st.st_dev))
        .arg(minor(st.st_dev))
        .arg(quint64(st.st_ino));
}

inline QString shellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

// Tables that the programs share: each adds its own rows, those that need root apart.
inline void cardAsFileColumns() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("blockDevice");
    QTest::addColumn<QString>("how");  // how FILE reaches the card
    QTest::addColumn<int>("exitCode");
}

inline void waitsForOtherCopyColumns() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("blockDevice");
    QTest::addColumn<int>("heldLock");  // what the other copy holds: LOCK_SH or LOCK_EX
    QTest::addColumn<bool>("waits");
    QTest::addColumn<int>("stopSignal");  // sent while waiting; 0: none
}

inline void closedStandardStreamsColumns() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("blockDevice");
    QTest::addColumn<QList<int>>("closed");  // the standard descriptors closed at the start
    QTest::addColumn<QString>("file");       // "good", or a FILE that is refused
    QTest::addColumn<int>("exitCode");
}

// The calls that make a copy durable and honest, in the order the tool makes them, as the
// interposer records them (BREAKIO_TRACE); a call repeated for each chunk counts once.
inline void durableOrderColumns() {
    QTest::addColumn<QString>("what");  // "pull", "push" or "choose-card" (card.conf)
    QTest::addColumn<bool>("blockDevice");
    QTest::addColumn<bool>("tmpfile");     // for a pull or a push's keep: O_TMPFILE, or a
                                           // named temporary
    QTest::addColumn<bool>("fileExists");  // FILE, or card.conf, is there before
    QTest::addColumn<qint64>("volumeSize");
    QTest::addColumn<QStringList>("calls");
}

// The recorded calls of a run: the random part of a hidden temporary's name (.NAME.XXXXXX, or
// .NAME.XXXXXX.part) and the time in a kept volume's name (volume-N-YYYYMMDD-HHMMSS) as *, and
// a call that each chunk repeats once.
inline QStringList recordedCalls(const QByteArray& trace) {
    static const QRegularExpression randomPart(R"((\.[^ ]+)\.[A-Za-z0-9]{6,}(\.part)?(?= |$))");
    static const QRegularExpression keptTime(R"((volume-[0-9]+-)[0-9]{8}-[0-9]{6})");
    QStringList calls;
    for (QString line : QString::fromUtf8(trace).split('\n', Qt::SkipEmptyParts)) {
        line.replace(randomPart, "\\1.*\\2");
        line.replace(keptTime, "\\1*");
        if (calls.isEmpty() || calls.last() != line) {
            calls << line;
        }
    }
    return calls;
}

inline void concurrentCopiesColumns() {
    // The card's name for each of the four runs, as VolumeToolsFixture::cardNamed() makes it.
    QTest::addColumn<QStringList>("cards");
}

class VolumeToolsFixture {
protected:
    // Called by the test class's init() and cleanup().
    void initFixture();
    void cleanupFixture();

    QString path(const QString& name) const { return dir_->filePath(name); }
    QString configPath() const { return path("config/Quillfen/card.conf"); }
    // Where a push keeps the volume it replaces, with HOME as environment() sets it.
    QString keptDirectory() const { return path("home/.local/state/Quillfen/replaced"); }
    QProcessEnvironment environment() const;
    Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
            const std::function<void()>& inChild = {}) const;
    Run run(const QString& program, const QStringList& args) const {
        return run(program, args, environment());
    }
    // card.img with volumes of random bytes and a few bytes after them, set in card.conf.
    QByteArray makeCard(qint64 volumeSize = kVolumeSize, int volumes = kVolumes);
    // card.img, or a loop device over it, as QUILLFEN_CARD; empty when that cannot be.
    QString useCard(bool blockDevice, QProcessEnvironment& env);
    // The card under the name kind gives: "image" (card.img), "loop" (a loop device over it),
    // "node" (a second node of that loop device, made with mknod), "loop2" (a second loop
    // device over the same image), "loop, name deleted" (a loop device set up over a second
    // name of the image, deleted since) or "loop, other namespace" (a loop device set up in a
    // mount namespace where the image has a name that names nothing here). Empty when that
    // cannot be.
    QString cardNamed(const QString& kind);

    // The bodies of the shared tables.
    void cardAsFileCase();
    void waitsForOtherCopyCase();
    void concurrentCopiesCase();
    void closedStandardStreamsCase();
    void durableOrderCase();

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<LoopDevice> secondLoop_;
};

void VolumeToolsFixture::initFixture() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir().mkpath(path("config")));
    QVERIFY(QDir().mkpath(path("home")));
    // Nothing in this process may reach the real user's settings either.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
    qputenv("HOME", QFile::encodeName(path("home")));
}

void VolumeToolsFixture::cleanupFixture() {
    secondLoop_.reset();
    loop_.reset();
    dir_.reset();
}

QProcessEnvironment VolumeToolsFixture::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QUILLFEN_CARD");
    env.remove("QUILLFEN_VOLUME_SIZE");
    env.remove("QUILLFEN_TEST_NO_TMPFILE");
    env.remove("XDG_STATE_HOME");
    env.insert("XDG_CONFIG_HOME", path("config"));
    env.insert("HOME", path("home"));
    return env;
}

Run VolumeToolsFixture::run(const QString& program, const QStringList& args,
                            const QProcessEnvironment& env,
                            const std::function<void()>& inChild) const {
    QProcess process;
    process.setProcessEnvironment(env);
    if (inChild) {
        process.setChildProcessModifier(inChild);
    }
    process.setWorkingDirectory(dir_->path());
    process.start(program, args);
    Run result;
    if (!process.waitForStarted() || !process.waitForFinished(120000)) {
        result.err = "could not run " + program + ": " + process.errorString();
        process.kill();
        process.waitForFinished();
        return result;
    }
    if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

QByteArray VolumeToolsFixture::makeCard(qint64 volumeSize, int volumes) {
    const QByteArray card = randomBytes(volumes * volumeSize + kTrailingBytes, 7);
    QByteArray config = "card = " + path("card.img").toUtf8() + "\n";
    if (volumeSize != kVolumeSize) {
        config += "volume_size = " + QByteArray::number(volumeSize) + "\n";
    }
    if (!writeAll(path("card.img"), card) || !writeAll(configPath(), config)) {
        qFatal("cannot write the card into the temporary directory");
    }
    return card;
}

QString VolumeToolsFixture::useCard(bool blockDevice, QProcessEnvironment& env) {
    QString card = path("card.img");
    if (blockDevice) {
        loop_ = std::make_unique<LoopDevice>(card);
        card = loop_->path();
        if (card.isEmpty()) {
            qWarning("%s", qPrintable(loop_->error()));
        }
    }
    env.insert("QUILLFEN_CARD", card);
    return card;
}

QString VolumeToolsFixture::cardNamed(const QString& kind) {
    if (kind == "image") {
        return path("card.img");
    }
    if (!loop_ && kind == "loop, name deleted") {
        // sysfs then shows the file as ".../dl.img (deleted)".
        const QByteArray second = QFile::encodeName(path("dl.img"));
        if (::link(QFile::encodeName(path("card.img")).constData(), second.constData()) != 0) {
            return {};
        }
        loop_ = std::make_unique<LoopDevice>(path("dl.img"));
        ::unlink(second.constData());
    } else if (!loop_ && kind == "loop, other namespace") {
        // Set up through a bind mount that only that namespace has.
        QDir().mkpath(path("elsewhere"));
        loop_ = std::make_unique<LoopDevice>(
            QStringList{"unshare", "--mount", "--propagation", "private", "--", "sh", "-ec",
                        "mount --bind \"$1\" \"$2\"; exec losetup --find --show \"$2/card.img\"",
                        "sh", dir_->path(), path("elsewhere")});
    }
    if (loop_ && kind.startsWith("loop, ")) {
        if (loop_->path().isEmpty()) {
            qWarning("%s", qPrintable(loop_->error()));
        }
        return loop_->path();
    }
    if (!loop_) {
        loop_ = std::make_unique<LoopDevice>(path("card.img"));
        if (loop_->path().isEmpty()) {
            qWarning("%s", qPrintable(loop_->error()));
            return {};
        }
    }
    if (kind == "loop") {
        return loop_->path();
    }
    if (kind == "node") {
        const QString node = path("node");
        struct stat st {};
        if (!QFileInfo::exists(node) &&
            (::stat(QFile::encodeName(loop_->path()).constData(), &st) != 0 ||
             ::mknod(QFile::encodeName(node).constData(), S_IFBLK | 0600, st.st_rdev) != 0)) {
            return {};
        }
        return node;
    }
    if (kind == "loop2") {
        if (!secondLoop_) {
            secondLoop_ = std::make_unique<LoopDevice>(path("card.img"));
        }
        return secondLoop_->path();
    }
    return {};
}

void VolumeToolsFixture::cardAsFileCase() {
    QFETCH(QString, program);
    QFETCH(bool, blockDevice);
    QFETCH(QString, how);
    QFETCH(int, exitCode);

    const QByteArray card = makeCard();
    QProcessEnvironment env = environment();
    const QString cardPath = useCard(blockDevice, env);
    QVERIFY(!cardPath.isEmpty());
    QString file = cardPath;
    if (how == "symbolic link") {
        file = path("link.dsk");
        QVERIFY(QFile::link(cardPath, file));
    } else if (how == "hard link") {
        file = path("hard.dsk");
        QCOMPARE(
            ::link(QFile::encodeName(cardPath).constData(), QFile::encodeName(file).constData()),
            0);
    } else if (how == "card set through a link") {
        QVERIFY(QFile::link(cardPath, path("card-link.img")));
        env.insert("QUILLFEN_CARD", path("card-link.img"));
    } else if (how == "the loop device's image") {
        file = path("card.img");
    } else if (how == "a hard link to the loop device's image") {
        file = path("hard.dsk");
        QCOMPARE(::link(QFile::encodeName(path("card.img")).constData(),
                        QFile::encodeName(file).constData()),
                 0);
    } else if (how == "a second device node") {
        file = path("node");
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(cardPath).constData(), &st), 0);
        QCOMPARE(::mknod(QFile::encodeName(file).constData(), S_IFBLK | 0600, st.st_rdev), 0);
    }
    // A bind mount, in a mount namespace of the tool's own: the image shows under a second
    // name, the card's (when the card is set to the mount) or FILE's.
    QStringList command{program};
    if (how.startsWith("bind mount")) {
        QVERIFY(writeAll(path("other.img"), "what the mount covers"));
        file = path(how.endsWith("card") ? "card.img" : "other.img");
        if (how.endsWith("card")) {
            env.insert("QUILLFEN_CARD", path("other.img"));
        }
        command = QStringList{"unshare",
                              "--mount",
                              "--propagation",
                              "private",
                              "--",
                              "sh",
                              "-ec",
                              "mount --bind \"$1\" \"$2\"; shift 2; exec \"$@\"",
                              "sh",
                              path("card.img"),
                              path("other.img"),
                              program};
    }
    command << (program == kPull ? QStringList{"2", file} : QStringList{file, "2"});
    const Run result = run(command.first(), command.mid(1), env);
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode != 0) {
        const QString what = how.contains("loop device's image")
                                 ? " is the image behind the card " + cardPath + " (a loop device)"
                                 : " is the card " + env.value("QUILLFEN_CARD") + " itself";
        QVERIFY2(result.err.contains(file + what), qPrintable(result.err));
        QCOMPARE(result.out, QString());  // refused before the copy is announced
    } else {
        QCOMPARE(readAll(file), card.mid(kVolumeSize, kVolumeSize));
    }
    loop_.reset();
    QCOMPARE(readAll(path("card.img")), card);
}

void VolumeToolsFixture::waitsForOtherCopyCase() {
    QFETCH(QString, program);
    QFETCH(bool, blockDevice);
    QFETCH(int, heldLock);
    QFETCH(bool, waits);
    QFETCH(int, stopSignal);

    const QByteArray card = makeCard();
    const QByteArray data = randomBytes(kVolumeSize, 51);
    QVERIFY(writeAll(path("in.dsk"), data));
    QProcessEnvironment env = environment();
    const QString cardPath = useCard(blockDevice, env);
    QVERIFY(!cardPath.isEmpty());
    // Where the tool's looks at the lock are recorded, out of the way of what is checked.
    const QString trace = path("home/trace");
    env = withBrokenIo(env, cardPath, {"BREAKIO_TRACE=" + trace});
    // The other copy of the card, as the tools lock it.
    const int otherCopy = ::open(QFile::encodeName(cardPath).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(otherCopy >= 0);
    const auto release = qScopeGuard([otherCopy] { ::close(otherCopy); });
    QCOMPARE(::flock(otherCopy, heldLock), 0);

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir_->path());
    process.start(program,
                  program == kPull ? QStringList{"2", "out.dsk"} : QStringList{"in.dsk", "2"});
    QVERIFY(process.waitForStarted());
    const QString waitingLine = "Waiting for the other copy of this card to finish...\n";
    if (waits) {
        QString out;
        QElapsedTimer timer;
        timer.start();
        while (!out.contains(waitingLine)) {
            QVERIFY2(process.state() == QProcess::Running, qPrintable(out));
            QVERIFY2(timer.elapsed() < 30000, "the tool never said that it waits");
            process.waitForReadyRead(100);
            out += QString::fromLocal8Bit(process.readAllStandardOutput());
        }
        // It had its chance to go on: it found the card locked again after saying so.
        while (QString::fromUtf8(readAll(trace)).count("flock card busy") < 2) {
            QVERIFY2(process.state() == QProcess::Running, "the tool stopped waiting");
            QVERIFY2(timer.elapsed() < 30000, "the tool never looked at the lock again");
            process.waitForFinished(5);
        }
        QCOMPARE(process.state(), QProcess::Running);
        QVERIFY(!QFileInfo::exists(path("out.dsk")));
        QCOMPARE(readAll(path("card.img")), card);
        if (stopSignal != 0) {
            QCOMPARE(::kill(pid_t(process.processId()), stopSignal), 0);
        } else {
            ::flock(otherCopy, LOCK_UN);
        }
    }
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    loop_.reset();
    if (stopSignal != 0) {
        QCOMPARE(process.exitCode(), 128 + stopSignal);
        QVERIFY2(err.contains("interrupted while waiting for the other copy of this card to "
                              "finish; nothing was copied"),
                 qPrintable(err));
        QCOMPARE(readAll(path("card.img")), card);
        QCOMPARE(entries(dir_->path()), QStringList({"card.img", "config", "home", "in.dsk"}));
        return;
    }
    QCOMPARE(err, QString());
    QCOMPARE(process.exitCode(), 0);
    if (!waits) {
        QVERIFY2(!out.contains("Waiting"), qPrintable(out));
    }
    if (program == kPull) {
        QCOMPARE(readAll(path("out.dsk")), card.mid(kVolumeSize, kVolumeSize));
    } else {
        QCOMPARE(readAll(path("card.img")).mid(kVolumeSize, kVolumeSize), data);
    }
}

void VolumeToolsFixture::concurrentCopiesCase() {
    QFETCH(QStringList, cards);

    // Volumes of two chunks: a copy that is not kept apart from another one mixes them when
    // the other one runs between its chunks, which happens in about half of the rounds.
    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;
    constexpr int kRounds = 6;
    const QByteArray card = makeCard(kSize, 3);
    std::array<QProcessEnvironment, 4> envs;
    for (std::size_t i = 0; i < envs.size(); ++i) {
        envs[i] = environment();
        const QString named = cardNamed(cards.value(int(i)));
        QVERIFY2(!named.isEmpty(), qPrintable(cards.value(int(i))));
        envs[i].insert("QUILLFEN_CARD", named);
    }
    const std::array<QByteArray, 2> pushed{randomBytes(kSize, 61), randomBytes(kSize, 62)};
    QVERIFY(writeAll(path("a.dsk"), pushed[0]));
    QVERIFY(writeAll(path("b.dsk"), pushed[1]));

    QByteArray volume = card.mid(kSize, kSize);
    for (int round = 0; round < kRounds; ++round) {
        // Two pulls and two pushes of volume 2, started together.
        const std::array<QStringList, 4> commands{
            QStringList{kPull, "2", "1.dsk"}, QStringList{kPush, "a.dsk", "2"},
            QStringList{kPull, "2", "2.dsk"}, QStringList{kPush, "b.dsk", "2"}};
        std::array<QProcess, 4> processes;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            processes[i].setProcessEnvironment(envs[i]);
            processes[i].setWorkingDirectory(dir_->path());
            processes[i].start(commands[i].first(), commands[i].mid(1));
        }
        for (std::size_t i = 0; i < processes.size(); ++i) {
            QProcess& process = processes[i];
            QVERIFY(process.waitForFinished(60000));
            const QString what = QString("round %1, %2 (card %3): ")
                                     .arg(round)
                                     .arg(commands[i].join(' '), cards.value(int(i))) +
                                 QString::fromLocal8Bit(process.readAllStandardError());
            QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                     qPrintable(what));
        }
        // Each pull holds the volume as it was before, or as one of the pushes left it.
        for (const QString pulled : {"1.dsk", "2.dsk"}) {
            const QByteArray got = readAll(path(pulled));
            QVERIFY2(got == volume || got == pushed[0] || got == pushed[1],
                     qPrintable(QString("round %1: %2 mixes copies").arg(round).arg(pulled)));
        }
        const QByteArray after = readAll(path("card.img"));
        volume = after.mid(kSize, kSize);
        QVERIFY2(volume == pushed[0] || volume == pushed[1],
                 qPrintable(QString("round %1: volume 2 mixes the pushes").arg(round)));
        QCOMPARE(after.left(kSize), card.left(kSize));
        QCOMPARE(after.mid(2 * kSize), card.mid(2 * kSize));
    }
}

// No file the tools open may become a standard stream: the card must never receive their
// messages, least of all at byte 0, where a real card keeps its partition table.
void VolumeToolsFixture::closedStandardStreamsCase() {
    QFETCH(QString, program);
    QFETCH(bool, blockDevice);
    QFETCH(QList<int>, closed);
    QFETCH(QString, file);
    QFETCH(int, exitCode);

    const QByteArray card = makeCard();
    const QByteArray data = randomBytes(kVolumeSize - 100, 41);
    QVERIFY(
        writeAll(path("in.dsk"), file == "too large" ? randomBytes(kVolumeSize + 1, 42) : data));
    QVERIFY(QDir().mkpath(path("out")));
    const QString target = file == "directory" ? "out" : "out.dsk";
    const QStringList args =
        program == kPull ? QStringList{"2", target} : QStringList{"in.dsk", "2"};
    QProcessEnvironment env = environment();
    QVERIFY(!useCard(blockDevice, env).isEmpty());
    const Run result = run(program, args, env, [closed] {
        for (const int fd : closed) {
            ::close(fd);
        }
    });
    QCOMPARE(result.exitCode, exitCode);
    loop_.reset();
    const QByteArray after = readAll(path("card.img"));
    QCOMPARE(after.size(), card.size());
    QVERIFY2(after.left(kVolumeSize) == card.left(kVolumeSize), "volume 1 was changed");
    QVERIFY2(after.mid(2 * kVolumeSize) == card.mid(2 * kVolumeSize),
             "the volumes after volume 2 were changed");
    const QByteArray volume = after.mid(kVolumeSize, kVolumeSize);
    if (program == kPush && exitCode == 0) {
        QVERIFY2(volume == data + QByteArray(100, '\0'), "volume 2 is not FILE");
    } else {
        QVERIFY2(volume == card.mid(kVolumeSize, kVolumeSize), "volume 2 was changed");
    }
    if (program == kPull && exitCode == 0) {
        QVERIFY(readAll(path("out.dsk")) == card.mid(kVolumeSize, kVolumeSize));
    }
}

void VolumeToolsFixture::durableOrderCase() {
    QFETCH(QString, what);
    QFETCH(bool, blockDevice);
    QFETCH(bool, tmpfile);
    QFETCH(bool, fileExists);
    QFETCH(qint64, volumeSize);
    QFETCH(QStringList, calls);

    const QByteArray card = makeCard(volumeSize);
    QProcessEnvironment env = environment();
    const QString cardPath = useCard(blockDevice, env);
    QVERIFY(!cardPath.isEmpty());
    env = withBrokenIo(env, cardPath, {"BREAKIO_TRACE=" + path("trace")});
    QVERIFY(QDir().mkpath(path("out")));
    const QString file = path("out/out.dsk");
    const QByteArray data = randomBytes(volumeSize, 17);
    Run result;
    if (what == "pull") {
        if (tmpfile && !tmpfileSupported(path("out"))) {
            QSKIP("the temporary directory's file system has no O_TMPFILE");
        }
        if (!tmpfile) {
            env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
        }
        if (fileExists) {
            QVERIFY(writeAll(file, "the old content"));
        }
        result = run(kPull, {"2", file}, env);
    } else if (what == "push") {
        // The volume it replaces is kept first, as a pull keeps a volume.
        if (tmpfile && !tmpfileSupported(dir_->path())) {
            QSKIP("the temporary directory's file system has no O_TMPFILE");
        }
        if (!tmpfile) {
            env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
        }
        QVERIFY(writeAll(path("in.dsk"), data));
        result = run(kPush, {"in.dsk", "2"}, env);
    } else {
        // The loop device looks removable in a mount namespace of the tool's own, so that
        // --choose-card offers it; "1" is also the answer, which picks the first card listed.
        env.remove("QUILLFEN_CARD");
        if (!fileExists) {
            QVERIFY(QDir(path("config/Quillfen")).removeRecursively());
        }
        QVERIFY(writeAll(path("one"), "1\n"));
        const QString script =
            "one=$1; mount --bind \"$one\" \"/sys/block/$2/removable\"; shift 2; "
            "exec \"$@\" <\"$one\"";
        result = run("unshare",
                     {"--mount", "--propagation", "private", "--", "sh", "-ec", script, "sh",
                      path("one"), QFileInfo(cardPath).fileName(), kPull, "--choose-card"},
                     env);
    }
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(recordedCalls(readAll(path("trace"))), calls);
    loop_.reset();
    if (what == "pull") {
        QVERIFY(readAll(file) == card.mid(volumeSize, volumeSize));
        QCOMPARE(entries(path("out")), QStringList{"out.dsk"});
    } else if (what == "push") {
        QVERIFY(readAll(path("card.img")).mid(volumeSize, volumeSize) == data);
    } else {
        QVERIFY2(readAll(configPath()).startsWith("card = /"), readAll(configPath()).constData());
    }
}

}  // namespace
