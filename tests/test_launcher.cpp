/*
 * Tests quillfen's QtPlatform launcher and its terminal helpers against shell scripts written into
 * a temporary directory, which act as the tool and as terminal emulators. Each launch test points
 * PATH at one directory of scripts and calls launch, runToolInBackground, endBackgroundTool or
 * showMessage. It then reads what the scripts leave behind (a NUL-separated argument record, a
 * title, a screen and a status file) to see what ran and with which bytes. initTestCase writes the
 * shared scripts and moves into the temporary directory, and cleanup restores PATH and the display
 * variables after every test, so a test may change them freely.
 */
#include "platform/filenames.h"
#include "platform/qtplatform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using quillfen::QtPlatform;

namespace {

// Makes the file owner-readable, writable and executable so it runs through its #! line. A failed
// QVERIFY here returns from this helper only, and the calling test carries on.
void writeScript(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// Polls for up to ten seconds and returns the whole file, or an empty array on timeout. If the
// open fails, readAll also gives an empty array, so callers treat empty as not found.
QByteArray waitForFile(const QString& path) {
    QFile file(path);
    // The writer renames the file into place, so it is whole once it exists.
    if (!QTest::qWaitFor([&] { return QFile::exists(path); }, 10000)) {
        return {};
    }
    (void)file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Each of these would be split, expanded, globbed or run if a shell saw it unquoted. launch must
// hand every one to the tool as a single argument, byte for byte. The launch test expects the last
// one to become the bytes name, 0xE9, .tidisk after filenames::encode.
const QStringList kHostileArguments = {"plain", "two words", "a\"quote", "; touch pwned-semicolon",
                                       "$(touch pwned-dollar)", "`touch pwned-backtick`", "$HOME",
                                       "line\nbreak", "it's", "-e", "*", "\\back\\slash",
                                       // The bytes of a name that is not UTF-8.
                                       QString("name") + QChar(0xDCE9) + ".tidisk"};

}  // namespace

// The saved fields are read when the object is built, before any test runs. cleanup and
// cleanupTestCase use them to put the environment and working directory back.
class LauncherTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray savedPath = qgetenv("PATH");
    // nullopt records that the variable was unset, so restore unsets it again instead of setting
    // it to an empty value.
    std::optional<QByteArray> savedDisplay = saved("DISPLAY");
    std::optional<QByteArray> savedWaylandDisplay = saved("WAYLAND_DISPLAY");

    static std::optional<QByteArray> saved(const char* name) {
        return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<QByteArray>& value) {
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    // A session on Wayland with no X display beside it.
    static void waylandOnly() {
        qputenv("WAYLAND_DISPLAY", "wayland-quillfen-test");
        qunsetenv("DISPLAY");
    }
    // Taken before initTestCase changes into the temporary directory, and set back by
    // cleanupTestCase.
    QString savedWorkingDirectory = QDir::currentPath();

    // tool.sh is the program every launch test runs, and record is the file where it leaves its
    // arguments.
    QString tool() const { return dir.filePath("tool.sh"); }
    QString record() const { return dir.filePath("record"); }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        // Relative names created by the tool land in the temporary directory, so a hostile
        // argument run by a shell would leave a pwned file where the launch test looks for it.
        QDir::setCurrent(dir.path());
        // The terminal directory holds the terminal script that launch finds through PATH. The
        // empty directory holds nothing, so a PATH pointing at it finds no terminal at all.
        QDir(dir.path()).mkpath("terminal");
        QDir(dir.path()).mkpath("empty");
        // Records each argument ending in NUL, moved into place whole; exits with status 3.
        writeScript(tool(),
                    "#!/bin/sh\n"
                    "for argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > '" +
                        record().toUtf8() +
                        ".part'\n"
                        "/bin/mv '" +
                        record().toUtf8() + ".part' '" + record().toUtf8() +
                        "'\n"
                        "echo 'Tool done.'\n"
                        "exit 3\n");
        // A terminal that keeps its -T title, runs its -e command with no one to press Enter,
        // and keeps what it shows.
        const QByteArray terminalDir = dir.filePath("terminal").toUtf8();
        // The script accepts only -T title -e, in that order, and exits 9 otherwise. A launch that
        // passes the title or command some other way therefore leaves no status file. The status
        // is renamed into place so waitForFile never reads it half written.
        writeScript(dir.filePath("terminal/x-terminal-emulator"),
                    "#!/bin/sh\n"
                    "[ \"$1\" = -T ] || exit 9\n"
                    "printf '%s' \"$2\" > '" +
                        terminalDir +
                        "/title'\n"
                        "shift 2\n"
                        "[ \"$1\" = -e ] || exit 9\n"
                        "shift\n"
                        "\"$@\" < /dev/null > '" +
                        terminalDir +
                        "/screen' 2>&1\n"
                        "echo $? > '" +
                        terminalDir +
                        "/status.part'\n"
                        "/bin/mv '" +
                        terminalDir + "/status.part' '" + terminalDir + "/status'\n");
    }
    // Runs after every test. It stops one test's record or terminal files from satisfying the next
    // test's waits, and stops environment changes from steering the next launch.
    void cleanup() {
        QFile::remove(record());
        QFile::remove(dir.filePath("terminal/status"));
        QFile::remove(dir.filePath("terminal/title"));
        qputenv("PATH", savedPath);
        restore("DISPLAY", savedDisplay);
        restore("WAYLAND_DISPLAY", savedWaylandDisplay);
    }
    void cleanupTestCase() { QDir::setCurrent(savedWorkingDirectory); }

    // Checks the layout -T title -e /bin/sh -c, then a fixed script at index 5 and the prompt at
    // 7, with index 6 left unchecked. The program and its arguments follow from 8 on, so sh sees
    // them only as positional parameters and never parses them as shell text.
    void terminalKeepsArgumentsOutOfTheScript() {
        const auto command = quillfen::terminalCommand(
            "/usr/bin/xterm", "/p/volpull.exe", {"5", "/d/$(id).dsk"}, "volpull.exe: volume 5");
        QCOMPARE(command.program, "/usr/bin/xterm");
        QCOMPARE(command.arguments.mid(0, 5),
                 (QStringList{"-T", "volpull.exe: volume 5", "-e", "/bin/sh", "-c"}));
        // If the program or an argument such as $(id) were pasted into the script text, sh would
        // run the substitution.
        QVERIFY(!command.arguments.at(5).contains("volpull"));
        QVERIFY(!command.arguments.at(5).contains("$(id)"));
        // The prompt is passed as data after the script, not written inside it.
        QCOMPARE(command.arguments.at(7), "Press Enter to close this window.");
        QCOMPARE(command.arguments.mid(8), (QStringList{"/p/volpull.exe", "5", "/d/$(id).dsk"}));
    }

    // Which terminal a tool starts in on Wayland alone: the machine's choice where it can open a
    // window there, else the desktop's own, then one known to run there.
    void terminalChoice_data() {
        QTest::addColumn<bool>("waylandOnly");
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QStringList>("installed");  // "name" or "name=the file it is"
        QTest::addColumn<QString>("chosen");         // empty: none
        QTest::addColumn<int>("style");
        using Style = quillfen::Terminal::Style;
        // The default entry resolves to xterm, and the row expects the chooser to pass over it and
        // take foot instead.
        QTest::newRow("Wayland: the machine's choice is xterm")
            << true << "" << QStringList{"x-terminal-emulator=xterm", "xterm", "foot"} << "foot"
            << int(Style::Foot);
        // The desktop's own terminal wins over one only known to run on Wayland, even when both
        // are installed.
        QTest::newRow("Wayland on KDE: its own first")
            << true << "KDE" << QStringList{"x-terminal-emulator=uxterm", "foot", "konsole"}
            << "konsole" << int(Style::Konsole);
        // The desktop value can list several names separated by colons, and the row expects a
        // match on any one of them.
        QTest::newRow("Wayland on GNOME: its own first")
            << true << "ubuntu:GNOME" << QStringList{"kitty", "gnome-terminal"} << "gnome-terminal"
            << int(Style::Gnome);
        QTest::newRow("Wayland, another desktop's own")
            << true << "sway" << QStringList{"xfce4-terminal"} << "xfce4-terminal"
            << int(Style::Xfce);
        // With nothing but the default and xterm, the chooser must return an empty program. The
        // style of 0 is never checked because chosen is empty.
        QTest::newRow("Wayland: only xterm, none")
            << true << "" << QStringList{"x-terminal-emulator=xterm", "xterm"} << "" << 0;
    }
    // chooseTerminal gets the session (a Wayland-only flag and a desktop) and two lookups, both
    // served from the files map so no real system state is read. The first maps a name to its path
    // when installed, as a PATH search would. The second maps a path to the file it really is.
    void terminalChoice() {
        QFETCH(bool, waylandOnly);
        QFETCH(QString, desktop);
        QFETCH(QStringList, installed);
        QFETCH(QString, chosen);
        QFETCH(int, style);
        QMap<QString, QString> files;  // path -> the file it is
        for (const QString& entry : installed) {
            const QString name = entry.section(u'=', 0, 0);
            // section('=', -1) gives the part after '=', or the whole entry when there is none.
            // For example, x-terminal-emulator=xterm maps /usr/bin/x-terminal-emulator to
            // /usr/bin/xterm, while foot maps to itself.
            files.insert("/usr/bin/" + name, "/usr/bin/" + entry.section(u'=', -1));
        }
        const quillfen::Terminal terminal = quillfen::chooseTerminal(
            {waylandOnly, desktop},
            [&](const QString& name) {
                return files.contains("/usr/bin/" + name) ? "/usr/bin/" + name : QString();
            },
            [&](const QString& path) { return files.value(path); });
        QCOMPARE(terminal.program, chosen.isEmpty() ? QString() : "/usr/bin/" + chosen);
        if (!chosen.isEmpty()) {
            QCOMPARE(int(terminal.style), style);
        }
    }

    // Each terminal gets the title and the command its own way, the command whole at the end.
    void terminalStyles_data() {
        QTest::addColumn<int>("style");
        QTest::addColumn<QStringList>("before");  // what comes before the command
        using Style = quillfen::Terminal::Style;
        const QString title = "volpull.exe: volume 5 to -x.dsk";
        QTest::newRow("GNOME") << int(Style::Gnome) << QStringList{"--title=" + title, "--"};
        // This style gets no title option; the row expects -e directly before the command.
        QTest::newRow("Konsole") << int(Style::Konsole) << QStringList{"-e"};
        QTest::newRow("Xfce") << int(Style::Xfce) << QStringList{"--title=" + title, "-x"};
        QTest::newRow("foot") << int(Style::Foot) << QStringList{"--title=" + title};
        // This style takes the title as a separate argument after --title, not joined with '='.
        QTest::newRow("kitty") << int(Style::Kitty) << QStringList{"--title", title};
    }
    // Whatever comes before, the rest must start with /bin/sh -c and carry the program and its
    // arguments from index 5. Indices 2 to 4 go unchecked here, matching the xterm layout in which
    // the script, an unchecked slot and the prompt sit there.
    void terminalStyles() {
        QFETCH(int, style);
        QFETCH(QStringList, before);
        const auto command = quillfen::terminalCommand(
            {"/usr/bin/term", quillfen::Terminal::Style(style)}, "/p/volpull.exe",
            {"5", "/d/-x.dsk"}, "volpull.exe: volume 5 to -x.dsk");
        QCOMPARE(command.program, "/usr/bin/term");
        QCOMPARE(command.arguments.mid(0, before.size()), before);
        const QStringList rest = command.arguments.mid(before.size());
        QCOMPARE(rest.mid(0, 2), (QStringList{"/bin/sh", "-c"}));
        QCOMPARE(rest.mid(5), (QStringList{"/p/volpull.exe", "5", "/d/-x.dsk"}));
    }

    // Both rows leave DISPLAY as the environment has it; only PATH changes, to a directory with or
    // without a terminal.
    void launch_data() {
        QTest::addColumn<bool>("withTerminal");
        QTest::newRow("in a terminal window") << true;
        QTest::newRow("no terminal on an X display") << false;
    }
    void launch() {
        QFETCH(bool, withTerminal);
        // PATH holds only the chosen script directory, so the launcher can find no other terminal.
        qputenv("PATH", dir.filePath(withTerminal ? "terminal" : "empty").toUtf8());
        QtPlatform platform;
        // The title carries $(id) and a non-ASCII UTF-8 character, so the title file shows whether
        // it arrived literally and intact.
        const QString title = QString::fromUtf8("volpull.exe: volume 5 to $(id) \xc3\xa9.dsk");
        QStringList failures;
        const quillfen::LaunchResult result = platform.launch(
            tool(), kHostileArguments, title, [&](const QString& why) { failures.append(why); });
        if (!withTerminal) {
            // Run unseen, its questions and its failure would reach no one: nothing starts.
            QVERIFY(!result.started);
            QVERIFY2(result.error.startsWith("There is no terminal to run it in"),
                     qPrintable(result.error));
            // Half a second with no record shows the tool was not run some other way, such as
            // without a window.
            QVERIFY(!QTest::qWaitFor([&] { return QFile::exists(record()); }, 500));
            return;
        }
        QVERIFY2(result.started, qPrintable(result.error));
        const QByteArray recorded = waitForFile(record());
        QVERIFY(!recorded.isEmpty());
        // Every argument ends in NUL, so the split leaves an empty piece after the last one, which
        // removeLast drops. For example, a NUL b NUL splits into a, b and an empty piece.
        QList<QByteArray> arguments = recorded.split('\0');
        arguments.removeLast();
        QList<QByteArray> expected;
        for (const QString& argument : kHostileArguments) {
            // The expected values are the encoded bytes, so the comparison is on exactly what the
            // tool received. The next line pins what encode gives for the last argument.
            expected.append(quillfen::filenames::encode(argument));
        }
        QCOMPARE(arguments, expected);
        QCOMPARE(expected.last(), QByteArray("name\xe9.tidisk"));
        // Any pwned file here would mean a shell ran one of the arguments as a command.
        QVERIFY(QDir(dir.path()).entryList({"pwned*"}).isEmpty());
        if (withTerminal) {
            // The tool exits 3, and the terminal script records the status of the command it ran.
            // So 3 here means the sh wrapper passes the tool's status on as its own.
            QCOMPARE(waitForFile(dir.filePath("terminal/status")).trimmed(), QByteArray("3"));
            const QByteArray screen = waitForFile(dir.filePath("terminal/screen"));
            QVERIFY(screen.contains("Tool done.\n"));
            // The screen ends with the prompt and no newline after it. With stdin from /dev/null,
            // the wait for Enter ends at once and the terminal script finishes.
            QVERIFY(screen.endsWith("Press Enter to close this window."));
            QCOMPARE(QString::fromUtf8(waitForFile(dir.filePath("terminal/title"))), title);
            // It ended with success: nothing to tell.
            QVERIFY(!QTest::qWaitFor([&] { return !failures.isEmpty(); }, 3000));
        }
    }

    // A terminal that ends at once with a failure, as one without its display does: the launch
    // has returned, and the failure is told afterwards with what the terminal said.
    void terminalEndingAtOnce_data() {
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QString>("told");
        // The told text is matched as a substring, so the failure must hold both the exit status
        // and what the terminal wrote to stderr.
        QTest::newRow("no display") << "failing"
                                    << "status 1.\nxterm: DISPLAY is not set";
        // A terminal killed by signal 9 must be reported by that signal, not by an exit status.
        QTest::newRow("killed") << "killed"
                                << "signal 9";
    }
    void terminalEndingAtOnce() {
        QFETCH(QString, terminal);
        QFETCH(QString, told);
        QDir(dir.path()).mkpath("failing");
        QDir(dir.path()).mkpath("killed");
        writeScript(dir.filePath("failing/x-terminal-emulator"),
                    "#!/bin/sh\necho 'xterm: DISPLAY is not set' >&2\nexit 1\n");
        // kill -9 $$ kills the shell itself, so the launcher sees a death by signal and no exit
        // status.
        writeScript(dir.filePath("killed/x-terminal-emulator"), "#!/bin/sh\nkill -9 $$\n");
        qputenv("PATH", dir.filePath(terminal).toUtf8());
        QtPlatform platform;
        QStringList failures;
        const quillfen::LaunchResult result =
            platform.launch(tool(), {"1", "f"}, "volpull.exe: volume 1 to f",
                            [&](const QString& why) { failures.append(why); });
        // The launch counts as started, because the terminal process did start; its quick end is
        // found only later.
        QVERIFY2(result.started, qPrintable(result.error));
        // QTRY runs the event loop while it waits, which the later report needs in order to
        // arrive.
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 10000);
        QVERIFY2(failures.first().startsWith("The terminal x-terminal-emulator ") &&
                     failures.first().contains(told),
                 qPrintable(failures.first()));
        // A further 300 ms with no second message shows the end is told only once.
        QVERIFY(!QTest::qWaitFor([&] { return failures.size() > 1; }, 300));
    }

    // The process that watches a new terminal for two seconds holds no descriptor of the
    // window's: the window's display connection, held there, would keep the window on the screen
    // after an Exit. A pipe stands for it here: its reader sees the end as soon as the window
    // closes its own end.
    void watcherHoldsNothingOfTheWindow() {
        QDir(dir.path()).mkpath("lasting");
        // The terminal script lasts three seconds, so the window is still running when the pipe is
        // checked.
        writeScript(dir.filePath("lasting/x-terminal-emulator"), "#!/bin/sh\n/bin/sleep 3\n");
        qputenv("PATH", dir.filePath("lasting").toUtf8());
        int connection[2];
        // O_CLOEXEC closes the pipe in any process that execs, the terminal included. After this
        // test closes its own write end, only a forked process that has neither exec'd nor closed
        // its descriptors could still hold it open, and that is the case this test catches.
        QCOMPARE(::pipe2(connection, O_CLOEXEC), 0);
        QtPlatform platform;
        const quillfen::LaunchResult result =
            platform.launch(tool(), {"1", "f"}, "volpull.exe: volume 1 to f", {});
        QVERIFY2(result.started, qPrintable(result.error));
        ::close(connection[1]);
        pollfd end{connection[0], POLLIN, 0};
        // With every write end closed, poll reports the read end ready and read returns 0 for end
        // of file. A leaked write end leaves poll timing out with 0 after one second.
        const int ready = ::poll(&end, 1, 1000);
        char byte = 0;
        const bool closed = ready == 1 && ::read(connection[0], &byte, 1) == 0;
        ::close(connection[0]);
        QVERIFY2(closed, "the watcher still holds the window's descriptor");
    }

    // On Wayland with no X display, a terminal that needs one is passed over.
    void waylandWithoutX_data() {
        QTest::addColumn<bool>("footInstalled");
        QTest::newRow("foot is there") << true;
        QTest::newRow("only xterm") << false;
    }
    void waylandWithoutX() {
        QFETCH(bool, footInstalled);
        // Each row gets its own directory, so the symlink and scripts of one row never exist in
        // the other.
        const QString bin = dir.filePath(footInstalled ? "wayland-foot" : "wayland-xterm");
        QDir(bin).mkpath(".");
        // The machine's choice is xterm, which would end at once without DISPLAY.
        writeScript(bin + "/xterm", "#!/bin/sh\ntouch '" + bin.toUtf8() + "/xterm-ran'\n");
        // x-terminal-emulator is a symlink to the xterm script, which is how the chooser sees that
        // the machine's choice resolves to xterm.
        QFile::link(bin + "/xterm", bin + "/x-terminal-emulator");
        if (footInstalled) {
            // The script records its first argument, the title option. It then runs the rest with
            // stdin from /dev/null, so the wait for Enter ends at once.
            writeScript(bin + "/foot", "#!/bin/sh\nprintf '%s' \"$1\" > '" + bin.toUtf8() +
                                           "/title.part'\n/bin/mv '" + bin.toUtf8() +
                                           "/title.part' '" + bin.toUtf8() +
                                           "/title'\nshift\nexec \"$@\" < /dev/null\n");
        }
        qputenv("PATH", bin.toUtf8());
        waylandOnly();
        QtPlatform platform;
        const quillfen::LaunchResult result =
            platform.launch(tool(), {"1", "f"}, "volpull.exe: volume 1 to f", {});
        if (footInstalled) {
            QVERIFY2(result.started, qPrintable(result.error));
            // The title arrives joined with '=', as the Foot row of terminalStyles expects.
            QCOMPARE(waitForFile(bin + "/title"), QByteArray("--title=volpull.exe: volume 1 to f"));
            QVERIFY(!waitForFile(record()).isEmpty());
        } else {
            QVERIFY(!result.started);
            // With only an X terminal and no DISPLAY, the launch is refused before anything runs,
            // and the error names the missing DISPLAY.
            QVERIFY2(result.error.contains("DISPLAY is not set"), qPrintable(result.error));
            QVERIFY(!QTest::qWaitFor([&] { return QFile::exists(record()); }, 500));
        }
        // The xterm script marks any run by touching xterm-ran, and it must not be started in
        // either row, not even as a try.
        QVERIFY(!QFile::exists(bin + "/xterm-ran"));
    }

    // The program directory is the one it was at the start: when another directory has come to
    // be at its path (a file system lazily unmounted, a directory renamed), or none, no tool is
    // started and the launch says why.
    void programDirectoryFixedAtStart_data() {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("another directory at its path") << true;
        QTest::newRow("gone") << false;
    }
    void programDirectoryFixedAtStart() {
        QFETCH(bool, replaced);
        const QString programs = dir.filePath("programs");
        QDir(programs).removeRecursively();
        QDir(dir.filePath("programs.moved")).removeRecursively();
        QDir(programs).mkpath(".");
        writeScript(programs + "/volpull.exe",
                    "#!/bin/sh\ntouch '" + record().toUtf8() + ".first'\n");
        // The platform is built while the original directory exists, and every change at that path
        // comes after this.
        QtPlatform platform(programs);
        QCOMPARE(platform.programDirectory(), programs);
        // The rename moves the directory the platform started with to programs.moved. The path
        // then holds either nothing or a new directory with its own volpull.exe.
        QVERIFY(QDir().rename(programs, dir.filePath("programs.moved")));
        if (replaced) {
            QDir(programs).mkpath(".");
            writeScript(programs + "/volpull.exe",
                        "#!/bin/sh\ntouch '" + record().toUtf8() + "'\n");
        }
        // No terminal is on PATH, yet the expected error is the directory one, not the missing
        // terminal. So the directory check must decide first.
        qputenv("PATH", dir.filePath("empty").toUtf8());
        const quillfen::LaunchResult result = platform.launch(programs + "/volpull.exe", {"1", "f"},
                                                              "volpull.exe: volume 1 to f", {});
        QVERIFY(!result.started);
        QVERIFY2(result.error.contains(replaced ? "no longer at this path" : "is gone"),
                 qPrintable(result.error));
        // programDirectory still reports the path given at construction, even though a different
        // directory or none is there now.
        QCOMPARE(platform.programDirectory(), programs);
        QVERIFY(!QTest::qWaitFor([&] { return QFile::exists(record()); }, 500));
        QVERIFY(QDir(programs).removeRecursively());
        QVERIFY(QDir(dir.filePath("programs.moved")).removeRecursively());
    }

    // The tools that the window runs in the background: only from the directory of the start,
    // one at a time, and none left running.
    void backgroundFromAnotherDirectory_data() {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("renamed, another directory at its path") << true;
    }
    void backgroundFromAnotherDirectory() {
        QFETCH(bool, replaced);
        const QString programs = dir.filePath("programs");
        const QString moved = dir.filePath("programs.moved");
        QDir(programs).removeRecursively();
        QDir(moved).removeRecursively();
        QDir(programs).mkpath(".");
        writeScript(programs + "/volpull.exe",
                    "#!/bin/sh\ntouch '" + record().toUtf8() + ".first'\necho 1\n");
        {
            // The platform lives in this block, so its destruction and anything it ends happen
            // before the checks on leftover files below.
            QtPlatform platform(programs);
            // Run once as it is: the stand-in works.
            std::optional<std::optional<QByteArray>> got;
            // The tool is named, not given as a path, so the platform finds it in the directory it
            // holds.
            platform.runToolInBackground("volpull.exe", {}, [&](auto output) { got = output; });
            QTRY_VERIFY(got.has_value());
            QCOMPARE(*got, std::optional<QByteArray>("1\n"));
            // The first run touched record.first. Removing it lets the check further down show
            // that no later run of the original touched it again.
            QVERIFY(QFile::remove(record() + ".first"));

            QVERIFY(QDir().rename(programs, moved));
            if (replaced) {
                QDir(programs).mkpath(".");
                writeScript(programs + "/volpull.exe",
                            "#!/bin/sh\ntouch '" + record().toUtf8() + "'\necho fake\n");
            }
            got.reset();
            platform.runToolInBackground("volpull.exe", {}, [&](auto output) { got = output; });
            QTRY_VERIFY(got.has_value());
            // After the move, the request must finish with nullopt. It must run neither the moved
            // original nor the new script at the old path.
            QCOMPARE(*got, std::nullopt);
            // -1 means the platform tracks no background process.
            QCOMPARE(platform.backgroundProcess(), -1);
        }
        QVERIFY(!QTest::qWaitFor([&] { return QFile::exists(record()); }, 500));
        QVERIFY(!QFile::exists(record() + ".first"));
        // In a row without a new directory, programs does not exist and removeRecursively may
        // fail, which is allowed.
        QVERIFY(QDir(programs).removeRecursively() || !replaced);
        QVERIFY(QDir(moved).removeRecursively());
    }

    // What the tool wrote, whatever its exit status; nothing when a signal ended it.
    void backgroundOutput_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<std::optional<QByteArray>>("output");
        // The output counts whatever the exit status is, as the row with status 4 shows; only
        // death by a signal gives nullopt.
        QTest::newRow("status 0") << QByteArray("printf '1\\tempty\\t\\t\\t\\t\\n'\n")
                                  << std::optional<QByteArray>("1\tempty\t\t\t\t\n");
        QTest::newRow("status 4, a volume unreadable")
            << QByteArray(
                   "printf '1\\tunreadable\\t\\t\\t\\t\\n2\\tempty\\t\\t\\t\\t\\n'\nexit 4\n")
            << std::optional<QByteArray>("1\tunreadable\t\t\t\t\n2\tempty\t\t\t\t\n");
        // The lines total 73893 bytes (9 of 12, 90 of 13, 900 of 14 and 4001 of 15), more than a
        // 64 KiB Linux pipe buffer. The test finishes only if the platform drains output while the
        // tool runs.
        QTest::newRow("more than a pipe holds")
            << QByteArray(
                   "i=0; while [ $i -lt 5000 ]; do i=$((i+1)); "
                   "printf '%s\\tempty\\t\\t\\t\\t\\n' $i; done\n")
            << std::optional<QByteArray>();  // checked by its length below
        // echo 1 writes output before the kill, yet the expected result is nullopt, so output from
        // a run ended by a signal is dropped.
        QTest::newRow("ended by a signal")
            << QByteArray("echo 1\nkill -KILL $$\n") << std::optional<QByteArray>();
        // The QChar 0xDCE9 in the arguments must reach the tool as the single byte 0xE9, as file
        // names are encoded.
        QTest::newRow("the arguments, byte for byte")
            << QByteArray("for argument in \"$@\"; do printf '%s|' \"$argument\"; done\n")
            << std::optional<QByteArray>("--list-volumes=tsv|two words|name\xe9|");
    }
    void backgroundOutput() {
        QFETCH(QByteArray, script);
        QFETCH(std::optional<QByteArray>, output);
        const QString programs = dir.filePath("programs");
        QDir(programs).removeRecursively();
        QDir(programs).mkpath(".");
        writeScript(programs + "/volpull.exe", "#!/bin/sh\n" + script);
        QtPlatform platform(programs);
        std::optional<std::optional<QByteArray>> got;
        platform.runToolInBackground(
            "volpull.exe", {"--list-volumes=tsv", "two words", QString("name") + QChar(0xDCE9)},
            [&](auto written) { got = written; });
        QTRY_VERIFY(got.has_value());
        // This row's output is too long for the table, so it is checked by its line count and last
        // line.
        if (QByteArray(QTest::currentDataTag()) == "more than a pipe holds") {
            QVERIFY(got->has_value());
            QCOMPARE((*got)->count('\n'), 5000);
            QVERIFY((*got)->endsWith("5000\tempty\t\t\t\t\n"));
        } else {
            QCOMPARE(*got, output);
        }
        QCOMPARE(platform.backgroundProcess(), -1);
        QVERIFY(QDir(programs).removeRecursively());
    }

    // Eight requests in a row, as eight clicks on "Refresh List": at most one tool is alive at
    // any moment, each one before the last is ended, and only the last one's output counts.
    // Then the ways out: an end before a copy, and the platform's own end.
    void backgroundOneAtATime_data() {
        QTest::addColumn<QString>("wayOut");
        QTest::addColumn<bool>("termIgnored");  // by whoever started the window
        QTest::newRow("ended before a copy") << "end" << false;
        QTest::newRow("the window ends") << "destroyed" << false;
        QTest::newRow("the window ends, SIGTERM ignored at its start") << "destroyed" << true;
    }
    void backgroundOneAtATime() {
        QFETCH(QString, wayOut);
        QFETCH(bool, termIgnored);
        const QString programs = dir.filePath("programs");
        const QString runs = dir.filePath("runs");
        QDir(programs).removeRecursively();
        QDir(runs).removeRecursively();
        QDir(programs).mkpath(".");
        QDir(runs).mkpath(".");
        // Reads slowly, as a card served one read a second would, until it is told to end.
        writeScript(programs + "/volpull.exe",
                    "#!/bin/sh\n"
                    "cd '" +
                        runs.toUtf8() +
                        "'\n"
                        "trap 'touch ended.$$; exit 143' TERM\n"
                        "touch started.$$\n"
                        "echo \"run $1\"\n"
                        "i=0; while [ $i -lt 400 ]; do i=$((i+1)); sleep 0.05; done\n"
                        "touch finished.$$\n");
        // Counts runs whose started marker names a pid that /proc still shows and that is not a
        // zombie. The pid is the text after the eight characters of "started.", so started.4321
        // gives 4321.
        const auto alive = [&runs] {
            int count = 0;
            for (const QString& started : QDir(runs).entryList({"started.*"})) {
                const QString pid = started.mid(8);
                QFile stat("/proc/" + pid + "/stat");
                // A zombie has ended; only the window's own reap removes it.
                if (stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ")) {
                    ++count;
                }
            }
            return count;
        };
        struct sigaction before {};
        // An ignored signal stays ignored across fork and exec, and a non-interactive shell cannot
        // trap a signal ignored on entry. The row therefore expects the platform to give the tool
        // back SIGTERM's default, or no ended file would appear.
        if (termIgnored) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGTERM, &ignore, &before);
        }
        // Held by pointer so the destroyed rows can end the platform partway through with reset.
        auto platform = std::make_unique<QtPlatform>(programs);
        QStringList answers;
        int mostAlive = 0;
        for (int click = 1; click <= 8; ++click) {
            platform->runToolInBackground(
                "volpull.exe", {QString::number(click)},
                [&answers](const std::optional<QByteArray>& output) {
                    answers.append(QString::fromUtf8(output.value_or("nothing")));
                });
            // 25 samples 10 ms apart, about a quarter second after each click, watch how many
            // tools are alive at once.
            for (int sample = 0; sample < 25; ++sample) {
                QTest::qWait(10);
                mostAlive = std::max(mostAlive, alive());
            }
        }
        // Waits until the last run has written its started marker, so the counts below include it.
        QTRY_VERIFY(
            QFile::exists(runs + "/started." + QString::number(platform->backgroundProcess())));
        // A peak of exactly 1 means no sample saw two tools alive at once, and at least one sample
        // saw a tool.
        QCOMPARE(mostAlive, 1);
        QCOMPARE(alive(), 1);
        // Every run before the last was ended before it had read its card.
        QCOMPARE(QDir(runs).entryList({"ended.*"}).size(),
                 QDir(runs).entryList({"started.*"}).size() - 1);
        // No run got through its 400 steps of 0.05 s, about 20 s in all.
        QVERIFY(QDir(runs).entryList({"finished.*"}).isEmpty());
        // An ended run's callback is never called; a call with nullopt would still have appended
        // "nothing".
        QVERIFY(answers.isEmpty());

        const pid_t last = platform->backgroundProcess();
        if (wayOut == "end") {
            bool ended = false;
            // The callback must come later, from the event loop once the tool has ended, and never
            // inside endBackgroundTool itself, as the next check shows.
            platform->endBackgroundTool([&] {
                ended = true;
                // Nothing reads the card any more when the copy starts.
                QCOMPARE(alive(), 0);
            });
            QVERIFY(!ended);
            QTRY_VERIFY(ended);
            QCOMPARE(platform->backgroundProcess(), -1);
        } else {
            // Destroying the platform must end its running tool, even in the row where SIGTERM was
            // ignored when the test began.
            platform.reset();
            QTRY_COMPARE(alive(), 0);
        }
        if (termIgnored) {
            ::sigaction(SIGTERM, &before, nullptr);
        }
        // The ended file shows the last tool received SIGTERM and ran its trap, rather than being
        // killed outright.
        QVERIFY(QFile::exists(runs + "/ended." + QString::number(last)));
        QVERIFY(QDir(runs).entryList({"finished.*"}).isEmpty());
        QVERIFY(answers.isEmpty());
        QVERIFY(QDir(programs).removeRecursively());
        QVERIFY(QDir(runs).removeRecursively());
    }

    void promptKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<quillfen::MessageAnswer>("answer");
        QTest::newRow("Enter takes the default, Yes")
            << int(Qt::Key_Return) << quillfen::MessageAnswer::Yes;
        QTest::newRow("Escape answers No") << int(Qt::Key_Escape) << quillfen::MessageAnswer::No;
    }
    void promptKeys() {
        QFETCH(int, key);
        QFETCH(quillfen::MessageAnswer, answer);
        QString shownText;
        // A zero timer fires inside showMessage's modal loop, where the box is the active modal
        // widget. It checks the box and presses the key there.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            shownText = box->text();
            QCOMPARE(box->windowTitle(), "Quillfen");
            QCOMPARE(box->icon(), QMessageBox::Question);
            // Return picks the default button and Escape the escape button; the rows expect Yes
            // and No.
            QTest::keyClick(box, Qt::Key(key));
        });
        QtPlatform platform;
        const quillfen::MessageAnswer given = platform.showMessage(
            {"Quillfen", "Copy ...\r\rCF volume: 5\rTo file:        GAMES.dsk",
             quillfen::MessageButtons::YesNo, quillfen::MessageIcon::Question});
        QCOMPARE(given, answer);
        // Shown on lines of their own, the CR separators being line breaks.
        QCOMPARE(shownText, "Copy ...\n\nCF volume: 5\nTo file:        GAMES.dsk");
    }

    void launchFailures_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QFile::Permissions>("permissions");
        // An empty permission set means no file is written: missing.exe stays absent, and empty is
        // the directory initTestCase made.
        QTest::newRow("missing") << "missing.exe" << QFile::Permissions();
        QTest::newRow("not executable") << "plain.exe" << (QFile::ReadOwner | QFile::WriteOwner);
        QTest::newRow("a directory") << "empty" << QFile::Permissions();
    }
    void launchFailures() {
        QFETCH(QString, program);
        QFETCH(QFile::Permissions, permissions);
        if (permissions != QFile::Permissions()) {
            writeScript(dir.filePath(program), "#!/bin/sh\n");
            QFile::setPermissions(dir.filePath(program), permissions);
        }
        // The working terminal script is on PATH, so only the program itself can stop the launch.
        qputenv("PATH", dir.filePath("terminal").toUtf8());
        QtPlatform platform;
        const quillfen::LaunchResult result =
            platform.launch(dir.filePath(program), {"1", "f"}, "volpull.exe: volume 1 to f", {});
        QVERIFY(!result.started);
        QVERIFY(!result.error.isEmpty());
        // The terminal script always writes a status after running a command, so no status file
        // means the terminal was never started.
        QVERIFY(
            !QTest::qWaitFor([&] { return QFile::exists(dir.filePath("terminal/status")); }, 300));
    }
};

// QTEST_MAIN builds a QApplication here, which the message box test needs for its modal widget.
QTEST_MAIN(LauncherTest)
#include "test_launcher.moc"
