// volpull.exe and volpush.exe run as the program runs them, on image files in a temporary
// directory that also holds the configuration directory and HOME of every run.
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
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

QByteArray randomBytes(qint64 size, quint32 seed) {
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray("<cannot read ") + path.toUtf8() + '>';
    }
    return file.readAll();
}

bool writeAll(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// A hash per volume plus one for the bytes after the last volume.
QList<QByteArray> volumeHashes(const QByteArray& card, qint64 volumeSize) {
    QList<QByteArray> hashes;
    for (qint64 offset = 0; offset < card.size(); offset += volumeSize) {
        hashes << QCryptographicHash::hash(card.mid(offset, volumeSize),
                                           QCryptographicHash::Sha256);
    }
    return hashes;
}

// Every name in dir, hidden ones included.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool tmpfileSupported(const QString& dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return ::access("/proc/self/fd", X_OK) == 0;
}

// Whether pid has a file in dir open that already holds data.
bool writesInto(qint64 pid, const QString& dir) {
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
    explicit LoopDevice(const QString& image) {
        QProcess losetup;
        losetup.start("losetup", {"--find", "--show", image});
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
QProcessEnvironment withBrokenIo(QProcessEnvironment env, const QString& card,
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

QString shellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

}  // namespace

class VolumeToolsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void helpAndVersion_data();
    void helpAndVersion();
    void commandLineErrors_data();
    void commandLineErrors();
    void pullCopiesTheVolume_data();
    void pullCopiesTheVolume();
    void pushThenPull_data();
    void pushThenPull();
    void badVolume_data();
    void badVolume();
    void pushRefusesFile_data();
    void pushRefusesFile();
    void pullRefusesTarget_data();
    void pullRefusesTarget();
    void cardAsFile_data();
    void cardAsFile();
    void waitsForOtherCopy_data();
    void waitsForOtherCopy();
    void concurrentCopies_data();
    void concurrentCopies();
    void pushRefusesBusyBlockDevice();
    void cardProblems_data();
    void cardProblems();
    void readOnlyCard();
    void noConfiguration_data();
    void noConfiguration();
    void badConfiguration_data();
    void badConfiguration();
    void environmentOverridesConfiguration_data();
    void environmentOverridesConfiguration();
    void failedPullLeavesNoTrace_data();
    void failedPullLeavesNoTrace();
    void interruptedPull_data();
    void interruptedPull();
    void signalDuringCopy_data();
    void signalDuringCopy();
    void pushFailsPartWay_data();
    void pushFailsPartWay();
    void progressOnTerminal_data();
    void progressOnTerminal();

private:
    QString path(const QString& name) const { return dir_->filePath(name); }
    QString configPath() const { return path("config/Quillfen/card.conf"); }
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

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<LoopDevice> loop_;
};

void VolumeToolsTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir().mkpath(path("config")));
    QVERIFY(QDir().mkpath(path("home")));
    // Nothing in this process may reach the real user's settings either.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path("config")));
    qputenv("HOME", QFile::encodeName(path("home")));
}

void VolumeToolsTest::cleanup() {
    loop_.reset();
    dir_.reset();
}

QProcessEnvironment VolumeToolsTest::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QUILLFEN_CARD");
    env.remove("QUILLFEN_VOLUME_SIZE");
    env.remove("QUILLFEN_TEST_NO_TMPFILE");
    env.insert("XDG_CONFIG_HOME", path("config"));
    env.insert("HOME", path("home"));
    return env;
}

Run VolumeToolsTest::run(const QString& program, const QStringList& args,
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

QByteArray VolumeToolsTest::makeCard(qint64 volumeSize, int volumes) {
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

QString VolumeToolsTest::useCard(bool blockDevice, QProcessEnvironment& env) {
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

void VolumeToolsTest::helpAndVersion_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");  // a line the output must contain

    QTest::newRow("volpull --version") << kPull << "--version"
                                       << "volpull.exe (Quillfen) " QUILLFEN_VERSION "\n";
    QTest::newRow("volpush --version") << kPush << "--version"
                                       << "volpush.exe (Quillfen) " QUILLFEN_VERSION "\n";
    QTest::newRow("volpull --help") << kPull << "--help"
                                    << "Usage: volpull.exe VOLUME FILE\n";
    QTest::newRow("volpush -h") << kPush << "-h"
                                << "Usage: volpush.exe FILE VOLUME\n";
}

void VolumeToolsTest::helpAndVersion() {
    QFETCH(QString, program);
    QFETCH(QString, option);
    QFETCH(QString, expected);

    const Run result = run(program, {option});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains(expected), qPrintable(result.out));
    QCOMPARE(result.err, QString());
    if (option != "--version") {
        QVERIFY2(result.out.contains(configPath()), qPrintable(result.out));
        QVERIFY(result.out.contains("QUILLFEN_VOLUME_SIZE"));
        QVERIFY(result.out.contains("Exit status"));
    }
}

void VolumeToolsTest::commandLineErrors_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("fragment");

    QTest::newRow("volpull without arguments")
        << kPull << QStringList() << "expects two arguments: volpull.exe VOLUME FILE";
    QTest::newRow("volpush with one argument")
        << kPush << QStringList{"a.dsk"} << "expects two arguments: volpush.exe FILE VOLUME";
    QTest::newRow("volpull with three arguments")
        << kPull << QStringList{"1", "a.dsk", "b.dsk"} << "expects two arguments";
    QTest::newRow("unknown option")
        << kPush << QStringList{"--force", "a.dsk", "1"} << "unknown option --force";
    const QString dashHint = "; put -- before a file name that starts with a dash";
    QTest::newRow("unknown one-dash option -x")
        << kPull << QStringList{"-x", "1", "a.dsk"} << "unknown option -x" + dashHint;
    QTest::newRow("unknown one-dash option -v")
        << kPush << QStringList{"a.dsk", "-v", "1"} << "unknown option -v" + dashHint;
    QTest::newRow("volpull with an empty FILE")
        << kPull << QStringList{"1", ""} << "volpull.exe: no file name given\n";
    QTest::newRow("volpush with an empty FILE")
        << kPush << QStringList{"", "1"} << "volpush.exe: no file name given\n";
}

void VolumeToolsTest::commandLineErrors() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, fragment);

    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("a.dsk"), "data"));
    const Run result = run(program, args);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QCOMPARE(readAll(path("card.img")), card);
    QCOMPARE(entries(dir_->path()), QStringList({"a.dsk", "card.img", "config", "home"}));
}

void VolumeToolsTest::pullCopiesTheVolume_data() {
    QTest::addColumn<int>("volume");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<int>("umask");
    QTest::addColumn<QByteArray>("name");   // in out/
    QTest::addColumn<QByteArray>("link");   // in out/, a symbolic link to name given as FILE
    QTest::addColumn<QByteArray>("shown");  // FILE as the tool prints it

    QTest::newRow("first volume, new file")
        << 1 << false << 022 << QByteArray("GAMES.dsk") << QByteArray() << QByteArray("GAMES.dsk");
    QTest::newRow("middle volume, new file, private umask")
        << 3 << false << 077 << QByteArray("GAMES.dsk") << QByteArray() << QByteArray("GAMES.dsk");
    QTest::newRow("last volume, replacing a file")
        << kVolumes << true << 022 << QByteArray("GAMES.dsk") << QByteArray()
        << QByteArray("GAMES.dsk");
    QTest::newRow("replacing through a symbolic link")
        << 2 << true << 022 << QByteArray("GAMES.dsk") << QByteArray("link.dsk")
        << QByteArray("link.dsk");
    QTest::newRow("name with an escape sequence and a carriage return")
        << 2 << false << 022 << QByteArray("ev\x1b[2Jil\r.dsk") << QByteArray()
        << QByteArray("ev\\x1b[2Jil\\r.dsk");
}

void VolumeToolsTest::pullCopiesTheVolume() {
    QFETCH(int, volume);
    QFETCH(bool, fileExists);
    QFETCH(int, umask);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, link);
    QFETCH(QByteArray, shown);

    const QByteArray card = makeCard();
    const QString file = path("out/" + QFile::decodeName(name));
    QVERIFY(QDir().mkpath(path("out")));
    if (fileExists) {
        QVERIFY(writeAll(file, QByteArray(3 * kVolumeSize, 'x')));
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0604) == 0);
    }
    QString given = file;
    if (!link.isEmpty()) {
        given = path("out/" + QFile::decodeName(link));
        QCOMPARE(::symlink(name.constData(), QFile::encodeName(given).constData()), 0);
    }

    const mode_t oldMask = ::umask(mode_t(umask));
    const Run result = run(kPull, {QString::number(volume), given});
    ::umask(oldMask);

    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    const QString shownFile = path("out/" + QString::fromUtf8(shown));
    QVERIFY2(result.out.endsWith(
                 QString("Copied volume %1 to %2: 409600 bytes.\n").arg(volume).arg(shownFile)),
             qPrintable(result.out));
    QVERIFY2(result.out.contains("File:   " + shownFile + "\n"), qPrintable(result.out));
    QVERIFY2(!result.out.contains('\x1b'), "no escape character reaches the terminal");
    QVERIFY2(result.out.count('\r') == 0, "no progress line without a terminal");
    QVERIFY2(result.out.contains(path("card.img")), qPrintable(result.out));
    QCOMPARE(readAll(file), card.mid((volume - 1) * kVolumeSize, kVolumeSize));
    QCOMPARE(readAll(path("card.img")), card);
    QStringList expectedEntries{QFile::decodeName(name)};
    if (!link.isEmpty()) {
        expectedEntries << QFile::decodeName(link);
        QCOMPARE(QFile::symLinkTarget(given), file);  // the link stays, its target is replaced
    }
    expectedEntries.sort();
    QCOMPARE(entries(path("out")), expectedEntries);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    const mode_t expectedMode = fileExists ? 0604 : (0666 & ~mode_t(umask));
    QCOMPARE(st.st_mode & 07777, expectedMode);
}

void VolumeToolsTest::pushThenPull_data() {
    QTest::addColumn<qint64>("volumeSize");
    QTest::addColumn<int>("volumes");
    QTest::addColumn<int>("volume");
    QTest::addColumn<qint64>("fileSize");

    const qint64 s = kVolumeSize;
    QTest::newRow("first volume, full") << s << kVolumes << 1 << s;
    QTest::newRow("middle volume, one byte short") << s << kVolumes << 2 << s - 1;
    QTest::newRow("middle volume, small file") << s << kVolumes << 4 << qint64(1000);
    QTest::newRow("last volume, full") << s << kVolumes << kVolumes << s;
    QTest::newRow("last volume, empty file") << s << kVolumes << kVolumes << qint64(0);
    // Volumes that take several chunks of the copy, and an odd size that fits no sector.
    const qint64 large = 9 * 1024 * 1024 + 512;
    QTest::newRow("large volume, zeros start in a later chunk")
        << large << 3 << 2 << qint64(5 * 1024 * 1024 + 1);
    QTest::newRow("large last volume, full") << large << 3 << 3 << large;
    QTest::newRow("odd volume size") << qint64(4097) << 4 << 3 << qint64(4000);
}

void VolumeToolsTest::pushThenPull() {
    QFETCH(qint64, volumeSize);
    QFETCH(int, volumes);
    QFETCH(int, volume);
    QFETCH(qint64, fileSize);

    const QByteArray card = makeCard(volumeSize, volumes);
    const QByteArray data = randomBytes(fileSize, 99);
    QVERIFY(writeAll(path("in.dsk"), data));

    const Run pushed = run(kPush, {"in.dsk", QString::number(volume)});
    QCOMPARE(pushed.err, QString());
    QCOMPARE(pushed.exitCode, 0);
    QVERIFY2(pushed.out.contains(QString("Copied in.dsk to volume %1 and verified it").arg(volume)),
             qPrintable(pushed.out));

    // The volume holds the file and then zeros; everything else is as it was.
    const QByteArray expectedVolume = data + QByteArray(volumeSize - fileSize, '\0');
    const QByteArray after = readAll(path("card.img"));
    QCOMPARE(after.size(), card.size());
    QVERIFY(after.mid((volume - 1) * volumeSize, volumeSize) == expectedVolume);
    QList<QByteArray> expectedHashes = volumeHashes(card, volumeSize);
    expectedHashes[volume - 1] =
        QCryptographicHash::hash(expectedVolume, QCryptographicHash::Sha256);
    QCOMPARE(volumeHashes(after, volumeSize), expectedHashes);

    const Run pulled = run(kPull, {QString::number(volume), "back.dsk"});
    QCOMPARE(pulled.err, QString());
    QCOMPARE(pulled.exitCode, 0);
    QVERIFY(readAll(path("back.dsk")) == expectedVolume);
}

void VolumeToolsTest::badVolume_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("volume");
    QTest::addColumn<QString>("fragment");

    const QString range = "valid volumes on this card are 1 to 5";
    const QStringList texts = {
        "0", "6", "-1", "5x", "", "+1", " 1", "1 ", "123456789012345678901234567890"};
    for (const QString& text : texts) {
        QTest::addRow("volpull '%s'", qPrintable(text)) << kPull << text << range;
        QTest::addRow("volpush '%s'", qPrintable(text)) << kPush << text << range;
    }
}

void VolumeToolsTest::badVolume() {
    QFETCH(QString, program);
    QFETCH(QString, volume);
    QFETCH(QString, fragment);

    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(100, 3)));
    const QStringList args =
        program == kPull ? QStringList{volume, "out.dsk"} : QStringList{"in.dsk", volume};
    const Run result = run(program, args);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QCOMPARE(readAll(path("card.img")), card);
    QCOMPARE(entries(dir_->path()), QStringList({"card.img", "config", "home", "in.dsk"}));
}

void VolumeToolsTest::pushRefusesFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fragment");

    QTest::newRow("missing") << "missing"
                             << "in.dsk does not exist";
    QTest::newRow("directory") << "directory"
                               << "in.dsk is a directory";
    QTest::newRow("FIFO") << "fifo"
                          << "in.dsk is not a regular file";
    QTest::newRow("one byte larger than a volume")
        << "too large"
        << "in.dsk holds 409601 bytes, more than one volume of 409600 bytes";
}

void VolumeToolsTest::pushRefusesFile() {
    QFETCH(QString, kind);
    QFETCH(QString, fragment);

    const QByteArray card = makeCard();
    const QString file = path("in.dsk");
    if (kind == "directory") {
        QVERIFY(QDir().mkdir(file));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (kind == "too large") {
        QVERIFY(writeAll(file, randomBytes(kVolumeSize + 1, 5)));
    }
    const Run result = run(kPush, {"in.dsk", "2"});
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QCOMPARE(readAll(path("card.img")), card);
}

void VolumeToolsTest::pullRefusesTarget_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("fragment");

    QTest::newRow("directory that does not exist") << "missing/out.dsk"
                                                   << "the directory missing does not exist";
    QTest::newRow("target is a directory") << "config"
                                           << "config is a directory";
    QTest::newRow("target is a FIFO") << "pipe"
                                      << "pipe exists and is not a regular file";
    QTest::newRow("dangling symbolic link")
        << "dangling"
        << "dangling is a symbolic link to a file that does not exist (dangling -> "
           "missing/out.dsk); it is not written through";
    QTest::newRow("loop of symbolic links")
        << "loop1"
        << "loop1 is a symbolic link in a loop of links (loop1 -> loop2); it is not written "
           "through";
}

void VolumeToolsTest::pullRefusesTarget() {
    QFETCH(QString, target);
    QFETCH(QString, fragment);

    makeCard();
    QCOMPARE(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0);
    const QList<QPair<QString, QByteArray>> links{
        {"dangling", "missing/out.dsk"}, {"loop1", "loop2"}, {"loop2", "loop1"}};
    for (const auto& [name, linkTarget] : links) {
        QCOMPARE(::symlink(linkTarget.constData(), QFile::encodeName(path(name)).constData()), 0);
    }
    const QStringList before = entries(dir_->path());
    const Run result = run(kPull, {"1", target});
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QCOMPARE(entries(dir_->path()), before);
    QCOMPARE(entries(path("config")), QStringList{"Quillfen"});
    for (const auto& [name, linkTarget] : links) {
        QCOMPARE(QFileInfo(path(name)).symLinkTarget(), QFileInfo(path(linkTarget)).filePath());
    }
}

void VolumeToolsTest::cardAsFile_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("blockDevice");
    QTest::addColumn<QString>("how");  // how FILE reaches the card
    QTest::addColumn<int>("exitCode");

    for (const QString& program : {kPull, kPush}) {
        const QString tool = QFileInfo(program).fileName();
        QTest::addRow("%s: the image itself", qPrintable(tool))
            << program << false << "itself" << 4;
        QTest::addRow("%s: a symbolic link to the image", qPrintable(tool))
            << program << false << "symbolic link" << 4;
        QTest::addRow("%s: the image, with the card set through a link", qPrintable(tool))
            << program << false << "card set through a link" << 4;
        QTest::addRow("%s: the device node itself", qPrintable(tool))
            << program << true << "itself" << 4;
        QTest::addRow("%s: a symbolic link to the device node", qPrintable(tool))
            << program << true << "symbolic link" << 4;
    }
    // A hard link is another name of the image: a pull replaces that name, the card keeps
    // its own. As the source of a push it is the card's content all the same.
    QTest::newRow("volpull.exe: a hard link to the image") << kPull << false << "hard link" << 0;
    QTest::newRow("volpush.exe: a hard link to the image") << kPush << false << "hard link" << 4;
}

void VolumeToolsTest::cardAsFile() {
    QFETCH(QString, program);
    QFETCH(bool, blockDevice);
    QFETCH(QString, how);
    QFETCH(int, exitCode);

    if (blockDevice && ::geteuid() != 0) {
        QSKIP("a loop device for a block-device card needs root, as in CI");
    }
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
    }
    const QStringList args = program == kPull ? QStringList{"2", file} : QStringList{file, "2"};
    const Run result = run(program, args, env);
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode != 0) {
        QVERIFY2(
            result.err.contains(file + " is the card " + env.value("QUILLFEN_CARD") + " itself"),
            qPrintable(result.err));
        QCOMPARE(result.out, QString());  // refused before the copy is announced
    } else {
        QCOMPARE(readAll(file), card.mid(kVolumeSize, kVolumeSize));
    }
    loop_.reset();
    QCOMPARE(readAll(path("card.img")), card);
}

void VolumeToolsTest::waitsForOtherCopy_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("blockDevice");
    QTest::addColumn<int>("heldLock");  // what the other copy holds: LOCK_SH or LOCK_EX
    QTest::addColumn<bool>("waits");
    QTest::addColumn<int>("stopSignal");  // sent while waiting; 0: none

    QTest::newRow("volpull waits for a push") << kPull << false << LOCK_EX << true << 0;
    QTest::newRow("volpush waits for a pull") << kPush << false << LOCK_SH << true << 0;
    QTest::newRow("volpull runs beside a pull") << kPull << false << LOCK_SH << false << 0;
    QTest::newRow("volpull waits for a push, block device")
        << kPull << true << LOCK_EX << true << 0;
    QTest::newRow("volpush waits for a pull, block device")
        << kPush << true << LOCK_SH << true << 0;
    QTest::newRow("volpush stopped while waiting") << kPush << false << LOCK_EX << true << SIGTERM;
    QTest::newRow("volpull stopped while waiting") << kPull << false << LOCK_EX << true << SIGINT;
}

void VolumeToolsTest::waitsForOtherCopy() {
    QFETCH(QString, program);
    QFETCH(bool, blockDevice);
    QFETCH(int, heldLock);
    QFETCH(bool, waits);
    QFETCH(int, stopSignal);

    if (blockDevice && ::geteuid() != 0) {
        QSKIP("a loop device for a block-device card needs root, as in CI");
    }
    const QByteArray card = makeCard();
    const QByteArray data = randomBytes(kVolumeSize, 51);
    QVERIFY(writeAll(path("in.dsk"), data));
    QProcessEnvironment env = environment();
    const QString cardPath = useCard(blockDevice, env);
    QVERIFY(!cardPath.isEmpty());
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
        QVERIFY(!process.waitForFinished(300));  // still waiting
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

void VolumeToolsTest::concurrentCopies_data() {
    QTest::addColumn<bool>("blockDevice");

    QTest::newRow("image file") << false;
    QTest::newRow("block device") << true;
}

void VolumeToolsTest::concurrentCopies() {
    QFETCH(bool, blockDevice);

    if (blockDevice && ::geteuid() != 0) {
        QSKIP("a loop device for a block-device card needs root, as in CI");
    }
    // Volumes of two chunks: a copy that is not kept apart from another one mixes them when
    // the other one runs between its chunks, which happens in about half of the rounds.
    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;
    constexpr int kRounds = 6;
    const QByteArray card = makeCard(kSize, 3);
    QProcessEnvironment env = environment();
    QVERIFY(!useCard(blockDevice, env).isEmpty());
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
            processes[i].setProcessEnvironment(env);
            processes[i].setWorkingDirectory(dir_->path());
            processes[i].start(commands[i].first(), commands[i].mid(1));
        }
        for (std::size_t i = 0; i < processes.size(); ++i) {
            QProcess& process = processes[i];
            QVERIFY(process.waitForFinished(60000));
            const QString what = QString("round %1, %2: ").arg(round).arg(commands[i].join(' ')) +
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

void VolumeToolsTest::pushRefusesBusyBlockDevice() {
    if (::geteuid() != 0) {
        QSKIP("a loop device for a block-device card needs root, as in CI");
    }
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

void VolumeToolsTest::cardProblems_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fragment");

    for (const QString& program : {kPull, kPush}) {
        const QString tool = QFileInfo(program).fileName();
        QTest::addRow("%s: missing card", qPrintable(tool)) << program << "missing"
                                                            << "No such file or directory";
        QTest::addRow("%s: card is a directory", qPrintable(tool))
            << program << "directory"
            << "neither a block device nor an image file";
        QTest::addRow("%s: card smaller than a volume", qPrintable(tool))
            << program << "small"
            << "holds 409599 bytes, less than one volume";
    }
}

void VolumeToolsTest::cardProblems() {
    QFETCH(QString, program);
    QFETCH(QString, kind);
    QFETCH(QString, fragment);

    const QString card = path("card.img");
    if (kind == "directory") {
        QVERIFY(QDir().mkdir(card));
    } else if (kind == "small") {
        QVERIFY(writeAll(card, randomBytes(kVolumeSize - 1, 1)));
    }
    QVERIFY(writeAll(configPath(), "card = " + card.toUtf8() + "\n"));
    QVERIFY(writeAll(path("in.dsk"), "data"));
    const QStringList args =
        program == kPull ? QStringList{"1", "out.dsk"} : QStringList{"in.dsk", "1"};
    const Run result = run(program, args);
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QVERIFY2(result.err.contains(card), qPrintable(result.err));
    QVERIFY2(result.err.contains(configPath()), qPrintable(result.err));
    QVERIFY2(result.err.contains("QUILLFEN_"), qPrintable(result.err));
    QVERIFY(!QFileInfo::exists(path("out.dsk")));
}

void VolumeToolsTest::readOnlyCard() {
    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 11)));
    QVERIFY(QFile::setPermissions(path("card.img"),
                                  QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    // Root writes to any file whatever its mode, but not from a user namespace of its own,
    // where it keeps its files yet has no capabilities over them.
    QString wrapper;
    if (::geteuid() == 0) {
        wrapper = QStandardPaths::findExecutable("unshare");
        if (wrapper.isEmpty() || QProcess::execute(wrapper, {"--user", "true"}) != 0) {
            QSKIP(
                "running as root, which may write a read-only card, and no user namespace "
                "is available to drop that power");
        }
    }
    const auto runTool = [&](const QString& program, const QStringList& args) {
        return wrapper.isEmpty() ? run(program, args)
                                 : run(wrapper, QStringList{"--user", program} + args);
    };

    const Run pushed = runTool(kPush, {"in.dsk", "2"});
    QCOMPARE(pushed.exitCode, 3);
    QVERIFY2(pushed.err.contains("for writing: Permission denied"), qPrintable(pushed.err));
    QVERIFY2(pushed.err.contains(configPath()), qPrintable(pushed.err));
    QCOMPARE(readAll(path("card.img")), card);

    // Reading a write-protected card is fine.
    const Run pulled = runTool(kPull, {"2", "out.dsk"});
    QCOMPARE(pulled.err, QString());
    QCOMPARE(pulled.exitCode, 0);
    QCOMPARE(readAll(path("out.dsk")), card.mid(kVolumeSize, kVolumeSize));
}

void VolumeToolsTest::noConfiguration_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("xdgSet");
    QTest::addColumn<bool>("emptyFile");

    QTest::newRow("volpull, no card.conf") << kPull << true << false;
    QTest::newRow("volpush, no card.conf") << kPush << true << false;
    QTest::newRow("volpull, card.conf without card") << kPull << true << true;
    QTest::newRow("volpull, no card.conf, XDG_CONFIG_HOME unset") << kPull << false << false;
}

void VolumeToolsTest::noConfiguration() {
    QFETCH(QString, program);
    QFETCH(bool, xdgSet);
    QFETCH(bool, emptyFile);

    QProcessEnvironment env = environment();
    QString expectedConfig = configPath();
    if (!xdgSet) {
        env.remove("XDG_CONFIG_HOME");
        expectedConfig = path("home/.config/Quillfen/card.conf");
    }
    if (emptyFile) {
        QVERIFY(writeAll(expectedConfig, "# volume_size = 1M\n"));
    }
    QVERIFY(writeAll(path("in.dsk"), "data"));
    const QStringList args =
        program == kPull ? QStringList{"1", "out.dsk"} : QStringList{"in.dsk", "1"};
    const Run result = run(program, args, env);
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains("no card is configured"), qPrintable(result.err));
    QVERIFY2(result.err.contains(expectedConfig), qPrintable(result.err));
    QVERIFY2(result.err.contains("QUILLFEN_CARD"), qPrintable(result.err));
    QCOMPARE(result.out, QString());
}

void VolumeToolsTest::badConfiguration_data() {
    QTest::addColumn<QByteArray>("config");           // @CARD@ stands for the card's path
    QTest::addColumn<QString>("volumeSizeVariable");  // "-": unset
    QTest::addColumn<QString>("fragment");            // ":LINE: ..." follows the card.conf path

    QTest::newRow("line without equals sign")
        << QByteArray("card = @CARD@\nvolume_size 4096\n") << "-"
        << ":2: expected 'key = value'";
    QTest::newRow("unknown key after comments")
        << QByteArray("# cf\n\ncard = @CARD@\n  # more\nspeed = 3\n") << "-"
        << ":5: unknown key 'speed'";
    QTest::newRow("bad volume size") << QByteArray("volume_size = -5\ncard = @CARD@\n") << "-"
                                     << ":1: volume_size: '-5' is not a volume size";
    QTest::newRow("relative card") << QByteArray("card = card.img\n") << "-"
                                   << ":1: card must be an absolute path";
    QTest::newRow("bad QUILLFEN_VOLUME_SIZE") << QByteArray("card = @CARD@\n") << "0x100"
                                              << "QUILLFEN_VOLUME_SIZE is wrong: '0x100'";
    QTest::newRow("escape sequences in a line")
        << QByteArray("card = @CARD@\nspeed\x1b[2J\x1b]0;title\x07! = 3\r\n") << "-"
        << ":2: unknown key 'speed\\x1b[2J\\x1b]0;title\\x07!'";
}

void VolumeToolsTest::badConfiguration() {
    QFETCH(QByteArray, config);
    QFETCH(QString, volumeSizeVariable);
    QFETCH(QString, fragment);

    const QByteArray card = makeCard();
    QVERIFY(writeAll(configPath(), config.replace("@CARD@", path("card.img").toUtf8())));
    if (fragment.startsWith(':')) {
        fragment.prepend(configPath());
    }
    QProcessEnvironment env = environment();
    if (volumeSizeVariable != "-") {
        env.insert("QUILLFEN_VOLUME_SIZE", volumeSizeVariable);
    }
    QVERIFY(writeAll(path("in.dsk"), "data"));
    const Run pulled = run(kPull, {"1", "out.dsk"}, env);
    QCOMPARE(pulled.exitCode, 3);
    QVERIFY2(pulled.err.contains(fragment), qPrintable(pulled.err));
    QVERIFY2(!pulled.err.contains('\x1b') && !pulled.err.contains('\a'), qPrintable(pulled.err));
    QVERIFY(!QFileInfo::exists(path("out.dsk")));
    const Run pushed = run(kPush, {"in.dsk", "1"}, env);
    QCOMPARE(pushed.exitCode, 3);
    QVERIFY2(pushed.err.contains(fragment), qPrintable(pushed.err));
    QCOMPARE(readAll(path("card.img")), card);
}

void VolumeToolsTest::environmentOverridesConfiguration_data() {
    QTest::addColumn<QByteArray>("config");     // "-": no card.conf; @A@: the path of a.img
    QTest::addColumn<QString>("cardVariable");  // "-": unset
    QTest::addColumn<QString>("sizeVariable");  // "-": unset
    QTest::addColumn<QString>("usedCard");
    QTest::addColumn<qint64>("usedSize");
    QTest::addColumn<QString>("warning");  // follows the card.conf path; empty: none

    const QByteArray good("volume_size = 4K\ncard = @A@\n");
    const QByteArray broken("volume_size = 4K\ncard = @A@\nspeed = 3\n");
    QTest::newRow("card.conf alone") << good << "-"
                                     << "-"
                                     << "a.img" << qint64(4096) << "";
    QTest::newRow("QUILLFEN_CARD") << good << "b.img"
                                   << "-"
                                   << "b.img" << qint64(4096) << "";
    QTest::newRow("QUILLFEN_VOLUME_SIZE") << good << "-"
                                          << "8K"
                                          << "a.img" << qint64(8192) << "";
    QTest::newRow("both") << good << "b.img"
                          << "6000"
                          << "b.img" << qint64(6000) << "";
    QTest::newRow("both empty") << good << ""
                                << ""
                                << "a.img" << qint64(4096) << "";
    QTest::newRow("no card.conf") << QByteArray("-") << "b.img"
                                  << "-"
                                  << "b.img" << kVolumeSize << "";
    QTest::newRow("both over a broken card.conf")
        << broken << "b.img"
        << "6000"
        << "b.img" << qint64(6000)
        << ":3: unknown key 'speed'; the known keys are card and volume_size (ignored, as "
           "QUILLFEN_CARD and QUILLFEN_VOLUME_SIZE are both set)\n";
}

void VolumeToolsTest::environmentOverridesConfiguration() {
    QFETCH(QByteArray, config);
    QFETCH(QString, cardVariable);
    QFETCH(QString, sizeVariable);
    QFETCH(QString, usedCard);
    QFETCH(qint64, usedSize);
    QFETCH(QString, warning);

    const QByteArray cardA = randomBytes(3 * kVolumeSize, 21);
    const QByteArray cardB = randomBytes(3 * kVolumeSize, 22);
    QVERIFY(writeAll(path("a.img"), cardA));
    QVERIFY(writeAll(path("b.img"), cardB));
    if (config != "-") {
        QVERIFY(writeAll(configPath(), config.replace("@A@", path("a.img").toUtf8())));
    }
    QProcessEnvironment env = environment();
    if (cardVariable != "-") {
        env.insert("QUILLFEN_CARD", cardVariable);
    }
    if (sizeVariable != "-") {
        env.insert("QUILLFEN_VOLUME_SIZE", sizeVariable);
    }
    const Run result = run(kPull, {"2", "out.dsk"}, env);
    QCOMPARE(result.err,
             warning.isEmpty() ? QString() : "volpull.exe: warning: " + configPath() + warning);
    QCOMPARE(result.exitCode, 0);
    const QByteArray& used = usedCard == "a.img" ? cardA : cardB;
    QCOMPARE(readAll(path("out.dsk")), used.mid(usedSize, usedSize));
}

void VolumeToolsTest::failedPullLeavesNoTrace_data() {
    QTest::addColumn<bool>("tmpfile");
    QTest::addColumn<bool>("fileExists");

    QTest::newRow("O_TMPFILE, replacing") << true << true;
    QTest::newRow("O_TMPFILE, new file") << true << false;
    QTest::newRow("named temporary, replacing") << false << true;
    QTest::newRow("named temporary, new file") << false << false;
}

void VolumeToolsTest::failedPullLeavesNoTrace() {
    QFETCH(bool, tmpfile);
    QFETCH(bool, fileExists);

    QVERIFY(QDir().mkpath(path("out")));
    if (tmpfile && !tmpfileSupported(path("out"))) {
        QSKIP("the temporary directory's file system has no O_TMPFILE");
    }
    makeCard();
    const QString file = path("out/GAMES.dsk");
    const QByteArray old("the old content");
    if (fileExists) {
        QVERIFY(writeAll(file, old));
    }
    QProcessEnvironment env = environment();
    if (!tmpfile) {
        env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    }
    // A file size limit fails the writes midway, as a full disk would.
    const auto limitFileSize = [] {
        const rlimit limit{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
    };
    const Run result = run(kPull, {"3", file}, env, limitFileSize);
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(result.err.contains("cannot write " + file + ": File too large"),
             qPrintable(result.err));
    QCOMPARE(entries(path("out")), fileExists ? QStringList{"GAMES.dsk"} : QStringList());
    if (fileExists) {
        QCOMPARE(readAll(file), old);
    }
}

void VolumeToolsTest::interruptedPull_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("tmpfile");
    QTest::addColumn<bool>("fileExists");

    QTest::newRow("SIGINT, O_TMPFILE, replacing") << SIGINT << true << true;
    QTest::newRow("SIGTERM, O_TMPFILE, new file") << SIGTERM << true << false;
    QTest::newRow("SIGKILL, O_TMPFILE, replacing") << SIGKILL << true << true;
    QTest::newRow("SIGINT, named temporary, replacing") << SIGINT << false << true;
    QTest::newRow("SIGTERM, named temporary, new file") << SIGTERM << false << false;
    QTest::newRow("SIGHUP, named temporary, replacing") << SIGHUP << false << true;
}

void VolumeToolsTest::interruptedPull() {
    QFETCH(int, signalNumber);
    QFETCH(bool, tmpfile);
    QFETCH(bool, fileExists);

    QVERIFY(QDir().mkpath(path("out")));
    if (tmpfile && !tmpfileSupported(path("out"))) {
        QSKIP("the temporary directory's file system has no O_TMPFILE");
    }
    // A sparse card with one huge volume: the copy takes long enough to be caught midway,
    // and only what was copied before the signal ever reaches the disk.
    constexpr qint64 kHugeVolume = qint64(4) << 30;
    QFile card(path("card.img"));
    QVERIFY(card.open(QIODevice::WriteOnly) && card.resize(kHugeVolume));
    card.close();
    const QString file = path("out/GAMES.dsk");
    const QByteArray old("the old content");
    if (fileExists) {
        QVERIFY(writeAll(file, old));
    }
    QProcessEnvironment env = environment();
    env.insert("QUILLFEN_CARD", path("card.img"));
    env.insert("QUILLFEN_VOLUME_SIZE", QString::number(kHugeVolume));
    if (!tmpfile) {
        env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    }

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(kPull, {"1", file});
    QVERIFY(process.waitForStarted());
    QElapsedTimer timer;
    timer.start();
    const QString outDir = QFileInfo(path("out")).canonicalFilePath();
    while (!writesInto(process.processId(), outDir)) {
        QVERIFY2(process.state() == QProcess::Running, "volpull.exe ended before it copied");
        QVERIFY2(timer.elapsed() < 60000, "volpull.exe did not start copying");
        QThread::msleep(2);
    }
    if (!tmpfile) {
        QCOMPARE(entries(path("out")).size(), fileExists ? 2 : 1);  // the temporary is visible
    }
    QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
    QVERIFY(process.waitForFinished(120000));

    if (signalNumber == SIGKILL) {
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    } else {
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 128 + signalNumber);
        QVERIFY2(err.contains(fileExists ? "interrupted: " + file + " was left as it was"
                                         : "interrupted: " + file + " was not created"),
                 qPrintable(err));
    }
    QCOMPARE(entries(path("out")), fileExists ? QStringList{"GAMES.dsk"} : QStringList());
    if (fileExists) {
        QCOMPARE(readAll(file), old);
    }
}

void VolumeToolsTest::signalDuringCopy_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("ignored");  // by whoever started the tool

    QTest::newRow("volpush, SIGHUP ignored as by nohup") << kPush << SIGHUP << true;
    QTest::newRow("volpush, SIGINT ignored") << kPush << SIGINT << true;
    QTest::newRow("volpull, SIGINT ignored as by a script") << kPull << SIGINT << true;
    QTest::newRow("volpull, SIGTERM ignored") << kPull << SIGTERM << true;
    QTest::newRow("volpush, SIGINT") << kPush << SIGINT << false;
    QTest::newRow("volpush, SIGTERM") << kPush << SIGTERM << false;
    QTest::newRow("volpush, SIGHUP") << kPush << SIGHUP << false;
}

void VolumeToolsTest::signalDuringCopy() {
    QFETCH(QString, program);
    QFETCH(int, signalNumber);
    QFETCH(bool, ignored);

    // Two chunks to a volume: the signal comes once the first one is copied.
    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;
    constexpr qint64 kFirstChunk = 4 * 1024 * 1024;
    const QByteArray card = makeCard(kSize, 2);
    const QByteArray data = randomBytes(kSize, 71);
    QVERIFY(writeAll(path("in.dsk"), data));
    const QProcessEnvironment env = withBrokenIo(
        environment(), path("card.img"), {"BREAKIO_SIGNAL=" + QString::number(signalNumber)});
    const auto ignore = [signalNumber, ignored] {
        if (ignored) {
            ::signal(signalNumber, SIG_IGN);
        }
    };
    const QStringList args =
        program == kPull ? QStringList{"2", "out.dsk"} : QStringList{"in.dsk", "2"};
    const Run result = run(program, args, env, ignore);

    const QByteArray after = readAll(path("card.img"));
    QCOMPARE(after.left(kSize), card.left(kSize));
    if (ignored) {
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        if (program == kPull) {
            QCOMPARE(readAll(path("out.dsk")), card.mid(kSize, kSize));
        } else {
            QVERIFY(after.mid(kSize, kSize) == data);
        }
        return;
    }
    QCOMPARE(result.exitCode, 128 + signalNumber);
    QVERIFY2(result.err.endsWith("volpush.exe: interrupted: volume 2 is now partly written, up to "
                                 "byte 4194304 of 4198400; write it again\n"),
             qPrintable(result.err));
    QVERIFY(after.mid(kSize, kFirstChunk) == data.left(kFirstChunk));
    QVERIFY(after.mid(kSize + kFirstChunk, kSize - kFirstChunk) ==
            card.mid(kSize + kFirstChunk, kSize - kFirstChunk));
}

void VolumeToolsTest::pushFailsPartWay_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");  // @CARD@: the card's path
    QTest::addColumn<qint64>("reached");   // bytes of the volume written; -1: all

    // The byte reached, not the start of the chunk: here the volume is one chunk.
    QTest::newRow("the card's file system fills up")
        << "full" << 4
        << "cannot write the card @CARD@ at byte @CARDBYTE@: No space left on device; volume 2 "
           "is now partly written, up to byte @REACHED@ of 409600; write it again"
        << qint64(-1);
    QTest::newRow("FILE becomes shorter")
        << "shrink" << 4
        << "in.dsk became shorter while it was copied; volume 2 is now partly written, up to "
           "byte 4194304 of 4198400; write it again"
        << qint64(4 * 1024 * 1024);
    QTest::newRow("flushing the card fails")
        << "flush" << 4
        << "cannot flush the card @CARD@: Input/output error; volume 2 was written to its end "
           "but may be only partly on the card; write it again"
        << qint64(-1);
    QTest::newRow("the volume read back differs")
        << "read-back" << 5
        << "verification failed: volume 2 differs from what was written at byte 1234 of the "
           "volume; the card or its reader may be faulty"
        << qint64(-1);
}

void VolumeToolsTest::pushFailsPartWay() {
    QFETCH(QString, failure);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(qint64, reached);

    if (failure == "full") {
        if (::geteuid() != 0) {
            QSKIP("mounting a small file system needs root, as in CI");
        }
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
        QCOMPARE(result.exitCode, exitCode);
        const QRegularExpression reachedByte("up to byte (\\d+) of");
        const qint64 reached = reachedByte.match(result.err).captured(1).toLongLong();
        QVERIFY2(reached > 0 && reached < kVolumeSize, qPrintable(result.err));
        message.replace("@CARD@", path("small/card.img"))
            .replace("@CARDBYTE@", QString::number(kVolumeSize + reached))
            .replace("@REACHED@", QString::number(reached));
        QCOMPARE(result.err, "volpush.exe: " + message + "\n");
        return;
    }
    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;  // two chunks
    const QByteArray card = makeCard(kSize, 2);
    const QByteArray data = randomBytes(kSize, 81);
    QVERIFY(writeAll(path("in.dsk"), data));
    QStringList breakage;
    if (failure == "shrink") {
        breakage << "BREAKIO_TRUNCATE=" + path("in.dsk") + ":4195000";
    } else if (failure == "flush") {
        breakage << "BREAKIO_FSYNC_EIO=1";
    } else {
        breakage << "BREAKIO_FLIP_AT=" + QString::number(kSize + 1234);
    }
    const Run result =
        run(kPush, {"in.dsk", "2"}, withBrokenIo(environment(), path("card.img"), breakage));
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.err, "volpush.exe: " + message.replace("@CARD@", path("card.img")) + "\n");
    const QByteArray after = readAll(path("card.img"));
    QCOMPARE(after.left(kSize), card.left(kSize));
    if (reached >= 0) {
        QVERIFY(after.mid(kSize, reached) == data.left(reached));
        QVERIFY(after.mid(kSize + reached, kSize - reached) ==
                card.mid(kSize + reached, kSize - reached));
    }
}

void VolumeToolsTest::progressOnTerminal_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("phase");

    QTest::newRow("volpull") << kPull << "Copying";
    QTest::newRow("volpush") << kPush << "Verifying";
}

void VolumeToolsTest::progressOnTerminal() {
    QFETCH(QString, program);
    QFETCH(QString, phase);

    const QString script = QStandardPaths::findExecutable("script");
    if (script.isEmpty()) {
        QSKIP("no 'script' program to give the tool a terminal");
    }
    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 4)));
    const QStringList args =
        program == kPull ? QStringList{"2", "out.dsk"} : QStringList{"in.dsk", "2"};
    QString command = shellQuote(program);
    for (const QString& arg : args) {
        command += ' ' + shellQuote(arg);
    }
    const Run result = run(script, {"-q", "-e", "-c", command, "/dev/null"});
    QCOMPARE(result.exitCode, 0);
    QString out = result.out;
    out.replace("\r\n", "\n");  // the terminal's own line ends
    QVERIFY2(out.contains('\r' + phase) && out.contains("100%") && out.contains("MB/s"),
             qPrintable(out));
    // What the terminal shows last: the result, over a cleared progress line.
    const QString lastLine = out.trimmed().section('\n', -1).section('\r', -1);
    QVERIFY2(lastLine.startsWith("Copied "), qPrintable(out));
    QVERIFY(!lastLine.contains('%'));
}

QTEST_GUILESS_MAIN(VolumeToolsTest)
#include "tst_volumetools.moc"
