/*
 * Tests StoredSettings over QSettingsStore: the first-run defaults, the names of the entries, how
 * the volume limit is read, values that must round-trip, directory bytes that are not UTF-8,
 * hand-written, garbage and oversized files, leaving an unchanged file alone, and failed writes.
 * initTestCase points XDG_CONFIG_HOME at a temporary directory. init then gives each test, and
 * each data row, a fresh directory and points the user-scope settings path there, so the store
 * works on perTest/Quillfen/Quillfen.conf. Two tests start this same executable again with
 * kWriteOneSetting set; main then writes one entry and exits instead of running the tests.
 */
#include "platform/filenames.h"
#include "platform/qtplatform.h"
#include "settings/storedsettings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using quillfen::QSettingsStore;

// Set in a child process of this test: it writes one entry with the real store and ends.
constexpr const char* kWriteOneSetting = "QUILLFEN_TEST_WRITE_ONE_SETTING";
// Given to that child as well: the bytes of a directory it stores instead, in hexadecimal.
constexpr const char* kDirectoryToWrite = "QUILLFEN_TEST_DIRECTORY_TO_WRITE";
using quillfen::settings::StoredSettings;

// Both temporary directories are removed when their objects are destroyed.
class SettingsTest : public QObject {
    Q_OBJECT

    QTemporaryDir configHome;
    // Replaced in init before every test function and data row, which removes the previous one.
    std::unique_ptr<QTemporaryDir> perTest;

    // Where the store is expected to put its file under the per-test directory.
    QString file() const { return perTest->path() + "/Quillfen/Quillfen.conf"; }
    // Each entry sits under a group and a key of the same name, as in the files written below.
    QVariant stored(const QString& name) const {
        return QSettings(file(), QSettings::IniFormat).value(name + "/" + name);
    }
    // Makes the directory first; the file is closed when out is destroyed at the end of the call.
    void writeFile(const QByteArray& content) const {
        QDir().mkpath(perTest->path() + "/Quillfen");
        QFile out(file());
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }

private slots:
    void initTestCase() {
        // Set before the first settings object, so the real user's store is never touched.
        qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    }
    void init() {
        perTest = std::make_unique<QTemporaryDir>();
        // On Unix the native format is INI, so this path decides where the store's file lands.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, perTest->path());
    }

    // A fresh process, in which nothing has set a settings path, writes one entry: it must
    // land under XDG_CONFIG_HOME, and nowhere under HOME.
    void storeFollowsXdgConfigHome_data() {
        QTest::addColumn<bool>("xdgSet");
        QTest::newRow("XDG_CONFIG_HOME set") << true;
        QTest::newRow("XDG_CONFIG_HOME unset: HOME/.config") << false;
    }
    // The child gets a fresh HOME in both rows and XDG_CONFIG_HOME only in the first, so the row
    // shows which of the two the store follows.
    void storeFollowsXdgConfigHome() {
        QFETCH(bool, xdgSet);
        QTemporaryDir home;
        QTemporaryDir xdg;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kWriteOneSetting, "1");
        environment.insert("HOME", home.path());
        environment.remove("XDG_CONFIG_HOME");
        if (xdgSet) {
            environment.insert("XDG_CONFIG_HOME", xdg.path());
        }
        QProcess child;
        child.setProcessEnvironment(environment);
        // The child is this same executable; main sees kWriteOneSetting and writes the entry.
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QString expected =
            (xdgSet ? xdg.path() : home.path() + "/.config") + "/Quillfen/Quillfen.conf";
        // The value main writes in the child.
        QCOMPARE(QSettings(expected, QSettings::IniFormat).value("Drive List Box/Drive List Box"),
                 QVariant("/media/x"));
        // Only when XDG_CONFIG_HOME is set must HOME stay empty, hidden entries included.
        if (xdgSet) {
            QCOMPARE(
                QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                QStringList{});
        }
    }

    // Reading alone gives the defaults and creates no file.
    void firstRunDefaults() {
        QSettingsStore store;
        const StoredSettings settings(store);
        QCOMPARE(settings.volumeLimit(), "30");
        QCOMPARE(settings.drive(), "");
        QCOMPARE(settings.directory(), "");
        QCOMPARE(settings.fileType(), "*.tidisk");
        QVERIFY(!QFile::exists(file()));
    }

    void entriesUnderTheirNames() {
        {
            QSettingsStore store;
            StoredSettings settings(store);
            // " 30" is stored as "30".
            QVERIFY(settings.writeVolumeLimit(u" 30"));
            QVERIFY(settings.writeDrive("/media/card"));
            QVERIFY(settings.writeDirectory("/media/card/images"));
            QVERIFY(settings.writeFileType("All files"));
        }
        QCOMPARE(stored("CF Volume Limit"), "30");
        QCOMPARE(stored("Drive List Box"), "/media/card");
        QCOMPARE(stored("Directory List Box"), "/media/card/images");
        QCOMPARE(stored("File Type List Box"), "All files");
        // Exactly four keys, one for each entry, and nothing else.
        QCOMPARE(QSettings(file(), QSettings::IniFormat).allKeys().size(), 4);
    }

    // A leading number is kept as written and text after it is dropped; with no number at all the
    // limit is "0". Fractions and negatives pass through unchanged.
    void limitForms_data() {
        QTest::addColumn<QString>("comboText");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << "30"
                               << "30";
        QTest::newRow("leading blank") << " 30"
                                       << "30";
        QTest::newRow("fraction") << "12.9"
                                  << "12.9";
        QTest::newRow("no number") << "abc"
                                   << "0";
        QTest::newRow("negative") << "-5"
                                  << "-5";
        QTest::newRow("trailing text") << "300 volumes"
                                       << "300";
    }
    void limitForms() {
        QFETCH(QString, comboText);
        QFETCH(QString, stored);
        QSettingsStore store;
        // A second StoredSettings over the same store reads the value back.
        QVERIFY(StoredSettings(store).writeVolumeLimit(comboText));
        QCOMPARE(StoredSettings(store).volumeLimit(), stored);
    }

    void valuesRoundTrip_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("spaces") << "/media/my card/disk images";
        QTest::newRow("ini characters") << "/a=b;c#d[e]\\f\"g\"";
        QTest::newRow("commas") << "/x,y, z";
        QTest::newRow("newline") << "/odd\nname";
        QTest::newRow("unicode") << QString::fromUtf8("/média/Диск/画像");
        QTest::newRow("empty") << "";
    }
    // The inner scope ends the first store before a fresh one reads, so the value comes from the
    // file.
    void valuesRoundTrip() {
        QFETCH(QString, value);
        {
            QSettingsStore store;
            QVERIFY(StoredSettings(store).writeDirectory(value));
        }
        QSettingsStore fresh;
        QCOMPARE(StoredSettings(fresh).directory(), value);
    }

    // Written by one run and read by the next: a directory whose name is not UTF-8 comes back
    // as the same bytes, and the file shows it readably.
    void directoryRoundTripsAcrossRuns_data() {
        QTest::addColumn<QByteArray>("directory");
        QTest::addColumn<QByteArray>("line");  // as the file holds it
        // A byte that is not UTF-8 is kept as the text \xff, and the file's own escaping doubles
        // that backslash.
        QTest::newRow("bytes that are not UTF-8")
            << QByteArray(
                   "/mnt/bad\xff\xfe"
                   "bytes")
            << QByteArray("Directory%20List%20Box=/mnt/bad\\\\xff\\\\xfebytes");
        // A real backslash is doubled first and then again by the file, giving four, so the text
        // \xe9 stays distinct from a byte 0xE9, which is stored as two.
        QTest::newRow("a backslash")
            << QByteArray("/a\\xe9") << QByteArray("Directory%20List%20Box=/a\\\\\\\\xe9");
        QTest::newRow("UTF-8") << QByteArray(
                                      "/m\xc3\xa9"
                                      "dia")
                               << QByteArray(
                                      "Directory%20List%20Box=/m\xc3\xa9"
                                      "dia");
    }
    void directoryRoundTripsAcrossRuns() {
        QFETCH(QByteArray, directory);
        QFETCH(QByteArray, line);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kWriteOneSetting, "1");
        // Hexadecimal carries any bytes through the environment as plain ASCII.
        environment.insert(kDirectoryToWrite, QString::fromLatin1(directory.toHex()));
        // The child then writes the same file that file() names.
        environment.insert("XDG_CONFIG_HOME", perTest->path());
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QFile onDisk(file());
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        QVERIFY2(onDisk.readAll().split('\n').contains(line), qPrintable(file()));
        QSettingsStore store;
        // Read in this process and encoded back, the value must be the original bytes.
        QCOMPARE(quillfen::filenames::encode(StoredSettings(store).directory()), directory);
    }

    // The comma does not split the value into a list, and 1000 is taken as it stands.
    void handWrittenValues() {
        writeFile(
            "[Directory%20List%20Box]\nDirectory%20List%20Box=/a,b\n"
            "[CF%20Volume%20Limit]\nCF%20Volume%20Limit=1000\n");
        QSettingsStore store;
        const StoredSettings settings(store);
        QCOMPARE(settings.directory(), "/a,b");
        QCOMPARE(settings.volumeLimit(), "1000");
    }

    void garbageFileReadsAsDefaults() {
        // The explicit length keeps the NUL bytes that a C-string constructor would stop at.
        QByteArray garbage("\x00\x01[[[[=\xff\xfe\n==]]\n[\n", 18);
        garbage.append(QByteArray(4096, '\x7f'));
        writeFile(garbage);
        QSettingsStore store;
        StoredSettings settings(store);
        QCOMPARE(settings.volumeLimit(), "30");
        QCOMPARE(settings.fileType(), "*.tidisk");
        // The next write replaces the file with one that reads whole.
        QVERIFY(settings.writeFileType("*.dsk"));
        QSettingsStore again;
        QCOMPARE(StoredSettings(again).fileType(), "*.dsk");
        QCOMPARE(StoredSettings(again).volumeLimit(), "30");
    }

    // A file larger than four entries can need is taken as one that cannot be read: the
    // defaults, and a write that is refused and says why, leaving the file as it is. Up to
    // 1 MiB it is read.
    void oversizedFileIsNotRead_data() {
        QTest::addColumn<qint64>("size");
        QTest::newRow("one byte more than 1 MiB") << qint64(1024 * 1024 + 1);
        QTest::newRow("25 MB") << qint64(25'000'000);
    }
    void oversizedFileIsNotRead() {
        QFETCH(qint64, size);
        // Builds a file of exactly the given size: the one entry, then comment lines of 1001 bytes
        // until it is long enough, cut one byte short and ended with a newline.
        const auto fileOf = [](qint64 bytes) {
            QByteArray content("[File%20Type%20List%20Box]\nFile%20Type%20List%20Box=*.dsk\n");
            while (content.size() < bytes) {
                content += "; " + QByteArray(998, 'x') + "\n";
            }
            content.truncate(bytes - 1);
            return content + "\n";
        };
        // Exactly 1 MiB (1048576 bytes) is still read, so the limit includes that size.
        writeFile(fileOf(1024 * 1024));
        QSettingsStore atTheLimit;
        QCOMPARE(StoredSettings(atTheLimit).fileType(), "*.dsk");

        const QByteArray content = fileOf(size);
        writeFile(content);
        QSettingsStore store;
        StoredSettings settings(store);
        QCOMPARE(settings.fileType(), "*.tidisk");
        // The write is refused and the store says why.
        QVERIFY(!settings.writeVolumeLimit(u"12"));
        QVERIFY2(store.whyUnsaved().contains("larger than 1 MiB"), qPrintable(store.whyUnsaved()));
        QFile onDisk(file());
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        // The oversized file is left byte for byte as it was.
        QCOMPARE(onDisk.readAll(), content);
    }

    // The value already stored: the file is left as it is, not rewritten; another value
    // replaces it.
    void sameValueLeavesTheFileAlone() {
        // A write that happens gives the file a new inode, so an unchanged inode shows it was not
        // rewritten.
        writeFile("[File%20Type%20List%20Box]\nFile%20Type%20List%20Box=*.dsk\n");
        const auto inode = [this] {
            struct stat info {};
            return ::stat(QFile::encodeName(file()).constData(), &info) == 0 ? info.st_ino
                                                                             : ino_t(0);
        };
        const ino_t before = inode();
        QSettingsStore store;
        QVERIFY(StoredSettings(store).writeFileType("*.dsk"));
        QCOMPARE(inode(), before);
        // A difference only in case counts as another value and is written.
        QVERIFY(StoredSettings(store).writeFileType("*.DSK"));
        QVERIFY(inode() != before);
        QCOMPARE(stored("File Type List Box"), QVariant("*.DSK"));
    }

    void failedWriteIsReported() {
        // A directory where the file belongs defeats even root.
        QVERIFY(QDir().mkpath(file()));
        QSettingsStore store;
        QVERIFY(!StoredSettings(store).writeFileType("*.dsk"));
    }

    void readOnlyFileIsReported() {
        // Root ignores permission bits, so the write would not fail.
        if (::geteuid() == 0) {
            QSKIP("root writes read-only files");
        }
        writeFile("[File%20Type%20List%20Box]\nFile%20Type%20List%20Box=*.dsk\n");
        QVERIFY(QFile::setPermissions(file(), QFile::ReadOwner));
        // The directory is made read-only as well, so neither the file nor the directory holding
        // it can be written.
        QVERIFY(QFile::setPermissions(perTest->path() + "/Quillfen",
                                      QFile::ReadOwner | QFile::ExeOwner));
        QSettingsStore store;
        QVERIFY(!StoredSettings(store).writeFileType("All files"));
        // Write permission comes back so the temporary directory can be removed.
        QFile::setPermissions(perTest->path() + "/Quillfen",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The file on disk is whole and unchanged.
        QFile onDisk(file());
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        QCOMPARE(onDisk.readAll(),
                 QByteArray("[File%20Type%20List%20Box]\nFile%20Type%20List%20Box=*.dsk\n"));
    }
};

// main runs in one of two modes, chosen by the environment.
int main(int argc, char** argv) {
    // The child mode: one write and then exit, its exit code telling whether the write succeeded.
    if (qEnvironmentVariableIsSet(kWriteOneSetting)) {
        QCoreApplication application(argc, argv);
        if (qEnvironmentVariableIsSet(kDirectoryToWrite)) {
            const QString directory =
                quillfen::filenames::decode(QByteArray::fromHex(qgetenv(kDirectoryToWrite)));
            QSettingsStore store;
            return StoredSettings(store).writeDirectory(directory) ? 0 : 1;
        }
        // Written straight through the store, group and key both named Drive List Box.
        return QSettingsStore().write("Drive List Box", "Drive List Box", "/media/x") ? 0 : 1;
    }
    // The normal run: all the slots of SettingsTest.
    QCoreApplication application(argc, argv);
    SettingsTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_settings.moc"
