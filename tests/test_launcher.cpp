#include "platform/filenames.h"
#include "platform/qtplatform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using quillfen::QtPlatform;

namespace {

void writeScript(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QByteArray waitForFile(const QString& path) {
    QFile file(path);
    // The writer renames the file into place, so it is whole once it exists.
    if (!QTest::qWaitFor([&] { return QFile::exists(path); }, 10000)) {
        return {};
    }
    (void)file.open(QIODevice::ReadOnly);
    return file.readAll();
}

const QStringList kHostileArguments = {"plain", "two words", "a\"quote", "; touch pwned-semicolon",
                                       "$(touch pwned-dollar)", "`touch pwned-backtick`", "$HOME",
                                       "line\nbreak", "it's", "-e", "*", "\\back\\slash",
                                       // The bytes of a name that is not UTF-8.
                                       QString("name") + QChar(0xDCE9) + ".tidisk"};

}  // namespace

class LauncherTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QByteArray savedPath = qgetenv("PATH");
    QString savedWorkingDirectory = QDir::currentPath();

    QString tool() const { return dir.filePath("tool.sh"); }
    QString record() const { return dir.filePath("record"); }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QDir::setCurrent(dir.path());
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
    void cleanup() {
        QFile::remove(record());
        QFile::remove(dir.filePath("terminal/status"));
        QFile::remove(dir.filePath("terminal/title"));
        qputenv("PATH", savedPath);
    }
    void cleanupTestCase() { QDir::setCurrent(savedWorkingDirectory); }

    void terminalKeepsArgumentsOutOfTheScript() {
        const auto command = quillfen::terminalCommand(
            "/usr/bin/xterm", "/p/volpull.exe", {"5", "/d/$(id).dsk"}, "volpull.exe: volume 5");
        QCOMPARE(command.program, "/usr/bin/xterm");
        QCOMPARE(command.arguments.mid(0, 5),
                 (QStringList{"-T", "volpull.exe: volume 5", "-e", "/bin/sh", "-c"}));
        QVERIFY(!command.arguments.at(5).contains("volpull"));
        QVERIFY(!command.arguments.at(5).contains("$(id)"));
        QCOMPARE(command.arguments.at(7), "Press Enter to close this window.");
        QCOMPARE(command.arguments.mid(8), (QStringList{"/p/volpull.exe", "5", "/d/$(id).dsk"}));
    }

    void launch_data() {
        QTest::addColumn<bool>("withTerminal");
        QTest::newRow("in a terminal window") << true;
        QTest::newRow("without a terminal") << false;
    }
    void launch() {
        QFETCH(bool, withTerminal);
        qputenv("PATH", dir.filePath(withTerminal ? "terminal" : "empty").toUtf8());
        QtPlatform platform;
        const QString title = QString::fromUtf8("volpull.exe: volume 5 to $(id) \xc3\xa9.dsk");
        const quillfen::LaunchResult result = platform.launch(tool(), kHostileArguments, title);
        QVERIFY2(result.started, qPrintable(result.error));
        const QByteArray recorded = waitForFile(record());
        QVERIFY(!recorded.isEmpty());
        QList<QByteArray> arguments = recorded.split('\0');
        arguments.removeLast();
        QList<QByteArray> expected;
        for (const QString& argument : kHostileArguments) {
            expected.append(quillfen::filenames::encode(argument));
        }
        QCOMPARE(arguments, expected);
        QCOMPARE(expected.last(), QByteArray("name\xe9.tidisk"));
        QVERIFY(QDir(dir.path()).entryList({"pwned*"}).isEmpty());
        if (withTerminal) {
            QCOMPARE(waitForFile(dir.filePath("terminal/status")).trimmed(), QByteArray("3"));
            const QByteArray screen = waitForFile(dir.filePath("terminal/screen"));
            QVERIFY(screen.contains("Tool done.\n"));
            QVERIFY(screen.endsWith("Press Enter to close this window."));
            QCOMPARE(QString::fromUtf8(waitForFile(dir.filePath("terminal/title"))), title);
        }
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
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            shownText = box->text();
            QCOMPARE(box->windowTitle(), "Quillfen");
            QCOMPARE(box->icon(), QMessageBox::Question);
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
        qputenv("PATH", dir.filePath("terminal").toUtf8());
        QtPlatform platform;
        const quillfen::LaunchResult result =
            platform.launch(dir.filePath(program), {"1", "f"}, "volpull.exe: volume 1 to f");
        QVERIFY(!result.started);
        QVERIFY(!result.error.isEmpty());
        QVERIFY(
            !QTest::qWaitFor([&] { return QFile::exists(dir.filePath("terminal/status")); }, 300));
    }
};

QTEST_MAIN(LauncherTest)
#include "test_launcher.moc"
