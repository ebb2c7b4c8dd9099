// volpull.exe and volpush.exe on real block devices: loop devices that the test attaches,
// a private mount namespace where one of them looks removable or holds a mount, and a
// private system bus where a stand-in for udisks2 opens a root-only card for the user
// nobody. Loop devices need root, as CI runs; the tools run as nobody where a user counts.
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "rootonlymain.h"

namespace {

const QString kPullBuilt = QStringLiteral(VOLPULL_PATH);
const QString kPushBuilt = QStringLiteral(VOLPUSH_PATH);
const QString kStandIn = QStringLiteral(UDISKS_STANDIN_PATH);
const QString kBreakIo = QStringLiteral(BREAKIO_PATH);
// 409600 bytes is 400 × 1024, the same size as the 'volume_size = 400K' line chooseCard writes;
// volume N starts at (N - 1) × 409600 on the card.
constexpr qint64 kVolumeSize = 409600;  // the tools' default
// 8388608 bytes holds 8388608 / 409600 = 20.48 volumes, so 20 whole ones, which is the count
// chooseCard and listVolumesThroughUdisks expect.
constexpr qint64 kCardSize = 8 * 1024 * 1024;
// Volume 10 begins 9 × 409600 = 3686400 bytes into the card.
constexpr int kVolume = 10;  // far from the start, where a file system keeps what mounting changes
// Counted in standard output to tell how often a tool asked; each rejected answer adds one more
// showing.
constexpr const char* kQuestion = "Which one is the card?";

struct Run {
    int exitCode = -1;
    qint64 pid = 0;
    QString out;
    QString err;
};

// How the tool's standard input is given.
enum class Input { Null, Pipe, Terminal };

// Fills (size + 3) / 4 32-bit words from a generator seeded with seed, so a seed gives the same
// bytes on every run, then keeps the first size bytes; for 409595 bytes that is 102399 words, and
// the last byte is dropped.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

// Unbuffered skips QFile's own buffer, so the read is a plain read at the offset. A failed open or
// seek returns a marker text instead of bytes, which fails any later comparison with card data
// rather than stopping the test.
QByteArray readRange(const QString& path, qint64 offset, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !file.seek(offset)) {
        return "<cannot read " + path.toUtf8() + ">";
    }
    return file.read(size);
}

// An unreadable file yields '<missing>', which compares unequal to expected content and contains
// neither a JSON line nor a pkttyagent command line.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The parent directories are made first, so a nested path such as configPath needs no separate
// mkpath. It succeeds only when the single write takes every byte.
bool writeAll(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// Runs a command to its end; for the set-up steps.
QString runStep(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    // A timeout after 60 s, a crash or a non-zero exit all count as failure. Callers treat an
    // empty return as success and show the message otherwise.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return program + ' ' + args.join(' ') + " failed: " + process.errorString() + ' ' +
               QString::fromLocal8Bit(process.readAllStandardError());
    }
    return {};
}

// A loop device over an image file, root's alone (mode 0600), detached at the end.
class LoopDevice {
public:
    LoopDevice() = default;
    // Copying is deleted because each object detaches its device in its destructor; two copies
    // would detach the same device twice.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    // Gives the node group access back, undoing attach's 0600, before losetup -d detaches it. When
    // attach never got a path from losetup, nothing is done.
    ~LoopDevice() {
        if (!path_.isEmpty()) {
            ::chmod(QFile::encodeName(path_).constData(), 0660);
            runStep("losetup", {"-d", path_});
        }
    }

    // -f lets losetup take the first free loop device and --show prints its node; -r attaches it
    // read-only, as listCards and the read-only row of pushRefused need. Returns an empty string
    // on success or a message. After the chmod only root can open the node, so a run as nobody has
    // to go through udisks2 or fail with Permission denied.
    QString attach(const QString& image, bool readOnly) {
        QProcess losetup;
        losetup.start("losetup", readOnly ? QStringList{"-r", "-f", "--show", image}
                                          : QStringList{"-f", "--show", image});
        if (!losetup.waitForFinished(60000) || losetup.exitCode() != 0) {
            return "losetup failed: " + QString::fromLocal8Bit(losetup.readAllStandardError());
        }
        path_ = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
        if (::chmod(QFile::encodeName(path_).constData(), 0600) != 0) {
            return "cannot chmod " + path_;
        }
        return {};
    }
    const QString& path() const { return path_; }
    // The last path component of the node, used for its /sys/block directory and matched in
    // pushRefused's messages.
    QString name() const { return QFileInfo(path_).fileName(); }

private:
    QString path_;
};

// A background process owned by the test, ended when it goes.
class Background {
public:
    ~Background() { stop(); }
    QProcess& process() { return process_; }
    // Starts and waits for a first line of output that contains `ready`.
    QString start(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                  const QString& ready) {
        process_.setProcessEnvironment(env);
        process_.start(program, args);
        QByteArray seen;
        // Output arrives in chunks, so it is gathered until the marker appears. Each wait lasts up
        // to 30 s, and a silent process ends the start with its standard error in the message.
        while (!seen.contains(ready.toUtf8())) {
            if (!process_.waitForReadyRead(30000)) {
                return program + " did not start: " + process_.errorString() +
                       QString::fromLocal8Bit(process_.readAllStandardError());
            }
            seen += process_.readAllStandardOutput();
        }
        // For dbus-daemon started with --print-address, this holds the address line.
        output_ = QString::fromUtf8(seen);
        return {};
    }
    const QString& output() const { return output_; }
    // Asks with SIGTERM first and allows 10 s before SIGKILL; a process that has already ended is
    // left alone.
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished();
            }
        }
    }

private:
    QProcess process_;
    QString output_;
};

QList<QJsonObject> logCalls(const QString& path, const QString& call) {
    QList<QJsonObject> entries;
    for (const QByteArray& line : readAll(path).split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value("call").toString() == call) {
            entries << entry;
        }
    }
    return entries;
}

// A bus of the test's own, where nobody may talk to the stand-in.
constexpr const char* kBusConfig =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <listen>unix:path=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// Whether some process still runs "pkttyagent --process PID".
bool agentLeftFor(qint64 pid) {
    const QByteArray wanted = "pkttyagent\0--process\0" + QByteArray::number(pid) + '\0';
    // Every directory entry under /proc is tried. A non-process entry, or a process that ended
    // meanwhile, reads as '<missing>' and so never matches.
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        if (readAll("/proc/" + entry + "/cmdline").contains(wanted)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// QtTest runs these private slots in order, feeding each *_data slot's rows to its namesake, with
// init before and cleanup after every row, so each row has its own directory, card and bus.
class RealCardTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void chooseCard_data();
    void chooseCard();
    void copyWithoutCard_data();
    void copyWithoutCard();
    void listCards();
    void pushRefused_data();
    void pushRefused();
    void throughUdisks_data();
    void throughUdisks();
    void udisksCardIsLocked_data();
    void udisksCardIsLocked();
    void permissionMessages_data();
    void permissionMessages();
    void interruptedAtTheQuestion_data();
    void interruptedAtTheQuestion();
    void busyCardThroughUdisks();
    void listVolumesThroughUdisks_data();
    void listVolumesThroughUdisks();
    void keptThroughUdisks();
    void wholeCardThroughUdisks();

private:
    // Every file a row uses lives under its own temporary directory.
    QString path(const QString& name) const { return dir_->filePath(name); }
    // nobody's home, the root of its XDG config, and the working directory of every run.
    QString userDir() const { return path("user"); }
    // The tools read 'card = ...' from here; chooseCard also checks that nothing else is left
    // beside it.
    QString configPath() const { return userDir() + "/config/Quillfen/card.conf"; }
    QProcessEnvironment environment() const;
    // Attaches a loop device over a card of random bytes; its content is card_.
    void attachCard(bool readOnly = false);
    // Runs command; as nobody when asUser, and in a mount namespace of its own after the
    // shell lines of `namespaceSetup` when that is not empty.
    Run run(const QStringList& command, const QProcessEnvironment& env, Input input = Input::Null,
            const QByteArray& typed = {}, bool asUser = false,
            const QString& namespaceSetup = {}) const;
    // A set-up line for run's namespace. Binding the file 'one', which holds '1', over the loop
    // device's sysfs removable attribute makes the device read as removable in that mount
    // namespace alone, so the tools list it as a card there while the host sees no change.
    QString makeRemovable() const {
        return "mount --bind " + path("one") + " /sys/block/" + loop_->name() + "/removable";
    }
    // A pull of volume kVolume into out.dsk, or a push of in.dsk into it.
    QStringList copyCommand(const QString& program) const {
        return program == "pull" ? QStringList{pull_, QString::number(kVolume), "out.dsk"}
                                 : QStringList{push_, "in.dsk", QString::number(kVolume)};
    }
    // The test preload in the tools, recording into the file it returns.
    QString preloadBreakIo(QProcessEnvironment& env) const;
    // Starts command as nobody in its own directory, without waiting for it.
    void startAsUser(QProcess& process, const QProcessEnvironment& env,
                     const QStringList& command) const;
    // Reads volume kVolume straight from the loop device: 409600 bytes at offset 3686400.
    QByteArray cardVolume() const {
        return readRange(loop_->path(), (kVolume - 1) * kVolumeSize, kVolumeSize);
    }

    // A private system bus, and on it the stand-in giving `answer` when that is not "-";
    // env then points the tools at the bus. "no bus" starts nothing.
    void startBus(const QString& answer, QProcessEnvironment& env);
    QString busLog() const { return path("bus/log"); }
    // nobody's card.conf naming the loop device, and its in.dsk.
    void prepareUser(const QByteArray& data);
    // A card attached, nobody prepared with data as in.dsk, and the bus with the stand-in
    // giving `answer`: the environment for the tools. A failed step fails the test.
    QProcessEnvironment cardOnTheBus(const QByteArray& data, const QString& answer);

    // Reset last in cleanup, after the loop devices over its image files are detached.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<LoopDevice> other_;
    std::unique_ptr<Background> bus_;
    std::unique_ptr<Background> standIn_;
    // The bytes attachCard wrote to card.img. Tests compare slices of it with what is left on the
    // card, and startBus copies it into other.img for the 'other:' answers.
    QByteArray card_;
    // Copies of the built tools inside the 0755 temporary directory.
    QString pull_;
    QString push_;
    // nobody's ids, set by initTestCase and used by every setpriv call and chown.
    uid_t userId_ = 0;
    gid_t groupId_ = 0;
};

// The trace file lies in userDir, which prepareUser hands to nobody. verify_asan_link_order=0 is
// added to any ASAN_OPTIONS after a colon, or set alone. A preloaded library comes before the
// sanitizer runtime, and this option stops ASan from refusing that order.
QString RealCardTest::preloadBreakIo(QProcessEnvironment& env) const {
    const QString trace = userDir() + "/trace";
    env.insert("LD_PRELOAD", kBreakIo);
    env.insert("BREAKIO_TRACE", trace);
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") +
                                   (env.contains("ASAN_OPTIONS") ? ":" : "") +
                                   "verify_asan_link_order=0");
    return trace;
}

void RealCardTest::startAsUser(QProcess& process, const QProcessEnvironment& env,
                               const QStringList& command) const {
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(userDir());
    process.setStandardInputFile(QProcess::nullDevice());
    // setpriv sets the real and effective user and group to nobody's and drops every supplementary
    // group, so no group of root's carries over to the tool. Unlike run, this returns at once,
    // sets up no namespace, and leaves reading output and waiting to the caller.
    process.start("setpriv",
                  QStringList{QString("--reuid=%1").arg(userId_),
                              QString("--regid=%1").arg(groupId_), "--clear-groups", "--"} +
                      command);
}

// Fails the whole test case when there is no nobody user, since every run as the user needs its
// ids.
void RealCardTest::initTestCase() {
    const passwd* nobody = ::getpwnam("nobody");
    QVERIFY2(nobody != nullptr, "the unprivileged user nobody is missing");
    userId_ = nobody->pw_uid;
    groupId_ = nobody->pw_gid;
}

void RealCardTest::init() {
    // A fresh directory per row; cleanup removes it with everything in it.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // nobody must reach the tools, its own directory and the bus socket.
    QVERIFY(::chmod(QFile::encodeName(dir_->path()).constData(), 0755) == 0);
    QVERIFY(QDir().mkpath(userDir() + "/config"));
    QVERIFY(QDir().mkpath(path("tools")));
    pull_ = path("tools/volpull.exe");
    push_ = path("tools/volpush.exe");
    QVERIFY(QFile::copy(kPullBuilt, pull_) && QFile::copy(kPushBuilt, push_));
    // 'one' is the file makeRemovable binds over the sysfs attribute.
    QVERIFY(writeAll(path("one"), "1\n"));
    // An empty device, so tests can use loop_ before attaching; its destructor detaches only what
    // attach set up.
    loop_ = std::make_unique<LoopDevice>();
}

void RealCardTest::cleanup() {
    standIn_.reset();
    bus_.reset();
    other_.reset();
    loop_.reset();
    dir_.reset();
}

// Built from scratch instead of inheriting the test's environment: PATH, a HOME and
// XDG_CONFIG_HOME inside userDir, and a fixed UTF-8 C locale so messages compare as plain text.
QProcessEnvironment RealCardTest::environment() const {
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"));
    env.insert("HOME", userDir());
    env.insert("XDG_CONFIG_HOME", userDir() + "/config");
    env.insert("LC_ALL", "C.UTF-8");
    // No system bus unless a test starts one; root never needs it.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path("no-bus"));
    // Sanitizer settings the test was started with are passed on when set.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (qEnvironmentVariableIsSet(name)) {
            env.insert(name, qEnvironmentVariable(name));
        }
    }
    return env;
}

// With seed 12, card_ holds the same 8 MiB on every call. A failed QVERIFY returns from this
// helper only, so callers that go on must test currentTestFailed themselves, as the cardOnTheBus
// users do.
void RealCardTest::attachCard(bool readOnly) {
    card_ = randomBytes(kCardSize, 12);
    QVERIFY(writeAll(path("card.img"), card_));
    const QString error = loop_->attach(path("card.img"), readOnly);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

Run RealCardTest::run(const QStringList& command, const QProcessEnvironment& env, Input input,
                      const QByteArray& typed, bool asUser, const QString& namespaceSetup) const {
    QStringList full = command;
    // The user is changed inside the namespace, which only root may set up.
    if (asUser) {
        // setpriv goes innermost. The final line is unshare ... sh -ec SETUP; exec "$@" sh setpriv
        // ... tool args, so the mounts are made as root and only then does the process drop to
        // nobody.
        full = QStringList{"setpriv", QString("--reuid=%1").arg(userId_),
                           QString("--regid=%1").arg(groupId_), "--clear-groups", "--"} +
               full;
    }
    if (!namespaceSetup.isEmpty()) {
        // sh -e stops at the first failing set-up line. The trailing 'sh' becomes $0, so "$@" is
        // exactly the wrapped command, which exec runs in place of the shell. Private propagation
        // keeps the mounts made here from reaching the host.
        full = QStringList{"unshare", "--mount", "--propagation", "private",
                           "--",      "sh",      "-ec",           namespaceSetup + "\nexec \"$@\"",
                           "sh"} +
               full;
    }
    Run result;
    int master = -1;
    int slave = -1;
    int pipeEnds[2] = {-1, -1};
    if (input == Input::Terminal) {
        // The test writes into the master; the slave becomes the tool's standard input and
        // controlling terminal.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            result.err = "openpty failed";
            return result;
        }
        // The terminal becomes the tool's own; nobody must be able to open it as /dev/tty.
        if (asUser && ::fchown(slave, userId_, groupId_) != 0) {
            result.err = "cannot give the terminal to nobody";
            return result;
        }
    } else if (input == Input::Pipe && ::pipe(pipeEnds) != 0) {
        result.err = "pipe failed";
        return result;
    }
    // For Input::Null this is pipeEnds[0], still -1, and it is never used.
    const int inputFd = input == Input::Terminal ? slave : pipeEnds[0];

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(userDir());
    if (input == Input::Null) {
        process.setStandardInputFile(QProcess::nullDevice());
    } else {
        // Runs in the child between fork and exec. setsid starts a new session with no controlling
        // terminal, so TIOCSCTTY can make the slave its terminal; dup2 then puts the chosen
        // descriptor on standard input. Standard output and standard error stay with QProcess.
        process.setChildProcessModifier([inputFd, input] {
            if (input == Input::Terminal) {
                ::setsid();
                ::ioctl(inputFd, TIOCSCTTY, 0);
            }
            ::dup2(inputFd, STDIN_FILENO);
        });
    }
    // takeFirst removes the program, so the rest of full are its arguments; command stays whole
    // for the error message.
    process.start(full.takeFirst(), full);
    const bool started = process.waitForStarted();
    // The parent closes its slave copy once the child holds it, and types only after the start;
    // the text waits in the terminal's buffer until the tool reads. In a terminal, \x04 as the
    // first character of a line reads as end of input. A pipe's write end is closed right after
    // the text, which gives the tool end of input.
    if (input == Input::Terminal) {
        ::close(slave);
        if (started && ::write(master, typed.constData(), typed.size()) != typed.size()) {
            result.err = "cannot type into the terminal";
        }
    } else if (input == Input::Pipe) {
        ::close(pipeEnds[0]);
        if (started && ::write(pipeEnds[1], typed.constData(), typed.size()) != typed.size()) {
            result.err = "cannot write into the pipe";
        }
        ::close(pipeEnds[1]);
    }
    // Taken before waiting, so it is still known after the process ends.
    result.pid = process.processId();
    // Two minutes per run. A run still going then is killed, and its exitCode stays -1.
    if (!started || !process.waitForFinished(120000)) {
        result.err += "could not run " + command.join(' ') + ": " + process.errorString();
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    // The master is closed only after the run; closing it earlier would end the tool's terminal
    // while it still reads.
    if (master >= 0) {
        ::close(master);
    }
    // Both channels are read once the process has ended. Errors from the test itself come before
    // the tool's own standard error in err.
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err += QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Per row: how standard input is given, the bytes typed, the exit code, how often the question is
// shown, and whether card.conf gains a card line. In 'bad answers asked again' neither '2' nor
// 'sdb' is taken before '1', so the question shows three times. In the rows that end input, no
// card is chosen and the exit is 3.
void RealCardTest::chooseCard_data() {
    QTest::addColumn<int>("input");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("questions");
    QTest::addColumn<bool>("written");

    const auto terminal = int(Input::Terminal);
    QTest::newRow("number typed") << terminal << QByteArray("1\n") << 0 << 1 << true;
    QTest::newRow("bad answers asked again")
        << terminal << QByteArray("2\nsdb\n1\n") << 0 << 3 << true;
    QTest::newRow("end of input") << terminal << QByteArray("\x04") << 3 << 1 << false;
    QTest::newRow("end of input after a bad answer")
        << terminal << QByteArray("0\n\x04") << 3 << 2 << false;
    QTest::newRow("a pipe instead of a terminal")
        << int(Input::Pipe) << QByteArray("1\n") << 0 << 1 << true;
}

// Runs as root in the removable namespace, so the card is listed without udisks2. The old config
// holds a comment and another setting, and the tool must append the card line below them
// untouched; the last check shows no other file, hidden or not, is left beside card.conf.
void RealCardTest::chooseCard() {
    QFETCH(int, input);
    QFETCH(QByteArray, typed);
    QFETCH(int, exitCode);
    QFETCH(int, questions);
    QFETCH(bool, written);

    attachCard();
    const QByteArray old = "# my reader\nvolume_size = 400K\n";
    QVERIFY(writeAll(configPath(), old));
    const Run result =
        run({pull_, "--choose-card"}, environment(), Input(input), typed, false, makeRemovable());
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.out.contains("1. " + loop_->path() + "\n"), qPrintable(result.out));
    // 8388608 is kCardSize, and 20 is 8388608 / 409600 rounded down.
    QVERIFY2(result.out.contains("8388608 bytes (0.01 GB), 20 volumes"), qPrintable(result.out));
    QCOMPARE(result.out.count(kQuestion), questions);
    if (written) {
        QCOMPARE(readAll(configPath()), old + "card = " + loop_->path().toUtf8() + "\n");
        QVERIFY2(result.out.contains("Wrote 'card = " + loop_->path() + "' to " + configPath()),
                 qPrintable(result.out));
    } else {
        QCOMPARE(readAll(configPath()), old);
        QVERIFY2(result.err.contains("no card was chosen"), qPrintable(result.err));
    }
    QCOMPARE(QDir(QFileInfo(configPath()).path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{"card.conf"});
}

void RealCardTest::copyWithoutCard_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("terminal");

    QTest::newRow("volpull, terminal: asks, then copies") << "pull" << true;
    QTest::newRow("volpush, terminal: asks, then copies") << "push" << true;
    QTest::newRow("volpull, no terminal: lists and names --choose-card") << "pull" << false;
    QTest::newRow("volpush, no terminal: lists and names --choose-card") << "push" << false;
}

// No card.conf exists, so the tool must find the card itself. With a terminal, '1' picks the card,
// the choice is saved and the copy goes on in the same run. Without one, the tool lists the cards
// on standard error, exits 3, saves nothing and leaves the card as it was.
void RealCardTest::copyWithoutCard() {
    QFETCH(QString, program);
    QFETCH(bool, terminal);

    attachCard();
    // Five bytes short of a volume, so a push pads it: afterwards the card's volume is data
    // followed by 5 zero bytes.
    const QByteArray data = randomBytes(kVolumeSize - 5, 3);
    QVERIFY(writeAll(userDir() + "/in.dsk", data));
    const bool pull = program == "pull";
    const QStringList command = copyCommand(program);
    // The typed '1\n' reaches the tool only in the terminal rows; Input::Null ignores it.
    const Run result = run(command, environment(), terminal ? Input::Terminal : Input::Null, "1\n",
                           false, makeRemovable());
    if (!terminal) {
        QCOMPARE(result.exitCode, 3);
        QVERIFY2(result.err.contains("no card is configured"), qPrintable(result.err));
        QVERIFY2(result.err.contains("1. " + loop_->path() + "\n"), qPrintable(result.err));
        QVERIFY2(
            result.err.contains(QString(pull ? "volpull.exe" : "volpush.exe") + " --choose-card"),
            qPrintable(result.err));
        QVERIFY(!QFileInfo::exists(configPath()));
        QCOMPARE(cardVolume(), card_.mid((kVolume - 1) * kVolumeSize, kVolumeSize));
        return;
    }
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out.count(kQuestion), 1);
    QCOMPARE(readAll(configPath()), "card = " + loop_->path().toUtf8() + "\n");
    if (pull) {
        QCOMPARE(readAll(userDir() + "/out.dsk"),
                 card_.mid((kVolume - 1) * kVolumeSize, kVolumeSize));
    } else {
        QCOMPARE(cardVolume(), data + QByteArray(5, '\0'));
    }
}

void RealCardTest::listCards() {
    // Attached read-only, which the listing must report as write-protected.
    attachCard(true);
    const Run listed =
        run({push_, "--list-cards"}, environment(), Input::Null, {}, false, makeRemovable());
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains("1. " + loop_->path() + "\n"), qPrintable(listed.out));
    QVERIFY2(listed.out.contains("read-only (write-protected)"), qPrintable(listed.out));
    QVERIFY(!QFileInfo::exists(configPath()));

    // Outside the namespace the loop device is no removable disk.
    const Run plain = run({pull_, "--list-cards"}, environment());
    QCOMPARE(plain.exitCode, 0);
    QVERIFY2(!plain.out.contains(loop_->path() + "\n"), qPrintable(plain.out));
}

void RealCardTest::pushRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fragment");

    QTest::newRow("system disk: /home on it")
        << "system"
        << "is on the system's own disk %1, which holds /home";
    QTest::newRow("mounted elsewhere") << "mounted"
                                       << "Device or resource busy. It is mounted at /mnt; "
                                          "unmount it first.";
    QTest::newRow("held open by another program")
        << "held"
        << "It is not mounted, but another program holds it open";
    QTest::newRow("read-only") << "read-only"
                               << "is read-only: its write-protect switch is probably on";
}

// Each row sets up one reason to refuse a push. The push must exit 3 with the row's message and
// leave the volume unchanged, while a pull under the same set-up still succeeds.
void RealCardTest::pushRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, fragment);

    attachCard(kind == "read-only");
    QString setup;
    // mkfs.ext2 gives the card a file system, so the set-up line can mount it at /home or /mnt
    // inside the run's namespace alone.
    if (kind == "system" || kind == "mounted") {
        QString error = runStep("mkfs.ext2", {"-q", "-F", loop_->path()});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        setup = "mount " + loop_->path() + (kind == "system" ? " /home" : " /mnt");
    }
    Background holder;
    // python3 opens the node with O_EXCL, which on a block device keeps an exclusive claim on it.
    // The claim lasts until holder is stopped when the function returns.
    if (kind == "held") {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString error = holder.start("/usr/bin/python3",
                                           {"-c",
                                            "import os, sys, time\n"
                                            "os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL)\n"
                                            "print('held', flush=True)\n"
                                            "time.sleep(600)\n",
                                            loop_->path()},
                                           env, "held");
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // card.conf names the device, so no question is asked.
    QVERIFY(writeAll(configPath(), "card = " + loop_->path().toUtf8() + "\n"));
    QVERIFY(writeAll(userDir() + "/in.dsk", randomBytes(kVolumeSize, 8)));
    // Kept to show the push wrote nothing and to compare with the pull's out.dsk.
    const QByteArray before = cardVolume();

    const Run pushed = run({push_, "in.dsk", QString::number(kVolume)}, environment(), Input::Null,
                           {}, false, setup);
    QCOMPARE(pushed.exitCode, 3);
    QVERIFY2(pushed.err.contains(QString(fragment).replace("%1", loop_->name())),
             qPrintable(pushed.err));
    QVERIFY2(!pushed.out.contains("Copied"), qPrintable(pushed.out));
    QCOMPARE(cardVolume(), before);

    const Run pulled = run({pull_, QString::number(kVolume), "out.dsk"}, environment(), Input::Null,
                           {}, false, setup);
    // Reading stays possible: nothing of this keeps a pull from the card.
    QCOMPARE(pulled.exitCode, 0);
    QCOMPARE(readAll(userDir() + "/out.dsk"), before);
}

// chown -R hands userDir and everything in it to nobody, including the config and in.dsk just
// written, so the tool run as nobody can read them and create out.dsk and kept files there.
void RealCardTest::prepareUser(const QByteArray& data) {
    QVERIFY(writeAll(configPath(), "card = " + loop_->path().toUtf8() + "\n"));
    QVERIFY(writeAll(userDir() + "/in.dsk", data));
    QVERIFY(
        runStep("chown", {"-R", QString("%1:%2").arg(userId_).arg(groupId_), userDir()}).isEmpty());
}

// A failed step returns only from the helper it is in, so callers check QTest::currentTestFailed
// before using the returned environment.
QProcessEnvironment RealCardTest::cardOnTheBus(const QByteArray& data, const QString& answer) {
    attachCard();
    prepareUser(data);
    QProcessEnvironment env = environment();
    startBus(answer, env);
    return env;
}

void RealCardTest::startBus(const QString& answer, QProcessEnvironment& env) {
    QVERIFY(QDir().mkpath(path("bus")));
    const QString busConfig = path("bus/bus.conf");
    const QString socket = path("bus/socket");
    QVERIFY(writeAll(busConfig, QString(kBusConfig).arg(socket).toUtf8()));
    if (answer == "no bus") {
        return;
    }
    bus_ = std::make_unique<Background>();
    // --print-address makes the daemon print an address starting with 'unix:', and start waits for
    // that line.
    QString error =
        bus_->start("dbus-daemon", {"--config-file=" + busConfig, "--nofork", "--print-address"},
                    QProcessEnvironment::systemEnvironment(), "unix:");
    QVERIFY2(error.isEmpty(), qPrintable(error));
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket);
    if (answer == "-") {
        return;
    }
    QString standInAnswer = answer;
    if (answer == "other:file") {
        QVERIFY(writeAll(path("other.img"), card_));
        standInAnswer = "other:" + path("other.img");
    } else if (answer == "other:device") {
        QVERIFY(writeAll(path("other.img"), card_));
        other_ = std::make_unique<LoopDevice>();
        error = other_->attach(path("other.img"), false);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        standInAnswer = "other:" + other_->path();
    }
    QProcessEnvironment standInEnv = QProcessEnvironment::systemEnvironment();
    standInEnv.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket);
    standIn_ = std::make_unique<Background>();
    error = standIn_->start(
        "/usr/bin/python3",
        {kStandIn, "--device", loop_->path(), "--answer", standInAnswer, "--log", busLog()},
        standInEnv, "ready");
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void RealCardTest::throughUdisks_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("answer");  // the stand-in's; "-": none on the bus, "no bus"
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("fragment");

    // Seven rows for each tool, plus two single rows: 'other:device' only for a push, and 'no
    // agent and no terminal' only for a pull.
    for (const QString program : {"pull", "push"}) {
        const QByteArray name = program.toUtf8();
        const char* p = name.constData();
        QTest::addRow("%s, access granted", p) << program << "grant" << false << 0 << QString();
        QTest::addRow("%s, not authorized", p)
            << program << "refuse" << false << 3 << "udisks2 was not allowed to open it";
        QTest::addRow("%s, a descriptor of another file", p)
            << program << "other:file" << false << 3 << "not this block device";
        QTest::addRow("%s, no udisks2 on the bus", p)
            << program << "-" << false << 3 << "udisks2 is not running on the system bus";
        QTest::addRow("%s, no system bus", p)
            << program << "no bus" << false << 3 << "the system bus";
        QTest::addRow("%s, no agent: pkttyagent asks in the terminal", p)
            << program << "agent" << true << 0
            << QString();  // libsystemd is loaded only on this path; without it the run ends with a
                           // message.
        QTest::addRow("%s, libsystemd cannot be loaded", p)
            << program << "no libsystemd" << false << 3
            << "udisks2 cannot be asked without libsystemd: ";
    }
    QTest::newRow("push, a descriptor of another block device")
        << "push"
        << "other:device" << false << 3 << "not this block device";
    QTest::newRow("pull, no agent and no terminal")
        << "pull"
        << "agent" << false << 3 << "there is no terminal to ask in";
}

void RealCardTest::throughUdisks() {
    QFETCH(QString, program);
    QFETCH(QString, answer);
    QFETCH(bool, terminal);
    QFETCH(int, exitCode);
    QFETCH(QString, fragment);

    // Half a volume, so a successful push leaves data followed by 204800 zero bytes.
    const QByteArray data = randomBytes(kVolumeSize / 2, 9);
    const bool withoutLibsystemd = answer == "no libsystemd";
    QProcessEnvironment env = cardOnTheBus(data, withoutLibsystemd ? "grant" : answer);
    if (QTest::currentTestFailed()) {
        return;
    }
    // The library where the loader finds it, made an empty file for this run alone.
    const QString hideLibsystemd =
        "library=$(ldconfig -p | sed -n 's/^[[:space:]]*libsystemd.so.0 (.*) => //p' | head -n 1)\n"
        "test -n \"$library\"\n"
        "mount --bind /dev/null \"$library\"";

    const bool pull = program == "pull";
    // Records how the read-back reads the card: past the cache, through udisks2's descriptor.
    QString trace;
    if (!pull && answer == "grant") {
        trace = preloadBreakIo(env);
        env.insert("BREAKIO_CARD", loop_->path());
    }
    // As nobody, who cannot open the 0600 node, so every row has to go through udisks2 or fail.
    const Run result = run(copyCommand(program), env, terminal ? Input::Terminal : Input::Null, {},
                           /*asUser=*/true, withoutLibsystemd ? hideLibsystemd : QString());
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    const QByteArray volume = card_.mid((kVolume - 1) * kVolumeSize, kVolumeSize);
    if (exitCode == 0) {
        QCOMPARE(result.err, QString());
        if (pull) {
            QCOMPARE(readAll(userDir() + "/out.dsk"), volume);
        } else {
            QCOMPARE(cardVolume(), data + QByteArray(kVolumeSize - data.size(), '\0'));
        }
        if (!pull && answer == "grant") {
            // The read-back, after the writes; the read before them keeps the old volume.
            const QStringList calls =
                QString::fromUtf8(readAll(trace)).split('\n', Qt::SkipEmptyParts);
            // Only reads after the first 'write card' line count, and every one of them must be
            // traced as direct. For the trace [read card, write card, read card direct], reads is
            // [read card direct]. With no write traced, indexOf gives -1 and mid keeps the whole
            // list, but the next check fails anyway.
            const QStringList reads = calls.mid(calls.indexOf("write card")).filter("read card");
            QVERIFY(calls.contains("write card"));
            QVERIFY(!reads.isEmpty());
            QCOMPARE(reads.filter("read card direct").size(), reads.size());
        }
    } else {
        // Every refusal names Permission denied, the row's fragment and the three ways on, and
        // leaves neither out.dsk nor a changed card.
        QVERIFY2(result.err.contains("Permission denied"), qPrintable(result.err));
        QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
        QVERIFY2(result.err.contains("Three ways on: let udisks2 open it") &&
                     result.err.contains("sudo adduser $USER disk") &&
                     result.err.contains("run the tool as root"),
                 qPrintable(result.err));
        QVERIFY(!QFileInfo::exists(userDir() + "/out.dsk"));
        QCOMPARE(cardVolume(), volume);
    }
    if (answer == "-" || answer == "no bus") {
        return;
    }
    if (withoutLibsystemd) {
        QCOMPARE(logCalls(busLog(), "OpenDevice").size(), 0);  // nothing was asked
        return;
    }

    // What the tool asked the stand-in for: one descriptor, so one question; "r" for a pull,
    // "rw" with the int32 O_EXCL for a push, on which the lock is taken. Asked for again once
    // pkttyagent is there.
    const QString log = busLog();
    const QList<QJsonObject> opens = logCalls(log, "OpenDevice");
    QCOMPARE(opens.size(), answer == "agent" && terminal ? 2 : 1);
    for (const QJsonObject& open : opens) {
        QCOMPARE(open.value("pid").toInteger(), result.pid);
        if (pull) {
            QCOMPARE(open.value("mode").toString(), "r");
            QVERIFY(open.value("flags").isNull());
        } else {
            QCOMPARE(open.value("mode").toString(), "rw");
            // The push's O_EXCL must reach udisks2 typed as Int32, not as another integer type.
            QCOMPARE(open.value("flags").toInt(), O_EXCL);
            QCOMPARE(open.value("flags_type").toString(), "Int32");
        }
    }
    // Resolved once per run, even when OpenDevice is asked twice, and always for the loop node's
    // path.
    const QList<QJsonObject> resolved = logCalls(log, "ResolveDevice");
    QCOMPARE(resolved.size(), 1);
    QCOMPARE(resolved[0].value("path").toString(), loop_->path());
    if (answer == "agent") {
        const QList<QJsonObject> registered = logCalls(log, "RegisterAuthenticationAgent");
        QCOMPARE(registered.size(), terminal ? 1 : 0);
        if (terminal) {
            QCOMPARE(registered[0].value("pid").toInteger(), result.pid);
        }
        // pkttyagent was started for the tool's pid and must be gone once the tool has ended.
        QVERIFY(!agentLeftFor(result.pid));
    }
}

void RealCardTest::udisksCardIsLocked_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("heldLock");  // what another copy holds

    // heldLock is the flock the test takes on the node: LOCK_EX for a writer, which holds off the
    // reading rows, and LOCK_SH for a reader, which holds off the writing rows.
    QTest::newRow("pull waits for a push") << "pull" << LOCK_EX;
    QTest::newRow("push waits for a pull") << "push" << LOCK_SH;
    QTest::newRow("export waits for a push") << "export" << LOCK_EX;
    QTest::newRow("import waits for a pull") << "import" << LOCK_SH;
}

void RealCardTest::udisksCardIsLocked() {
    QFETCH(QString, program);
    QFETCH(int, heldLock);

    const QByteArray data = randomBytes(kVolumeSize, 10);
    QProcessEnvironment env = cardOnTheBus(data, "grant");
    if (QTest::currentTestFailed()) {
        return;
    }
    // An export or an import, into or from the folder set.
    const bool ofSet = program == "export" || program == "import";
    // The set folder must belong to nobody, since the tool writes into or reads from it as that
    // user.
    if (ofSet) {
        QVERIFY(QDir().mkpath(userDir() + "/set"));
        QVERIFY(runStep("chown", {QString("%1:%2").arg(userId_).arg(groupId_), userDir() + "/set"})
                    .isEmpty());
    }
    // An import needs a set to read, so an export as nobody makes one first; its OpenDevice call
    // is counted into opensBefore.
    if (program == "import") {
        const Run exported = run({pull_, "--export", "set"}, env, Input::Null, {}, true);
        QVERIFY2(exported.exitCode == 0, qPrintable(exported.out + exported.err));
    }
    const qsizetype opensBefore = logCalls(busLog(), "OpenDevice").size();
    // The lock another copy of the tools would hold, on the device node itself.
    const int held = ::open(QFile::encodeName(loop_->path()).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    // Taken as root on the node itself. held is closed on every way out, including each QFAIL, so
    // the tool is never left blocked.
    QCOMPARE(::flock(held, heldLock), 0);
    // Where the tool's looks at the lock are recorded.
    const QString trace = preloadBreakIo(env);
    env.insert("BREAKIO_CARD", loop_->path());

    // An export reads the card like a pull, and an import writes like a push.
    const bool pull = program == "pull" || program == "export";
    QProcess tool;
    startAsUser(tool, env,
                program == "export"   ? QStringList{pull_, "--export", "set"}
                : program == "import" ? QStringList{push_, "--import", "set", "--yes"}
                                      : copyCommand(program));
    // Reads standard output until the waiting message appears; 30 s without output fails the test.
    QByteArray out;
    while (!out.contains("Waiting for the other copy of this card to finish")) {
        const bool more = tool.waitForReadyRead(30000);
        out += tool.readAllStandardOutput();
        if (!more) {
            ::close(held);
            QFAIL(qPrintable("the tool did not wait for the card: " + QString::fromUtf8(out) +
                             tool.readAllStandardError()));
        }
    }
    // It had its chance to go on: it found the card locked again after saying so. A push
    // looks at the locks before udisks2 is asked; a pull, at its lock once the card is open.
    const QString look = pull ? "flock card busy" : "read /proc/locks";
    // Polls the trace about every 5 ms, for up to 30 s, until the look has been traced twice: once
    // before the message and once after it. That shows the tool checks the lock again instead of
    // giving up or going ahead. waitForFinished(5) also notices an early exit.
    QElapsedTimer timer;
    timer.start();
    while (QString::fromUtf8(readAll(trace)).count(look) < 2) {
        if (tool.state() != QProcess::Running || timer.elapsed() > 30000) {
            ::close(held);
            QFAIL(qPrintable("the tool did not look at the lock again: " + readAll(trace)));
        }
        tool.waitForFinished(5);
    }
    // A push looks at the locks before it asks udisks2, so it has made no OpenDevice call yet; a
    // pull has already opened the card.
    if (!pull) {
        QCOMPARE(logCalls(busLog(), "OpenDevice").size(), opensBefore);
    }
    // While the lock is held the tool is still running and the volume is as attachCard wrote it.
    QCOMPARE(tool.state(), QProcess::Running);
    QCOMPARE(cardVolume(), card_.mid((kVolume - 1) * kVolumeSize, kVolumeSize));
    ::close(held);
    QVERIFY(tool.waitForFinished(60000));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    // After the release, exactly one more OpenDevice than before: the tool opened the card once,
    // waiting included.
    QCOMPARE(logCalls(busLog(), "OpenDevice").size(), opensBefore + 1);
    if (program == "export") {
        QVERIFY(QFileInfo::exists(userDir() + "/set/MANIFEST.tsv"));
    } else if (program == "import") {
        // The set was exported from this same card, so the import finds nothing different and the
        // volume stays as it was.
        QVERIFY(tool.readAllStandardOutput().contains("Nothing to write"));
        QCOMPARE(cardVolume(), card_.mid((kVolume - 1) * kVolumeSize, kVolumeSize));
    } else if (pull) {
        QCOMPARE(readAll(userDir() + "/out.dsk"),
                 card_.mid((kVolume - 1) * kVolumeSize, kVolumeSize));
    } else {
        QCOMPARE(cardVolume(), data);
    }
}

// device chooses between the card image and the loop node, both 0600; writeHint marks the one row
// whose message should mention write protection.
void RealCardTest::permissionMessages_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("device");
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<bool>("writeHint");

    QTest::newRow("volpull, image") << "pull" << false
                                    << "for reading: Permission denied. Check the card's "
                                       "permissions."
                                    << false;
    QTest::newRow("volpush, image") << "push" << false
                                    << "for writing: Permission denied. Check the card's "
                                       "permissions and its write protection."
                                    << true;
    QTest::newRow("volpull, device")
        << "pull" << true << "for reading: Permission denied, and" << false;
    QTest::newRow("volpush, device")
        << "push" << true << "for writing: Permission denied, and" << false;
}

void RealCardTest::permissionMessages() {
    QFETCH(QString, program);
    QFETCH(bool, device);
    QFETCH(QString, fragment);
    QFETCH(bool, writeHint);

    attachCard();
    // The image is 0600 too, so nobody can open it in either row. No bus is started, so the device
    // rows also end without udisks2.
    QVERIFY(::chmod(QFile::encodeName(path("card.img")).constData(), 0600) == 0);
    const QString card = device ? loop_->path() : path("card.img");
    QVERIFY(writeAll(configPath(), "card = " + card.toUtf8() + "\n"));
    QVERIFY(writeAll(userDir() + "/in.dsk", "data"));
    QVERIFY(
        runStep("chown", {"-R", QString("%1:%2").arg(userId_).arg(groupId_), userDir()}).isEmpty());
    const bool pull = program == "pull";
    const QStringList command = copyCommand(program);
    const Run result = run(command, environment(), Input::Null, {}, /*asUser=*/true);
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains("cannot open the card " + card), qPrintable(result.err));
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    // A message about reading says nothing of writing.
    QCOMPARE(result.err.contains("writ"), !pull);
    QCOMPARE(result.err.contains("write protection"), writeHint);
    QVERIFY(!QFileInfo::exists(userDir() + "/out.dsk"));
    // The image still matches card_ byte for byte.
    QCOMPARE(readAll(path("card.img")), card_);
}

void RealCardTest::interruptedAtTheQuestion_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("answer");  // the stand-in's: which question is never answered
    QTest::addColumn<int>("opens");       // the OpenDevice call that waits
    // Whether the signal comes as the tool begins to wait for the answer, before it sleeps,
    // rather than while it sleeps.
    QTest::addColumn<bool>("asTheWaitBegins");

    // In the rows where asTheWaitBegins is true, the preload raises the signal through
    // BREAKIO_SIGNAL_AT_QUESTION; in the others the test sends it after it sees the OpenDevice
    // call in the log.
    for (const bool asTheWaitBegins : {false, true}) {
        const char* when = asTheWaitBegins ? "as the wait begins" : "while waiting";
        QTest::addRow("pull, %s", when) << "pull"
                                        << "hold" << 1 << asTheWaitBegins;
        // A push asks once, for a read-write descriptor.
        QTest::addRow("push, %s", when) << "push"
                                        << "hold-rw" << 1 << asTheWaitBegins;
    }
}

// Ctrl-C while polkit waits for the password: an interrupt, with nothing copied.
void RealCardTest::interruptedAtTheQuestion() {
    QFETCH(QString, program);
    QFETCH(QString, answer);
    QFETCH(int, opens);
    QFETCH(bool, asTheWaitBegins);

    const QByteArray data = randomBytes(kVolumeSize, 11);
    QProcessEnvironment env = cardOnTheBus(data, answer);
    if (QTest::currentTestFailed()) {
        return;
    }
    QString trace;
    // Raised inside the tool at the moment it starts to wait, so this timing does not depend on
    // the test's polling.
    if (asTheWaitBegins) {
        trace = preloadBreakIo(env);
        env.insert("BREAKIO_SIGNAL_AT_QUESTION", QString::number(SIGINT));
    }
    QProcess tool;
    // SIGINT as a terminal gives it, whatever the test inherited.
    startAsUser(tool, env, QStringList{"env", "--default-signal=INT"} + copyCommand(program));
    QVERIFY(tool.waitForStarted());
    if (!asTheWaitBegins) {
        QElapsedTimer timer;
        timer.start();
        while (logCalls(busLog(), "OpenDevice").size() < opens) {
            QVERIFY2(!tool.waitForFinished(10), tool.readAllStandardError().constData());
            QVERIFY2(timer.elapsed() < 30000, "the tool never asked udisks2");
        }
        // env, setpriv and the tool replace one another by exec, so processId is the tool's own
        // process.
        QCOMPARE(::kill(pid_t(tool.processId()), SIGINT), 0);
    }
    QVERIFY2(tool.waitForFinished(30000), "the tool waits on for the answer");
    if (asTheWaitBegins) {
        QVERIFY2(readAll(trace).split('\n').contains("signal 2 at the question"),
                 readAll(trace).constData());
    }
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    // 130 is 128 + 2, the usual code for an end by SIGINT. Here it comes as a normal exit, so the
    // tool catches the signal and exits by itself.
    QCOMPARE(tool.exitCode(), 130);
    QVERIFY2(
        err.contains("interrupted while udisks2 was asked to open the card " + loop_->path()) &&
            err.endsWith("; nothing was copied\n"),
        qPrintable(err));
    // An interrupt is not a refusal, so the three ways on are not offered.
    QVERIFY2(!err.contains("Three ways on"), qPrintable(err));
    QVERIFY(!QFileInfo::exists(userDir() + "/out.dsk"));
    QCOMPARE(cardVolume(), card_.mid((kVolume - 1) * kVolumeSize, kVolumeSize));
}

// A mounted card is busy for every user: the message says where it is mounted and nothing
// about rights, which would not help.
void RealCardTest::busyCardThroughUdisks() {
    attachCard();
    QString error = runStep("mkfs.ext2", {"-q", "-F", loop_->path()});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray before = cardVolume();
    prepareUser(randomBytes(kVolumeSize, 12));
    QProcessEnvironment env = environment();
    // cardOnTheBus is not used here: its attachCard would rewrite card.img and attach a new
    // device, losing the file system made above.
    startBus("grant", env);
    if (QTest::currentTestFailed()) {
        return;
    }
    // The mount is made as root inside the run's namespace; only then does setpriv switch to
    // nobody.
    const Run result = run({push_, "in.dsk", QString::number(kVolume)}, env, Input::Null, {},
                           /*asUser=*/true, "mount " + loop_->path() + " /mnt");
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains("cannot open the card " + loop_->path() + " (set in ") &&
                 result.err.contains(" for writing: ") &&
                 result.err.endsWith("Device or resource busy. It is mounted at /mnt; unmount it "
                                     "first.\n"),
             qPrintable(result.err));
    QVERIFY2(!result.err.contains("Three ways on"), qPrintable(result.err));
    QCOMPARE(cardVolume(), before);
}

void RealCardTest::listVolumesThroughUdisks_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("opens");  // OpenDevice calls

    QTest::newRow("one question for the whole list") << QStringList{"--list-volumes=tsv"} << 0 << 1;
    QTest::newRow("--no-ask: udisks2 is not asked")
        << QStringList{"--list-volumes=tsv", "--no-ask"} << 3 << 0;
}

// The card that nobody may open: listed through udisks2 as a pull opens it, with one question
// for every volume, or, with --no-ask, refused before udisks2 could ask anything.
void RealCardTest::listVolumesThroughUdisks() {
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(int, opens);

    // 'data' only fills in.dsk; listing reads the card alone.
    QProcessEnvironment env = cardOnTheBus("data", "grant");
    if (QTest::currentTestFailed()) {
        return;
    }
    const Run result = run(QStringList{pull_} + options, env, Input::Null, {}, /*asUser=*/true);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    const QList<QJsonObject> calls = logCalls(busLog(), "OpenDevice");
    QCOMPARE(calls.size(), opens);
    if (exitCode == 0) {
        // For programs, standard output holds the list alone; what udisks2's way says goes to
        // standard error.
        QCOMPARE(result.err, "Asking udisks2 to open " + loop_->path() +
                                 "; you may be asked for a password.\n");
        QCOMPARE(calls[0].value("mode").toString(), "r");
        const QStringList lines = result.out.split('\n', Qt::SkipEmptyParts);
        // One line per whole volume: 8388608 / 409600 gives 20 lines.
        QCOMPARE(lines.size(), int(kCardSize / kVolumeSize));
        // Volume 1 of random bytes is listed as 'unknown' with four empty tab-separated fields.
        QCOMPARE(lines.first(), "1\tunknown\t\t\t\t");
        return;
    }
    QCOMPARE(result.out, QString());
    QVERIFY2(result.err.contains("Permission denied. udisks2 was not asked to open it, as it may "
                                 "ask for a password"),
             qPrintable(result.err));
    // With --no-ask the tool refuses before it even resolves the device.
    QCOMPARE(logCalls(busLog(), "ResolveDevice").size(), 0);
}

// Opened by udisks2 for nobody, the card's old volume is kept as nobody's own file, which no
// one else may read.
void RealCardTest::keptThroughUdisks() {
    const QByteArray data = randomBytes(kVolumeSize, 13);
    QProcessEnvironment env = cardOnTheBus(data, "grant");
    if (QTest::currentTestFailed()) {
        return;
    }
    const QByteArray before = cardVolume();
    const Run result = run({push_, "in.dsk", QString::number(kVolume)}, env, Input::Null, {},
                           /*asUser=*/true);
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QCOMPARE(cardVolume(), data);
    // No XDG_STATE_HOME is set in environment, so the state directory is the default .local/state
    // under HOME, which is userDir.
    const QString keptDir = userDir() + "/.local/state/Quillfen/replaced";
    const QStringList kept = QDir(keptDir).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(kept.size(), 1);
    const QString keptPath = keptDir + "/" + kept.first();
    // The kept file must belong to nobody, with mode 0600 and no set-id or sticky bits, and hold
    // the volume the push replaced.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(keptPath).constData(), &st), 0);
    QCOMPARE(st.st_uid, userId_);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QVERIFY(readAll(keptPath) == before);
    // The output names the push command that would put the old volume back.
    QVERIFY2(result.out.contains("To put it back: " + push_ + " " + keptPath + " " +
                                 QString::number(kVolume)),
             qPrintable(result.out));
}

// An export of the whole card and an import that undoes a push, as a user whom the grant lets
// open the card through udisks2.
void RealCardTest::wholeCardThroughUdisks() {
    const QByteArray data = randomBytes(kVolumeSize, 14);
    QProcessEnvironment env = cardOnTheBus(data, "grant");
    if (QTest::currentTestFailed()) {
        return;
    }
    QVERIFY(QDir().mkpath(userDir() + "/set"));
    QVERIFY(runStep("chown", {QString("%1:%2").arg(userId_).arg(groupId_), userDir() + "/set"})
                .isEmpty());
    const QByteArray before = cardVolume();
    const Run exported = run({pull_, "--export", "set"}, env, Input::Null, {}, /*asUser=*/true);
    QVERIFY2(exported.exitCode == 0, qPrintable(exported.out + exported.err));
    // Exported files are named by volume number padded to four digits, so volume 10 is 0010.dsk.
    const QString file = QString("%1.dsk").arg(kVolume, 4, 10, QChar('0'));
    QVERIFY(readAll(userDir() + "/set/" + file) == before);
    QVERIFY(QFileInfo::exists(userDir() + "/set/MANIFEST.tsv"));

    const Run pushed = run({push_, "--no-keep", "in.dsk", QString::number(kVolume)}, env,
                           Input::Null, {}, /*asUser=*/true);
    QVERIFY2(pushed.exitCode == 0, qPrintable(pushed.out + pushed.err));
    QCOMPARE(cardVolume(), data);

    // Importing the exported set writes the old volume back over data. The replaced volume is kept
    // in an import-* directory under the same file name.
    const Run imported =
        run({push_, "--import", "set", "--yes"}, env, Input::Null, {}, /*asUser=*/true);
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.out + imported.err));
    QVERIFY2(imported.out.contains("Wrote 1 volume from set, each verified."),
             qPrintable(imported.out));
    QVERIFY(cardVolume() == before);
    const QString keptDir = userDir() + "/.local/state/Quillfen/replaced";
    const QStringList sets = QDir(keptDir).entryList({"import-*"}, QDir::Dirs);
    QCOMPARE(sets.size(), 1);
    QVERIFY(readAll(keptDir + "/" + sets.first() + "/" + file) == data);
    // Each run opened the card through the stand-in: the export to read, the push and the
    // import to write.
    const QList<QJsonObject> opens = logCalls(busLog(), "OpenDevice");
    // Three runs made three OpenDevice calls in log order. The export's is checked as read-only
    // and the import's as read-write.
    QCOMPARE(opens.size(), 3);
    QCOMPARE(opens[0].value("mode").toString(), "r");
    QCOMPARE(opens[2].value("mode").toString(), "rw");
}

QUILLFEN_ROOT_ONLY_MAIN(RealCardTest)
#include "tst_realcard.moc"
