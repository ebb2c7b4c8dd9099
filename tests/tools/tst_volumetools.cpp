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
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

const QString kPull = QStringLiteral(VOLPULL_PATH);
const QString kPush = QStringLiteral(VOLPUSH_PATH);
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

    std::unique_ptr<QTemporaryDir> dir_;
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

    QTest::newRow("first volume, new file") << 1 << false << 022;
    QTest::newRow("middle volume, new file, private umask") << 3 << false << 077;
    QTest::newRow("last volume, replacing a file") << kVolumes << true << 022;
}

void VolumeToolsTest::pullCopiesTheVolume() {
    QFETCH(int, volume);
    QFETCH(bool, fileExists);
    QFETCH(int, umask);

    const QByteArray card = makeCard();
    const QString file = path("out/GAMES.dsk");
    QVERIFY(QDir().mkpath(path("out")));
    if (fileExists) {
        QVERIFY(writeAll(file, QByteArray(3 * kVolumeSize, 'x')));
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0604) == 0);
    }

    const mode_t oldMask = ::umask(mode_t(umask));
    const Run result = run(kPull, {QString::number(volume), file});
    ::umask(oldMask);

    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    QVERIFY2(result.out.endsWith(
                 QString("Copied volume %1 to %2: 409600 bytes.\n").arg(volume).arg(file)),
             qPrintable(result.out));
    QVERIFY2(result.out.contains(path("card.img")), qPrintable(result.out));
    QVERIFY2(!result.out.contains('\r'), "no progress line without a terminal");
    QCOMPARE(readAll(file), card.mid((volume - 1) * kVolumeSize, kVolumeSize));
    QCOMPARE(readAll(path("card.img")), card);
    QCOMPARE(entries(path("out")), QStringList{"GAMES.dsk"});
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
}

void VolumeToolsTest::pullRefusesTarget() {
    QFETCH(QString, target);
    QFETCH(QString, fragment);

    makeCard();
    QCOMPARE(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0);
    const QStringList before = entries(dir_->path());
    const Run result = run(kPull, {"1", target});
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QCOMPARE(entries(dir_->path()), before);
    QCOMPARE(entries(path("config")), QStringList{"Quillfen"});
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
    QVERIFY(!QFileInfo::exists(path("out.dsk")));
    const Run pushed = run(kPush, {"in.dsk", "1"}, env);
    QCOMPARE(pushed.exitCode, 3);
    QVERIFY2(pushed.err.contains(fragment), qPrintable(pushed.err));
    QCOMPARE(readAll(path("card.img")), card);
}

void VolumeToolsTest::environmentOverridesConfiguration_data() {
    QTest::addColumn<bool>("configFile");
    QTest::addColumn<QString>("cardVariable");  // "-": unset
    QTest::addColumn<QString>("sizeVariable");  // "-": unset
    QTest::addColumn<QString>("usedCard");
    QTest::addColumn<qint64>("usedSize");

    QTest::newRow("card.conf alone") << true << "-"
                                     << "-"
                                     << "a.img" << qint64(4096);
    QTest::newRow("QUILLFEN_CARD") << true << "b.img"
                                   << "-"
                                   << "b.img" << qint64(4096);
    QTest::newRow("QUILLFEN_VOLUME_SIZE") << true << "-"
                                          << "8K"
                                          << "a.img" << qint64(8192);
    QTest::newRow("both") << true << "b.img"
                          << "6000"
                          << "b.img" << qint64(6000);
    QTest::newRow("both empty") << true << ""
                                << ""
                                << "a.img" << qint64(4096);
    QTest::newRow("no card.conf") << false << "b.img"
                                  << "-"
                                  << "b.img" << kVolumeSize;
}

void VolumeToolsTest::environmentOverridesConfiguration() {
    QFETCH(bool, configFile);
    QFETCH(QString, cardVariable);
    QFETCH(QString, sizeVariable);
    QFETCH(QString, usedCard);
    QFETCH(qint64, usedSize);

    const QByteArray cardA = randomBytes(3 * kVolumeSize, 21);
    const QByteArray cardB = randomBytes(3 * kVolumeSize, 22);
    QVERIFY(writeAll(path("a.img"), cardA));
    QVERIFY(writeAll(path("b.img"), cardB));
    if (configFile) {
        QVERIFY(
            writeAll(configPath(), "volume_size = 4K\ncard = " + path("a.img").toUtf8() + "\n"));
    }
    QProcessEnvironment env = environment();
    if (cardVariable != "-") {
        env.insert("QUILLFEN_CARD", cardVariable);
    }
    if (sizeVariable != "-") {
        env.insert("QUILLFEN_VOLUME_SIZE", sizeVariable);
    }
    const Run result = run(kPull, {"2", "out.dsk"}, env);
    QCOMPARE(result.err, QString());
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
