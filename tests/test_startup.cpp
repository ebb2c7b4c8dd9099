/*
 * Tests how the main form starts up through Form_Load, on a fake platform whose memory store,
 * message list, drive-read counter and end status the tests inspect afterwards. Each test stores
 * entries first, then calls create().Form_Load(), and then reads the controls back by object name.
 * The tests check several things: stored limit, drive, directory and file type come back when
 * valid and fall back otherwise, the order of the store writes the start makes, and that a missing
 * tool stops the start with one critical message and a nonzero end status. The last test replaces
 * the memory store with a QSettingsStore to check a full round trip through an exit and a second
 * start.
 */
#include "app/browsing.h"
#include "platform/qtplatform.h"
#include "storedlimits.h"
#include "windowfixture.h"

#include <QComboBox>
#include <QListView>
#include <QSettings>

#include <unistd.h>

using quillfen::DirectoryList;
using quillfen::FileList;
using quillfen::MessageButtons;
using quillfen::MessageIcon;

namespace {

// Entry names in the settings store. Each write is recorded in memoryStore.writes as the name,
// "=", and the value, which is why expected writes are built by concatenation.
const QString kLimit = "CF Volume Limit/CF Volume Limit";
const QString kDrive = "Drive List Box/Drive List Box";
const QString kDirectory = "Directory List Box/Directory List Box";
const QString kType = "File Type List Box/File Type List Box";

// The program lies on the second drive; the working directory is on the first.
struct StartFixture : WindowFixture {
    // Puts both tools next to the program on drive 2, because missingTool shows that Form_Load
    // fails as soon as either file is absent.
    StartFixture() {
        QDir(drive(2)).mkpath("programs");
        platform.programDir = drive(2) + "/programs";
        touch(platform.programDir + "/volpull.exe");
        touch(platform.programDir + "/volpush.exe");
    }
    // Writes into values directly, so nothing appears in writes; tests call it before Form_Load so
    // that the start reads it.
    void store(const QString& name, const QString& value) {
        platform.memoryStore.values.insert(name, value);
    }
    // Reads the item data rather than the visible text, because the data holds the drive path that
    // drive(n) returns.
    QString driveShown() const {
        return control<QComboBox>("lstDriveList")->currentData().toString();
    }
    QString directoryShown() const { return control<DirectoryList>("lstDirectoryList")->path(); }
    QString fileListPath() const { return control<FileList>("lstFileList")->path(); }
    QString pattern() const { return control<FileList>("lstFileList")->pattern(); }
    // Row count of the volume list, which follows the limit: 30 when nothing is stored, 12 when
    // "12" is stored.
    int volumes() const { return control<QListView>("lstCFVolume")->model()->rowCount(); }
};

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    // No stored values: the drive is the program's, and when that is the working directory's
    // drive there is no drive change, so only the file type is written.
    void firstRun_data() {
        // programDrive picks the fixture drive for the program, and directory is the suffix added
        // to that drive's path to get the expected directory and file list path.
        QTest::addColumn<int>("programDrive");
        QTest::addColumn<QString>("directory");  // below the program's drive
        QTest::addColumn<bool>("driveChanges");
        // The working directory is on drive 1, so a program on drive 2 moves the start to drive
        // 2's root, with no suffix.
        QTest::newRow("program on another drive") << 2 << "" << true;
        // With the program on drive 1 the working directory stays, so the lists show drive 1 plus
        // /images.
        QTest::newRow("program on the working drive") << 1 << "/images" << false;
    }
    void firstRun() {
        QFETCH(int, programDrive);
        QFETCH(QString, directory);
        QFETCH(bool, driveChanges);
        // A plain WindowFixture is used instead of StartFixture because the program drive varies
        // per row, so the tool setup is repeated by hand.
        WindowFixture fresh;
        const QString drive = fresh.drive(programDrive);
        QDir(drive).mkpath("programs");
        fresh.platform.programDir = drive + "/programs";
        fresh.touch(fresh.platform.programDir + "/volpull.exe");
        fresh.touch(fresh.platform.programDir + "/volpush.exe");
        fresh.platform.workingDir = fresh.drive(1) + "/images";
        QVERIFY(fresh.create().Form_Load());
        // With nothing stored the limit defaults to 30, giving 30 volume rows.
        QCOMPARE(fresh.control<QComboBox>("cmbCFVolumeLimit")->currentText(), "30");
        QCOMPARE(fresh.control<QListView>("lstCFVolume")->model()->rowCount(), 30);
        QCOMPARE(fresh.control<QComboBox>("lstDriveList")->currentData().toString(), drive);
        QCOMPARE(fresh.control<DirectoryList>("lstDirectoryList")->path(), drive + directory);
        QCOMPARE(fresh.control<FileList>("lstFileList")->path(), drive + directory);
        QCOMPARE(fresh.control<QComboBox>("lstFileType")->currentText(), "*.tidisk");
        QCOMPARE(fresh.control<FileList>("lstFileList")->pattern(), "*.tidisk");
        // The list is compared whole, so both order and absence of other writes matter: a drive
        // change writes the directory (the drive root) before the drive, and both come before the
        // file type.
        const QStringList writes =
            driveChanges
                ? QStringList{kDirectory + "=" + drive, kDrive + "=" + drive, kType + "=*.tidisk"}
                : QStringList{kType + "=*.tidisk"};
        QCOMPARE(fresh.platform.memoryStore.writes, writes);
        QVERIFY(fresh.platform.messages.isEmpty());
        // An empty end status means the start did not end the program.
        QVERIFY(!fresh.platform.endStatus);
    }

    // All four entries are stored, on a drive and directory other than the program's default
    // start.
    void restoresWhatWasLeft() {
        StartFixture fixture;
        fixture.store(kLimit, "12");
        fixture.store(kDrive, fixture.drive(2));
        fixture.store(kDirectory, fixture.drive(2) + "/other");
        fixture.store(kType, "*.dsk");
        QVERIFY(fixture.create().Form_Load());
        QCOMPARE(fixture.control<QComboBox>("cmbCFVolumeLimit")->currentText(), "12");
        QCOMPARE(fixture.volumes(), 12);
        QCOMPARE(fixture.driveShown(), fixture.drive(2));
        // The drive change wrote its own directory first; the one stored before still wins.
        QCOMPARE(fixture.directoryShown(), fixture.drive(2) + "/other");
        QCOMPARE(fixture.fileListPath(), fixture.drive(2) + "/other");
        QCOMPARE(fixture.pattern(), "*.dsk");
        // The store itself ends with /other as well, so the drive change's earlier write of the
        // root does not survive into the next start.
        QCOMPARE(fixture.platform.memoryStore.values.value(kDirectory),
                 fixture.drive(2) + "/other");
    }

    // The start reads the mount table once, for the drive list, and checks the stored drive
    // against that list.
    void readsTheMountTableOnce() {
        StartFixture fixture;
        fixture.store(kDrive, fixture.drive(2));
        QVERIFY(fixture.create().Form_Load());
        QCOMPARE(fixture.driveShown(), fixture.drive(2));
        QCOMPARE(fixture.platform.drivesRead, 1);
    }

    // Each row stores one entry and states what the start must show. "@1" and "@2" stand for the
    // fixture's drive paths, which are only known once the fixture exists. Rejected values fall
    // back to drive 2's root, 30 volumes and *.tidisk.
    void hostileStoredValues_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("drive");      // "@1", "@2" for the fixture's drives
        QTest::addColumn<QString>("directory");  // the same, then a path below
        QTest::addColumn<int>("volumes");
        QTest::addColumn<QString>("pattern");
        const auto row = [](const char* name, const QString& entry, const QString& value,
                            const QString& drive, const QString& directory, int volumes,
                            const QString& pattern) {
            QTest::newRow(name) << entry << value << drive << directory << volumes << pattern;
        };
        // Limit rows come from the same storedLimits table that volumeCount uses in the transfer
        // tests, so the start and the rule agree on every text.
        for (const StoredLimit& limit : storedLimits()) {
            const QByteArray name = QByteArray("limit ") + limit.name;
            row(name.constData(), kLimit, limit.text, "@2", "@2", limit.entries, "*.tidisk");
        }
        // A drive entry counts only when it is an existing drive root given as a full path; a
        // file, a missing path, a subdirectory, a relative name or text with a newline all fall
        // back to drive 2.
        row("drive is a file", kDrive, "@1/images/a.dsk", "@2", "@2", 30, "*.tidisk");
        row("drive missing", kDrive, "@1/gone", "@2", "@2", 30, "*.tidisk");
        row("drive not a drive root", kDrive, "@1/images", "@2", "@2", 30, "*.tidisk");
        row("drive relative", kDrive, "drive1", "@2", "@2", 30, "*.tidisk");
        row("drive with newline", kDrive, "@1\n@2", "@2", "@2", 30, "*.tidisk");
        // A valid drive root is kept, and the directory becomes that root.
        row("drive restored", kDrive, "@1", "@1", "@1", 30, "*.tidisk");
        row("directory is a file", kDirectory, "@1/images/a.dsk", "@2", "@2", 30, "*.tidisk");
        row("directory missing", kDirectory, "@1/gone", "@2", "@2", 30, "*.tidisk");
        row("directory relative", kDirectory, "drive1/images", "@2", "@2", 30, "*.tidisk");
        row("directory with newline", kDirectory, "@1/images\n", "@2", "@2", 30, "*.tidisk");
        // A directory on another drive takes the drive list along.
        row("directory restored", kDirectory, "@1/images", "@1", "@1/images", 30, "*.tidisk");
        // The file type must match an entry exactly: an unknown or capitalised extension and an
        // empty text give *.*, and so does "All files", whose pattern is *.*.
        row("type unknown", kType, "*.exe", "@2", "@2", 30, "*.*");
        row("type capitals", kType, "*.DSK", "@2", "@2", 30, "*.*");
        row("type all files", kType, "All files", "@2", "@2", 30, "*.*");
        row("type empty", kType, "", "@2", "@2", 30, "*.*");
    }
    void hostileStoredValues() {
        QFETCH(QString, entry);
        QFETCH(QString, value);
        QFETCH(QString, drive);
        QFETCH(QString, directory);
        QFETCH(int, volumes);
        QFETCH(QString, pattern);
        StartFixture fixture;
        // Gives the "is a file" rows an existing file to point at, so they test a file rather than
        // a missing path.
        fixture.touch(fixture.drive(1) + "/images/a.dsk");
        // Takes the text by value, because QString::replace changes the string it is called on.
        const auto resolve = [&](QString text) {
            return text.replace("@1", fixture.drive(1)).replace("@2", fixture.drive(2));
        };
        fixture.store(entry, resolve(value));
        QVERIFY(fixture.create().Form_Load());
        QCOMPARE(fixture.volumes(), volumes);
        QCOMPARE(fixture.driveShown(), resolve(drive));
        QCOMPARE(fixture.directoryShown(), resolve(directory));
        QCOMPARE(fixture.fileListPath(), resolve(directory));
        QCOMPARE(fixture.pattern(), pattern);
        // No bad stored value shows a message; the start only falls back.
        QVERIFY(fixture.platform.messages.isEmpty());
    }

    void unreadableStoredDirectory() {
        // Root ignores owner permission bits, so the unreadable case cannot be produced.
        if (::geteuid() == 0) {
            QSKIP("root reads every directory whatever its permissions");
        }
        StartFixture fixture;
        // Write-only permission makes the directory unlistable; the stored directory is then
        // rejected and the start falls back to drive 2's root.
        QVERIFY(QFile::setPermissions(fixture.drive(1) + "/images", QFile::WriteOwner));
        fixture.store(kDirectory, fixture.drive(1) + "/images");
        QVERIFY(fixture.create().Form_Load());
        // Permissions are restored before any QCOMPARE, because a failing QCOMPARE returns from
        // the function and would leave the directory unreadable.
        QFile::setPermissions(fixture.drive(1) + "/images",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(fixture.directoryShown(), fixture.drive(2));
        QVERIFY(fixture.platform.messages.isEmpty());
    }

    // remove lists the tools to delete; a nonempty directory is created under a tool's name, which
    // must count as missing too. With both tools gone, only one message appears, naming
    // volpull.exe.
    void missingTool_data() {
        QTest::addColumn<QStringList>("remove");
        QTest::addColumn<QString>("directory");  // made in a removed tool's place
        QTest::addColumn<QString>("message");
        QTest::newRow("volpull.exe")
            << QStringList{"volpull.exe"} << ""
            << "CF program file volpull.exe not found in the same directory as this program.";
        QTest::newRow("volpush.exe")
            << QStringList{"volpush.exe"} << ""
            << "CF program file volpush.exe not found in the same directory as this program.";
        QTest::newRow("both, one message")
            << QStringList{"volpull.exe", "volpush.exe"} << ""
            << "CF program file volpull.exe not found in the same directory as this program.";
        QTest::newRow("volpush.exe is a directory")
            << QStringList{"volpush.exe"} << "volpush.exe"
            << "CF program file volpush.exe not found in the same directory as this program.";
    }
    void missingTool() {
        QFETCH(QStringList, remove);
        QFETCH(QString, directory);
        QFETCH(QString, message);
        StartFixture fixture;
        for (const QString& tool : remove) {
            QVERIFY(QFile::remove(fixture.platform.programDir + "/" + tool));
        }
        if (!directory.isEmpty()) {
            QVERIFY(QDir().mkpath(fixture.platform.programDir + "/" + directory));
        }
        // Form_Load reports failure, the program is ended with a nonzero status, and the form is
        // never shown.
        QVERIFY(!fixture.create().Form_Load());
        QCOMPARE(fixture.platform.messages.size(), 1);
        QCOMPARE(fixture.platform.messages.first().text, message);
        QCOMPARE(fixture.platform.messages.first().title, "Quillfen");
        QCOMPARE(fixture.platform.messages.first().buttons, MessageButtons::Ok);
        QCOMPARE(fixture.platform.messages.first().icon, MessageIcon::Critical);
        QVERIFY(fixture.platform.endStatus.has_value());
        QVERIFY(*fixture.platform.endStatus != 0);
        QVERIFY(!fixture.form->isVisible());
        // The file type is written before the tools are looked for.
        QVERIFY(fixture.platform.memoryStore.writes.contains(kType + "=*.tidisk"));
    }

    // QSettings::setPath points native-format user settings at a temporary directory, so the real
    // settings store writes there instead of the user's own settings.
    void comesBackAsLeft() {
        QTemporaryDir store;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
        quillfen::QSettingsStore settings;
        {
            StartFixture fixture;
            fixture.platform.store = &settings;
            QVERIFY(fixture.create().Form_Load());
            auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
            limit->setCurrentIndex(limit->findText("150"));
            // setCurrentIndex does not emit activated, which QComboBox only sends on user choice,
            // so the signal is emitted by hand to run the form's handler as a user would.
            emit limit->activated(limit->currentIndex());
            auto* drives = fixture.control<QComboBox>("lstDriveList");
            drives->setCurrentIndex(drives->findData(fixture.drive(1)));
            QVERIFY(fixture.control<DirectoryList>("lstDirectoryList")
                        ->setPath(fixture.drive(1) + "/images/sub"));
            auto* type = fixture.control<QComboBox>("lstFileType");
            type->setCurrentIndex(type->findText("All files"));
            emit type->activated(type->currentIndex());
            fixture.form->bntExit_Click();

            // The next start, in the same place.
            fixture.platform.memoryStore.writes.clear();
            // The second form shares the fixture's platform and therefore the same QSettingsStore,
            // so it reads back what the first form left.
            quillfen::Form1 again(fixture.platform);
            QVERIFY(again.Form_Load());
            QCOMPARE(again.findChild<QComboBox*>("cmbCFVolumeLimit")->currentText(), "150");
            QCOMPARE(again.findChild<QListView*>("lstCFVolume")->model()->rowCount(), 150);
            QCOMPARE(again.findChild<QComboBox*>("lstDriveList")->currentData().toString(),
                     fixture.drive(1));
            QCOMPARE(again.findChild<DirectoryList*>("lstDirectoryList")->path(),
                     fixture.drive(1) + "/images/sub");
            QCOMPARE(again.findChild<QComboBox*>("lstFileType")->currentText(), "All files");
            QCOMPARE(again.findChild<FileList*>("lstFileList")->pattern(), "*.*");
        }
        // Checked after the block closes, when both forms and the fixture are gone, that the
        // settings file lies under the redirected path.
        QVERIFY(QFile::exists(store.path() + "/Quillfen/Quillfen.conf"));
    }
};

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
