// volpull.exe and volpush.exe run as the program runs them, on image files in a temporary
// directory that also holds the configuration directory and HOME of every run. Every case
// here runs as any user; those that need root are in tst_volumetools_root.cpp.
#include <sys/resource.h>
#include <sys/wait.h>

#include "volumetoolsfixture.h"

namespace {

// The volume's bytes: the header, then what follows it up to the volume's size.
QByteArray volumeOf(const QByteArray& header, char rest, qint64 size = kVolumeSize) {
    return header + QByteArray(size - header.size(), rest);
}

}  // namespace

class VolumeToolsTest : public QObject, private VolumeToolsFixture {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void helpAndVersion_data();
    void helpAndVersion();
    void commandLineErrors_data();
    void commandLineErrors();
    void contradictoryOptions_data();
    void contradictoryOptions();
    void pullCopiesTheVolume_data();
    void pullCopiesTheVolume();
    void pushThenPull_data();
    void pushThenPull();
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
    void openWhileLeased_data();
    void openWhileLeased();
    void cardProblems_data();
    void cardProblems();
    void readOnlyCard();
    void noConfiguration_data();
    void noConfiguration();
    void badConfiguration_data();
    void badConfiguration();
    void environmentOverridesConfiguration_data();
    void environmentOverridesConfiguration();
    void unfinishedPullLeavesNoTrace_data();
    void unfinishedPullLeavesNoTrace();
    void signalDuringCopy_data();
    void signalDuringCopy();
    void signalBeforeCopy_data();
    void signalBeforeCopy();
    void pushFailsPartWay_data();
    void pushFailsPartWay();
    void progressOnTerminal_data();
    void progressOnTerminal();
    void closedStandardStreams_data();
    void closedStandardStreams();
    void durableOrder_data();
    void durableOrder();
    void stopsWithinAChunk_data();
    void stopsWithinAChunk();
    void outputUnread_data();
    void outputUnread();
    void crashDuringPull();
    void pushIntoDeletedCard();
    void librariesLoaded_data();
    void librariesLoaded();
    void listVolumes_data();
    void listVolumes();
    void listVolumesReadsEachVolumeOnce();
    void signalDuringListing_data();
    void signalDuringListing();
    void listVolumesNeverAsks_data();
    void listVolumesNeverAsks();
    void pushKeepsTheVolume_data();
    void pushKeepsTheVolume();
    void pushRefusedWhenNotKept_data();
    void pushRefusedWhenNotKept();
    void keepNeverTakesAFilesPlace_data();
    void keepNeverTakesAFilesPlace();
    void keptFilesLimits_data();
    void keptFilesLimits();
    void signalDuringKeep_data();
    void signalDuringKeep();
};

void VolumeToolsTest::init() {
    initFixture();
}

void VolumeToolsTest::cleanup() {
    cleanupFixture();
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
        << kPush << QStringList{"in.dsk"} << "expects two arguments: volpush.exe FILE VOLUME";
    QTest::newRow("volpull with three arguments")
        << kPull << QStringList{"1", "in.dsk", "b.dsk"} << "expects two arguments";
    QTest::newRow("unknown option")
        << kPush << QStringList{"--force", "in.dsk", "1"} << "unknown option --force";
    const QString dashHint = "; put -- before a file name that starts with a dash";
    QTest::newRow("unknown one-dash option -x")
        << kPull << QStringList{"-x", "1", "in.dsk"} << "unknown option -x" + dashHint;
    QTest::newRow("unknown one-dash option -v")
        << kPush << QStringList{"in.dsk", "-v", "1"} << "unknown option -v" + dashHint;
    QTest::newRow("volpull with an empty FILE")
        << kPull << QStringList{"1", ""} << "volpull.exe: no file name given\n";
    QTest::newRow("volpush with an empty FILE")
        << kPush << QStringList{"", "1"} << "volpush.exe: no file name given\n";
    // A VOLUME that is no volume of the card is refused with the card's range; "-1" too, not
    // as an unknown option.
    const QString range = "valid volumes on this card are 1 to 5";
    const QStringList volumes = {
        "0", "6", "-1", "5x", "", "+1", " 1", "1 ", "123456789012345678901234567890"};
    for (const QString& volume : volumes) {
        QTest::addRow("volpull, volume '%s'", qPrintable(volume))
            << kPull << QStringList{volume, "out.dsk"} << range;
        QTest::addRow("volpush, volume '%s'", qPrintable(volume))
            << kPush << QStringList{"in.dsk", volume} << range;
    }
}

void VolumeToolsTest::commandLineErrors() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, fragment);

    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(100, 3)));
    const Run result = run(program, args);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QCOMPARE(readAll(path("card.img")), card);
    QCOMPARE(entries(dir_->path()), QStringList({"card.img", "config", "home", "in.dsk"}));
}

void VolumeToolsTest::contradictoryOptions_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");  // on standard error for 2, starts standard output for 0

    // Whichever comes first, neither wins: the run is refused, naming both as given.
    const QStringList actions = {"--list-cards", "--choose-card", "--grant-card", "--forget-card",
                                 "--list-volumes"};
    const auto refused = [](const QString& first, const QString& second) {
        return first + " and " + second + " do not go together; try: ";
    };
    for (const QString& program : {kPull, kPush}) {
        const QString tool = QFileInfo(program).fileName();
        for (const QString& first : actions) {
            for (const QString& second : actions) {
                if (first != second) {
                    QTest::addRow("%s %s %s", qPrintable(tool), qPrintable(first),
                                  qPrintable(second))
                        << program << QStringList{first, second} << 2 << refused(first, second);
                }
            }
        }
    }
    for (const QString& action : actions.mid(0, 4)) {
        QTest::addRow("--no-ask %s", qPrintable(action))
            << kPull << QStringList{"--no-ask", action} << 2 << refused("--no-ask", action);
        QTest::addRow("%s --no-ask", qPrintable(action))
            << kPush << QStringList{action, "--no-ask"} << 2 << refused(action, "--no-ask");
    }
    for (const QString& action : actions) {
        QTest::addRow("--no-keep %s", qPrintable(action))
            << kPush << QStringList{"--no-keep", action} << 2 << refused("--no-keep", action);
        QTest::addRow("%s --no-keep", qPrintable(action))
            << kPush << QStringList{action, "--no-keep"} << 2 << refused(action, "--no-keep");
    }
    QTest::newRow("named by their full names") << kPull << QStringList{"--list-volumes=tsv", "--gr"}
                                               << 2 << refused("--list-volumes", "--grant-card");
    QTest::newRow("with an operand between")
        << kPush << QStringList{"--forget-card", "in.dsk", "--list-c"} << 2
        << refused("--forget-card", "--list-cards");

    // --help and --version answer whatever else is given.
    QTest::newRow("--help after two actions")
        << kPull << QStringList{"--grant-card", "--forget-card", "--help"} << 0
        << "Usage: volpull.exe VOLUME FILE\n";
    QTest::newRow("-h before two actions")
        << kPush << QStringList{"-h", "--choose-card", "--list-cards"} << 0
        << "Usage: volpush.exe FILE VOLUME\n";
    QTest::newRow("--version after --no-keep and an action")
        << kPush << QStringList{"--no-keep", "--list-volumes", "--version"} << 0
        << "volpush.exe (Quillfen) " QUILLFEN_VERSION "\n";
}

// A refused line does nothing at all: no question, no card.conf, no grant, no card read.
void VolumeToolsTest::contradictoryOptions() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);

    const QByteArray card = makeCard();
    const QByteArray config = readAll(configPath());
    QVERIFY(writeAll(path("in.dsk"), randomBytes(100, 3)));
    const Run result = run(program, args);
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 0) {
        QVERIFY2(result.out.startsWith(expected), qPrintable(result.out));
        QCOMPARE(result.err, QString());
    } else {
        QCOMPARE(result.err,
                 QFileInfo(program).fileName() + ": " + expected + program + " --help\n");
        QCOMPARE(result.out, QString());
    }
    QCOMPARE(readAll(configPath()), config);
    QCOMPARE(readAll(path("card.img")), card);
    QCOMPARE(entries(dir_->path()), QStringList({"card.img", "config", "home", "in.dsk"}));
}

void VolumeToolsTest::pullCopiesTheVolume_data() {
    QTest::addColumn<int>("volume");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<int>("umask");
    QTest::addColumn<QByteArray>("name");      // in out/
    QTest::addColumn<QByteArray>("link");      // in out/, a symbolic link to name given as FILE
    QTest::addColumn<QByteArray>("shown");     // FILE as the tool prints it
    QTest::addColumn<bool>("namedTemporary");  // as where O_TMPFILE is missing

    QTest::newRow("first volume, new file") << 1 << false << 022 << QByteArray("GAMES.dsk")
                                            << QByteArray() << QByteArray("GAMES.dsk") << false;
    QTest::newRow("middle volume, new file, private umask")
        << 3 << false << 077 << QByteArray("GAMES.dsk") << QByteArray() << QByteArray("GAMES.dsk")
        << false;
    QTest::newRow("last volume, replacing a file")
        << kVolumes << true << 022 << QByteArray("GAMES.dsk") << QByteArray()
        << QByteArray("GAMES.dsk") << false;
    QTest::newRow("replacing through a symbolic link")
        << 2 << true << 022 << QByteArray("GAMES.dsk") << QByteArray("link.dsk")
        << QByteArray("link.dsk") << false;
    QTest::newRow("name with an escape sequence and a carriage return")
        << 2 << false << 022 << QByteArray("ev\x1b[2Jil\r.dsk") << QByteArray()
        << QByteArray("ev\\x1b[2Jil\\r.dsk") << false;
    // The named temporary is created private: the new file still gets the umask's mode.
    QTest::newRow("new file, named temporary") << 2 << false << 022 << QByteArray("GAMES.dsk")
                                               << QByteArray() << QByteArray("GAMES.dsk") << true;
}

void VolumeToolsTest::pullCopiesTheVolume() {
    QFETCH(int, volume);
    QFETCH(bool, fileExists);
    QFETCH(int, umask);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, link);
    QFETCH(QByteArray, shown);
    QFETCH(bool, namedTemporary);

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

    QProcessEnvironment env = environment();
    if (namedTemporary) {
        env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    }
    const mode_t oldMask = ::umask(mode_t(umask));
    const Run result = run(kPull, {QString::number(volume), given}, env);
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
    QTest::newRow("last volume, one byte") << s << kVolumes << kVolumes << qint64(1);
    // Volumes that take several chunks of the copy, and an odd size that fits no sector.
    const qint64 large = 9 * 1024 * 1024 + 512;
    QTest::newRow("large volume, zeros start in a later chunk")
        << large << 3 << 2 << qint64(5 * 1024 * 1024 + 1);
    QTest::newRow("large last volume, full") << large << 3 << 3 << large;
    QTest::newRow("odd volume size") << qint64(4097) << 4 << 3 << qint64(4000);
    // Counts of one, in the singular: "1 volume", "1 byte", "1 zero byte".
    QTest::newRow("a card of one volume, a file of one byte")
        << qint64(4097) << 1 << 1 << qint64(1);
    QTest::newRow("a card of one volume, a file one byte short of it")
        << qint64(4097) << 1 << 1 << qint64(4096);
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
    const QRegularExpression pluralOfOne(R"(\b1 (volumes|bytes|zero bytes)\b)");
    QVERIFY2(!pushed.out.contains(pluralOfOne), qPrintable(pushed.out));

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
    QVERIFY2(!pulled.out.contains(pluralOfOne), qPrintable(pulled.out));
    QVERIFY(readAll(path("back.dsk")) == expectedVolume);
}

void VolumeToolsTest::pushRefusesFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("cardSet");  // false: no card is configured at all
    QTest::addColumn<QString>("fragment");

    QTest::newRow("missing") << "missing" << true << "in.dsk does not exist";
    QTest::newRow("directory") << "directory" << true << "in.dsk is a directory";
    QTest::newRow("FIFO") << "fifo" << true << "in.dsk is not a regular file";
    QTest::newRow("one byte larger than a volume")
        << "too large" << true << "in.dsk holds 409601 bytes, more than one volume of 409600 bytes";
    const QString empty =
        "in.dsk is empty (its size is 0 bytes); there is nothing to copy into "
        "the volume";
    QTest::newRow("empty") << "empty" << true << empty;
    // Refused before the card is looked for: no question, no udisks2, no password.
    QTest::newRow("empty, and no card configured") << "empty" << false << empty;
    QTest::newRow("missing, and no card configured")
        << "missing" << false << "in.dsk does not exist";
    QTest::newRow("a file under /proc, which reports 0 bytes")
        << "proc" << true
        << "/proc/self/status is empty (its size is 0 bytes); there is nothing to copy";
    // Its size is a page, its content a line.
    QTest::newRow("a file under /sys, which holds fewer bytes than its size says")
        << "sys" << true
        << "/sys/devices/system/cpu/online holds fewer bytes than its size of 4096 bytes says, "
           "as files under /sys and /proc do; nothing was written";
}

void VolumeToolsTest::pushRefusesFile() {
    QFETCH(QString, kind);
    QFETCH(bool, cardSet);
    QFETCH(QString, fragment);

    const QByteArray card = makeCard();
    if (!cardSet) {
        QVERIFY(QFile::remove(configPath()));
    }
    QString file = path("in.dsk");
    if (kind == "directory") {
        QVERIFY(QDir().mkdir(file));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (kind == "too large") {
        QVERIFY(writeAll(file, randomBytes(kVolumeSize + 1, 5)));
    } else if (kind == "empty") {
        QVERIFY(writeAll(file, {}));
    } else if (kind == "proc") {
        file = "/proc/self/status";
    } else if (kind == "sys") {
        file = "/sys/devices/system/cpu/online";
    }
    const bool outside = kind == "proc" || kind == "sys";
    const Run result = run(kPush, {outside ? file : "in.dsk", "2"});
    QCOMPARE(result.exitCode, 4);
    QVERIFY2(result.err.contains(fragment), qPrintable(result.err));
    QVERIFY2(!result.err.contains("card"), qPrintable(result.err));
    QCOMPARE(result.out, QString());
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
    QTest::newRow("a regular file, named with a slash at its end")
        << "exact/"
        << "exact/: exact is not a directory; give the name of a disk file, without a slash at "
           "its end";
}

void VolumeToolsTest::pullRefusesTarget() {
    QFETCH(QString, target);
    QFETCH(QString, fragment);

    makeCard();
    QCOMPARE(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0);
    QVERIFY(writeAll(path("exact"), "a disk file"));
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
    cardAsFileColumns();
    for (const QString& program : {kPull, kPush}) {
        const QString tool = QFileInfo(program).fileName();
        QTest::addRow("%s: the image itself", qPrintable(tool))
            << program << false << "itself" << 4;
        QTest::addRow("%s: a symbolic link to the image", qPrintable(tool))
            << program << false << "symbolic link" << 4;
        QTest::addRow("%s: the image, with the card set through a link", qPrintable(tool))
            << program << false << "card set through a link" << 4;
    }
    // A hard link is another name of the image: a pull replaces that name, the card keeps
    // its own. As the source of a push it is the card's content all the same.
    QTest::newRow("volpull.exe: a hard link to the image") << kPull << false << "hard link" << 0;
    QTest::newRow("volpush.exe: a hard link to the image") << kPush << false << "hard link" << 4;
}

void VolumeToolsTest::cardAsFile() {
    cardAsFileCase();
}

void VolumeToolsTest::waitsForOtherCopy_data() {
    waitsForOtherCopyColumns();
    QTest::newRow("volpull waits for a push") << kPull << false << LOCK_EX << true << 0;
    QTest::newRow("volpush waits for a pull") << kPush << false << LOCK_SH << true << 0;
    QTest::newRow("volpull runs beside a pull") << kPull << false << LOCK_SH << false << 0;
    QTest::newRow("volpush stopped while waiting") << kPush << false << LOCK_EX << true << SIGTERM;
    QTest::newRow("volpull stopped while waiting") << kPull << false << LOCK_EX << true << SIGINT;
}

void VolumeToolsTest::waitsForOtherCopy() {
    waitsForOtherCopyCase();
}

void VolumeToolsTest::concurrentCopies_data() {
    concurrentCopiesColumns();
    QTest::newRow("image file") << QStringList{"image", "image", "image", "image"};
}

void VolumeToolsTest::concurrentCopies() {
    concurrentCopiesCase();
}

// Another copy holds a write lease on the image, as a push does: an open that must not wait
// (a FIFO would hang it) is refused while the lease breaks, and the tool opens the image once
// the holder has let go after its write in flight, instead of failing.
void VolumeToolsTest::openWhileLeased_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("volpull.exe 2 FILE") << kPull << QStringList{"2", "out.dsk"};
    QTest::newRow("volpush.exe FILE 2") << kPush << QStringList{"--no-keep", "in.dsk", "2"};
    QTest::newRow("volpull.exe --list-volumes") << kPull << QStringList{"--list-volumes"};
}

void VolumeToolsTest::openWhileLeased() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 74)));
    const QByteArray image = QFile::encodeName(path("card.img"));
    int held[2];
    QVERIFY(::pipe(held) == 0);
    const pid_t holder = ::fork();
    QVERIFY(holder >= 0);
    if (holder == 0) {
        sigset_t breaking;
        sigemptyset(&breaking);
        sigaddset(&breaking, SIGIO);
        ::sigprocmask(SIG_BLOCK, &breaking, nullptr);
        const int fd = ::open(image.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 || ::write(held[1], "h", 1) != 1) {
            ::_exit(1);
        }
        const timespec patience{10, 0};
        if (::sigtimedwait(&breaking, nullptr, &patience) != SIGIO) {
            ::_exit(2);  // the tool never opened the image
        }
        ::usleep(100 * 1000);  // the write in flight
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::_exit(0);
    }
    ::close(held[1]);
    char byte = 0;
    const bool leased = ::read(held[0], &byte, 1) == 1;
    ::close(held[0]);
    const Run result = leased ? run(program, args) : Run{};
    int status = 0;
    ::waitpid(holder, &status, 0);
    QVERIFY2(leased, "the lease could not be taken");
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the lease was never broken");
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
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
    // The card is set right: no advice to set it.
    QVERIFY2(!pushed.err.contains("Set the card"), qPrintable(pushed.err));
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
    QTest::newRow("NUL in the card line")
        << QByteArray("card = @CARD@" + QByteArray(1, '\0') + "x\n") << "-"
        << ":1: the line holds a NUL byte: 'card = ";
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

void VolumeToolsTest::unfinishedPullLeavesNoTrace_data() {
    QTest::addColumn<int>("signalNumber");  // 0: the writes fail instead, as on a full disk
    QTest::addColumn<bool>("tmpfile");
    QTest::addColumn<bool>("fileExists");

    QTest::newRow("writes fail, O_TMPFILE, replacing") << 0 << true << true;
    QTest::newRow("writes fail, O_TMPFILE, new file") << 0 << true << false;
    QTest::newRow("writes fail, named temporary, replacing") << 0 << false << true;
    QTest::newRow("writes fail, named temporary, new file") << 0 << false << false;
    QTest::newRow("SIGINT, O_TMPFILE, replacing") << SIGINT << true << true;
    QTest::newRow("SIGTERM, O_TMPFILE, new file") << SIGTERM << true << false;
    QTest::newRow("SIGKILL, O_TMPFILE, replacing") << SIGKILL << true << true;
    QTest::newRow("SIGINT, named temporary, replacing") << SIGINT << false << true;
    QTest::newRow("SIGTERM, named temporary, new file") << SIGTERM << false << false;
    QTest::newRow("SIGHUP, named temporary, replacing") << SIGHUP << false << true;
    QTest::newRow("SIGQUIT, named temporary, replacing") << SIGQUIT << false << true;
    QTest::newRow("SIGQUIT, O_TMPFILE, new file") << SIGQUIT << true << false;
    QTest::newRow("SIGUSR1, named temporary, new file") << SIGUSR1 << false << false;
}

// A pull that does not finish, because its writes fail or a signal comes from outside while
// it copies, leaves FILE as it was (or absent) and no temporary file.
void VolumeToolsTest::unfinishedPullLeavesNoTrace() {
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
    if (signalNumber == 0) {
        // A file size limit (ulimit -f) fails the writes midway, as a full disk would.
        // SIGXFSZ as it comes by default, which would end the tool on the spot unless it
        // ignores it.
        process.setChildProcessModifier([] {
            const rlimit limit{100000, 100000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_DFL);
        });
    }
    // As a terminal starts it: a script's background job would pass SIGINT and SIGQUIT
    // ignored.
    process.start("env", {"--default-signal", kPull, "1", file});
    QVERIFY(process.waitForStarted());
    if (signalNumber != 0) {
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
    }
    QVERIFY(process.waitForFinished(120000));

    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    if (signalNumber == 0) {
        QCOMPARE(process.exitCode(), 4);
        QVERIFY2(err.contains("cannot write " + file + ": File too large"), qPrintable(err));
    } else if (signalNumber == SIGKILL) {
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    } else {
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
    QTest::addColumn<bool>("tmpfile");  // for a pull: O_TMPFILE, or a named temporary
    QTest::addColumn<bool>("stops");    // or the copy runs on to its end

    QTest::newRow("volpush, SIGHUP ignored as by nohup")
        << kPush << SIGHUP << true << true << false;
    QTest::newRow("volpush, SIGINT ignored") << kPush << SIGINT << true << true << false;
    QTest::newRow("volpush, SIGQUIT ignored") << kPush << SIGQUIT << true << true << false;
    QTest::newRow("volpull, SIGINT ignored as by a script")
        << kPull << SIGINT << true << true << false;
    QTest::newRow("volpull, SIGTERM ignored") << kPull << SIGTERM << true << false << false;
    QTest::newRow("volpush, SIGINT") << kPush << SIGINT << false << true << true;
    QTest::newRow("volpush, SIGTERM") << kPush << SIGTERM << false << true << true;
    QTest::newRow("volpush, SIGHUP") << kPush << SIGHUP << false << true << true;
    QTest::newRow("volpush, SIGQUIT (Ctrl-\\)") << kPush << SIGQUIT << false << true << true;
    QTest::newRow("volpush, SIGUSR1") << kPush << SIGUSR1 << false << true << true;
    QTest::newRow("volpush, SIGALRM") << kPush << SIGALRM << false << true << true;
    QTest::newRow("volpush, a real-time signal") << kPush << SIGRTMIN + 2 << false << true << true;
    QTest::newRow("volpush, SIGSEGV sent by a person") << kPush << SIGSEGV << false << true << true;
    // Ignored by the tool: a write that they stand for fails as a write error instead.
    QTest::newRow("volpush, SIGPIPE") << kPush << SIGPIPE << false << true << false;
    QTest::newRow("volpush, SIGXFSZ") << kPush << SIGXFSZ << false << true << false;
    QTest::newRow("volpull, SIGQUIT, O_TMPFILE") << kPull << SIGQUIT << false << true << true;
    QTest::newRow("volpull, SIGQUIT, named temporary")
        << kPull << SIGQUIT << false << false << true;
    QTest::newRow("volpull, SIGUSR2, named temporary")
        << kPull << SIGUSR2 << false << false << true;
    QTest::newRow("volpull, SIGABRT, named temporary")
        << kPull << SIGABRT << false << false << true;
    QTest::newRow("volpull, SIGPIPE, named temporary")
        << kPull << SIGPIPE << false << false << false;
    QTest::newRow("volpull, SIGXFSZ, named temporary")
        << kPull << SIGXFSZ << false << false << false;
}

// The signal comes once the first chunk of the card is read or written; the tool starts as
// from a terminal, with every signal at its default (env --default-signal), unless a row
// ignores one.
void VolumeToolsTest::signalDuringCopy() {
    QFETCH(QString, program);
    QFETCH(int, signalNumber);
    QFETCH(bool, ignored);
    QFETCH(bool, tmpfile);
    QFETCH(bool, stops);

    // Two chunks to a volume: the signal comes once the first one is copied.
    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;
    constexpr qint64 kFirstChunk = 4 * 1024 * 1024;
    const QByteArray card = makeCard(kSize, 3);
    const QByteArray data = randomBytes(kSize, 71);
    QVERIFY(writeAll(path("in.dsk"), data));
    QVERIFY(QDir().mkpath(path("out")));
    QProcessEnvironment env = withBrokenIo(environment(), path("card.img"),
                                           {"BREAKIO_SIGNAL=" + QString::number(signalNumber)});
    if (!tmpfile) {
        env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    }
    QStringList command{"--default-signal"};
    if (ignored) {
        command << "--ignore-signal=" + QString::number(signalNumber);
    }
    // The first read of the card is the copy's own: the push keeps nothing here (the keep
    // under a signal is signalDuringKeep).
    command << program
            << (program == kPull ? QStringList{"2", "out/out.dsk"}
                                 : QStringList{"--no-keep", "in.dsk", "2"});
    const Run result = run("env", command, env);

    const QByteArray after = readAll(path("card.img"));
    QVERIFY(after.left(kSize) == card.left(kSize));
    QVERIFY(after.mid(2 * kSize) == card.mid(2 * kSize));
    if (!stops) {
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        if (program == kPull) {
            QVERIFY(readAll(path("out/out.dsk")) == card.mid(kSize, kSize));
            QCOMPARE(entries(path("out")), QStringList{"out.dsk"});
        } else {
            QVERIFY(after.mid(kSize, kSize) == data);
            QVERIFY2(result.out.endsWith("Copied in.dsk to volume 2 and verified it: 4198400 "
                                         "bytes.\n"),
                     qPrintable(result.out));
        }
        return;
    }
    QCOMPARE(result.exitCode, 128 + signalNumber);
    if (program == kPull) {
        QVERIFY2(result.err.endsWith("volpull.exe: interrupted: out/out.dsk was not created\n"),
                 qPrintable(result.err));
        QCOMPARE(entries(path("out")), QStringList());  // no temporary file either
        QVERIFY(after.mid(kSize, kSize) == card.mid(kSize, kSize));
        return;
    }
    QVERIFY2(result.err.endsWith("volpush.exe: interrupted: volume 2 is now partly written, up to "
                                 "byte 4194304 of 4198400; write it again\n"),
             qPrintable(result.err));
    QVERIFY(after.mid(kSize, kFirstChunk) == data.left(kFirstChunk));
    QVERIFY(after.mid(kSize + kFirstChunk, kSize - kFirstChunk) ==
            card.mid(kSize + kFirstChunk, kSize - kFirstChunk));
}

void VolumeToolsTest::signalBeforeCopy_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("stops");  // or the copy runs on to its end
    // Started with its standard input closed, stopped as it opens /dev/null for it, in the
    // check of the standard streams that comes before anything else in main.
    QTest::addColumn<bool>("inStreamsCheck");

    QTest::newRow("volpush, SIGINT") << kPush << SIGINT << true << false;
    QTest::newRow("volpush, SIGTERM") << kPush << SIGTERM << true << false;
    QTest::newRow("volpush, SIGHUP") << kPush << SIGHUP << true << false;
    QTest::newRow("volpull, SIGQUIT (Ctrl-\\)") << kPull << SIGQUIT << true << false;
    QTest::newRow("volpull, SIGALRM") << kPull << SIGALRM << true << false;
    // Ignored from the start, as later: a write that they stand for fails as a write error.
    QTest::newRow("volpush, SIGXFSZ") << kPush << SIGXFSZ << false << false;
    QTest::newRow("volpull, SIGPIPE") << kPull << SIGPIPE << false << false;
    QTest::newRow("volpull, SIGTERM in the check of the standard streams")
        << kPull << SIGTERM << true << true;
}

// A signal in the first moments of a run, before anything is copied: the tool, started as from
// a terminal with every signal at its default (env --default-signal), stops itself as it
// first opens card.conf, early in main (or /dev/null, earlier still), where the test finds it
// after its execve and sends the signal.
void VolumeToolsTest::signalBeforeCopy() {
    QFETCH(QString, program);
    QFETCH(int, signalNumber);
    QFETCH(bool, stops);
    QFETCH(bool, inStreamsCheck);

    const QByteArray card = makeCard();
    const QByteArray data = randomBytes(kVolumeSize, 75);
    QVERIFY(writeAll(path("in.dsk"), data));
    QProcess process;
    process.setProcessEnvironment(
        withBrokenIo(environment(), path("card.img"),
                     {inStreamsCheck ? "BREAKIO_STOP_AT=null" : "BREAKIO_STOP_AT=card.conf"}));
    process.setWorkingDirectory(dir_->path());
    const QStringList command =
        QStringList{"env", "--default-signal", program} +
        (program == kPull ? QStringList{"2", "out.dsk"} : QStringList{"in.dsk", "2"});
    if (inStreamsCheck) {
        process.start("sh", QStringList{"-c", "exec \"$@\" <&-", "sh"} + command);
    } else {
        process.start(command.first(), command.mid(1));
    }
    QVERIFY(process.waitForStarted());
    const pid_t pid = pid_t(process.processId());
    const QString stat = QString("/proc/%1/stat").arg(pid);
    QElapsedTimer timer;
    timer.start();
    while (readAll(stat).split(' ').value(2) != "T") {
        QVERIFY2(process.state() == QProcess::Running, process.readAllStandardError().constData());
        QVERIFY2(timer.elapsed() < 30000, "the tool never reached the point where it stops");
        QThread::msleep(2);
    }
    QCOMPARE(QFileInfo(QString("/proc/%1/exe").arg(pid)).canonicalFilePath(),
             QFileInfo(program).canonicalFilePath());
    QCOMPARE(::kill(pid, signalNumber), 0);
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QVERIFY(process.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QByteArray after = readAll(path("card.img"));
    if (!stops) {
        QCOMPARE(err, QString());
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(program == kPull ? readAll(path("out.dsk")) == card.mid(kVolumeSize, kVolumeSize)
                                 : after.mid(kVolumeSize, kVolumeSize) == data);
        return;
    }
    QCOMPARE(process.exitCode(), 128 + signalNumber);
    QCOMPARE(err, QFileInfo(program).fileName() +
                      ": interrupted before the copy began; nothing was copied\n");
    QCOMPARE(out, QString());
    QCOMPARE(after, card);
    QCOMPARE(entries(dir_->path()), QStringList({"card.img", "config", "home", "in.dsk"}));
}

void VolumeToolsTest::pushFailsPartWay_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");  // @CARD@: the card's path
    QTest::addColumn<qint64>("reached");   // bytes of the volume written; -1: all

    QTest::newRow("FILE becomes shorter")
        << "shrink" << 4
        << "in.dsk became shorter while it was copied; volume 2 is now partly written, up to "
           "byte 4194304 of 4198400; write it again"
        << qint64(4 * 1024 * 1024);
    QTest::newRow("the file size limit (ulimit -f) ends the card image")
        << "file size limit" << 4
        << "cannot write the card @CARD@ at byte 4199400: File too large; volume 2 is now partly "
           "written, up to byte 1000 of 4198400; write it again"
        << qint64(1000);
    QTest::newRow("flushing the card fails")
        << "flush" << 4
        << "cannot flush the card @CARD@: Input/output error; volume 2 was written to its end "
           "but may be only partly on the card; write it again"
        << qint64(-1);
    // Not the card's fault: the message must not send anyone to look at the reader.
    const QString changed =
        "in.dsk changed while it was copied: volume 2 holds what was read of "
        "it, which may mix its old and new content; write it again once "
        "in.dsk no longer changes";
    QTest::newRow("FILE changes where it was copied already")
        << "change copied" << 4 << changed << qint64(-1);
    QTest::newRow("FILE changes where it is copied later")
        << "change ahead" << 4 << changed << qint64(-1);
    // Read whole through its descriptor, the old file is in the volume, whatever its name
    // names now.
    QTest::newRow("FILE replaced by a rename, as an editor saves it")
        << "replaced" << 4
        << "in.dsk was replaced during the copy: volume 2 holds the whole of in.dsk as it was "
           "when the copy began, not a mix of old and new content, but in.dsk now names another "
           "file; write it again to copy that one"
        << qint64(4 * 1024 * 1024 + 4096);
    QTest::newRow("FILE deleted during the copy")
        << "deleted" << 4
        << "in.dsk was deleted during the copy: volume 2 holds the whole of in.dsk as it was "
           "when the copy began, not a mix of old and new content, but no name reaches that file "
           "any more"
        << qint64(4 * 1024 * 1024 + 4096);
    // The image is cut inside volume 2 (to 1000 bytes of it); the push must not make it grow
    // back by writing past its new end.
    QTest::newRow("the card image becomes shorter while the volume is written")
        << "card shrinks" << 4
        << "the card @CARD@ became shorter during the copy: it now ends at byte 4199400, before "
           "the end of volume 2 at byte 8396800; volume 2 was written up to byte 4194304 of "
           "4198400, but the card holds it only up to byte 1000 now; write it again"
        << qint64(-1);
    QTest::newRow("the card image becomes shorter while the volume is read back")
        << "card shrinks, read back" << 4
        << "the card @CARD@ became shorter during the copy: it now ends at byte 4199400, before "
           "the end of volume 2 at byte 8396800; volume 2 was written to its end, but the card "
           "no longer holds all of it; write it again"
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

    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;  // two chunks
    const QByteArray card = makeCard(kSize, 2);
    const QByteArray data = randomBytes(kSize, 81);
    QVERIFY(writeAll(path("in.dsk"), data));
    QStringList breakage;
    if (failure == "shrink") {
        breakage << "BREAKIO_TRUNCATE=" + path("in.dsk") + ":4195000";
    } else if (failure == "flush") {
        breakage << "BREAKIO_FSYNC_EIO=1";
    } else if (failure == "read-back") {
        breakage << "BREAKIO_FLIP_AT=" + QString::number(kSize + 1234);
    } else if (failure == "change copied") {
        breakage << "BREAKIO_MODIFY=" + path("in.dsk") + ":100";
    } else if (failure == "change ahead") {
        breakage << "BREAKIO_MODIFY=" + path("in.dsk") + ":4194404";
    } else if (failure == "replaced") {
        QVERIFY(writeAll(path("in.new"), randomBytes(kSize, 82)));
        breakage << "BREAKIO_RENAME=" + path("in.new") + ":" + path("in.dsk");
    } else if (failure == "deleted") {
        breakage << "BREAKIO_UNLINK=" + path("in.dsk");
    } else if (failure.startsWith("card shrinks")) {
        breakage << "BREAKIO_TRUNCATE=" + path("card.img") + ":" + QString::number(kSize + 1000);
        if (failure.endsWith("read back")) {
            breakage << "BREAKIO_AFTER_FLUSH=1";
        }
    }
    // With SIGXFSZ as it comes by default, which would end the tool on the spot unless it
    // ignores it.
    const auto limitFileSize = [limitBytes = kSize + 1000, failure] {
        if (failure == "file size limit") {
            const rlimit limit{rlim_t(limitBytes), rlim_t(limitBytes)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_DFL);
        }
    };
    // The breakage starts at the first read or write of the card: the write's, without a keep.
    const Run result = run(kPush, {"--no-keep", "in.dsk", "2"},
                           withBrokenIo(environment(), path("card.img"), breakage), limitFileSize);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.err, "volpush.exe: " + message.replace("@CARD@", path("card.img")) + "\n");
    const QByteArray after = readAll(path("card.img"));
    QCOMPARE(after.left(kSize), card.left(kSize));
    if (failure.startsWith("card shrinks")) {
        QCOMPARE(after.size(), kSize + 1000);  // never grown back
        QVERIFY(after.mid(kSize) == data.left(1000));
    }
    if (reached >= 0) {
        QVERIFY(after.mid(kSize, reached) == data.left(reached));
        QVERIFY(after.mid(kSize + reached, kSize - reached) ==
                card.mid(kSize + reached, kSize - reached));
    }
}

void VolumeToolsTest::progressOnTerminal_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("phase");
    QTest::addColumn<int>("columns");  // of the terminal

    QTest::newRow("volpull") << kPull << "Copying" << 100;
    QTest::newRow("volpush") << kPush << "Verifying" << 100;
    QTest::newRow("volpull, a narrow terminal") << kPull << "Copying" << 30;
    QTest::newRow("volpush, a narrow terminal") << kPush << "Verifying" << 24;
}

void VolumeToolsTest::progressOnTerminal() {
    QFETCH(QString, program);
    QFETCH(QString, phase);
    QFETCH(int, columns);

    const QString script = QStandardPaths::findExecutable("script");
    if (script.isEmpty()) {
        QSKIP("no 'script' program to give the tool a terminal");
    }
    const QByteArray card = makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 4)));
    const QStringList args =
        program == kPull ? QStringList{"2", "out.dsk"} : QStringList{"--no-keep", "in.dsk", "2"};
    QString command = "stty cols " + QString::number(columns) + "; " + shellQuote(program);
    for (const QString& arg : args) {
        command += ' ' + shellQuote(arg);
    }
    const Run result = run(script, {"-q", "-e", "-c", command, "/dev/null"});
    QCOMPARE(result.exitCode, 0);
    QString out = result.out;
    out.replace("\r\n", "\n");  // the terminal's own line ends
    QVERIFY2(out.contains('\r' + phase) && out.contains("100%"), qPrintable(out));
    // Each drawing of the line: cut short of the terminal's last column, so that it never
    // wraps; where it fits, the bytes done of the total, the rate, the time taken and left.
    const QStringList drawn =
        out.split(QRegularExpression("[\r\n]")).filter(QRegularExpression("^(Copying|Verifying) "));
    QVERIFY2(!drawn.isEmpty(), qPrintable(out));
    for (const QString& line : drawn) {
        QVERIFY2(line.size() < columns, qPrintable(line));
    }
    const QString last = drawn.filter(phase).last();
    if (columns == 100) {
        QVERIFY2(QRegularExpression(R"(^\w+ +100%  409\.6 kB of 409\.6 kB  \d+\.\d MB/s  )"
                                    R"(0:0\d taken, 0:00 left$)")
                     .match(last)
                     .hasMatch(),
                 qPrintable(last));
    } else {
        QCOMPARE(last.size(), columns - 1);
    }
    // What the terminal shows last: the result, over a cleared progress line.
    const QString lastLine = out.trimmed().section('\n', -1).section('\r', -1);
    QVERIFY2(lastLine.startsWith("Copied "), qPrintable(out));
    QVERIFY(!lastLine.contains('%'));
}

void VolumeToolsTest::closedStandardStreams_data() {
    closedStandardStreamsColumns();
    const QList<int> in{STDIN_FILENO};
    const QList<int> out{STDOUT_FILENO};
    const QList<int> err{STDERR_FILENO};
    const QList<int> all{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    QTest::newRow("volpush, standard output closed") << kPush << false << out << "good" << 0;
    QTest::newRow("volpush, standard error closed, FILE refused")
        << kPush << false << err << "too large" << 4;
    QTest::newRow("volpush, standard error closed") << kPush << false << err << "good" << 0;
    QTest::newRow("volpush, standard input closed") << kPush << false << in << "good" << 0;
    QTest::newRow("volpush, all three closed") << kPush << false << all << "good" << 0;
    QTest::newRow("volpush, all three closed, FILE refused")
        << kPush << false << all << "too large" << 4;
    QTest::newRow("volpull, standard output closed") << kPull << false << out << "good" << 0;
    QTest::newRow("volpull, standard error closed, FILE refused")
        << kPull << false << err << "directory" << 4;
}

void VolumeToolsTest::closedStandardStreams() {
    closedStandardStreamsCase();
}

void VolumeToolsTest::durableOrder_data() {
    durableOrderColumns();
    const QStringList pullStart{"read card", "write (unnamed)", "fsync (unnamed)"};
    const QStringList named{"read card", "write .out.dsk.*.part", "fsync .out.dsk.*.part",
                            "rename .out.dsk.*.part -> out.dsk", "fsync dir out"};
    QTest::newRow("pull, O_TMPFILE, new file")
        << "pull" << false << true << false << kVolumeSize
        << pullStart + QStringList{"link (unnamed) -> out.dsk", "fsync dir out"};
    // linkat() cannot replace a name: the file is linked under a hidden one, then renamed.
    QTest::newRow("pull, O_TMPFILE, replacing a file")
        << "pull" << false << true << true << kVolumeSize
        << pullStart + QStringList{"link (unnamed) -> .out.dsk.*.part",
                                   "rename .out.dsk.*.part -> out.dsk", "fsync dir out"};
    QTest::newRow("pull, named temporary, new file")
        << "pull" << false << false << false << kVolumeSize << named;
    QTest::newRow("pull, named temporary, replacing a file")
        << "pull" << false << false << true << kVolumeSize << named;
    // The read-back must come from the card: the cache that the writes filled is dropped
    // once they are on the card.
    // The volume it replaces is kept, complete and on disk, before the first byte of the card is
    // written.
    const QStringList pushed{"write card", "fsync card", "fadvise card dontneed 409600+409600",
                             "read card"};
    // The keep's directories are made: each one's name is flushed in the directory above it.
    const QStringList madeDirectories{"fsync dir home", "fsync dir .local", "fsync dir state",
                                      "fsync dir Quillfen"};
    QTest::newRow("push, image") << "push" << false << false << false << kVolumeSize
                                 << QStringList{"read card"} + madeDirectories +
                                        QStringList{"write .volume-2-*.dsk.*.part",
                                                    "fsync .volume-2-*.dsk.*.part",
                                                    "link .volume-2-*.dsk.*.part -> volume-2-*.dsk",
                                                    "fsync dir replaced"} +
                                        pushed;
    QTest::newRow("push, image, the old volume kept through O_TMPFILE")
        << "push" << false << true << false << kVolumeSize
        << QStringList{"read card"} + madeDirectories +
               QStringList{"write (unnamed)", "fsync (unnamed)", "link (unnamed) -> volume-2-*.dsk",
                           "fsync dir replaced"} +
               pushed;
}

void VolumeToolsTest::durableOrder() {
    durableOrderCase();
}

void VolumeToolsTest::stopsWithinAChunk_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("tmpfile");

    QTest::newRow("volpull, Ctrl-C, O_TMPFILE") << kPull << SIGINT << true;
    QTest::newRow("volpull, Ctrl-C, named temporary") << kPull << SIGINT << false;
    QTest::newRow("volpull, SIGTERM, named temporary") << kPull << SIGTERM << false;
    QTest::newRow("volpush, Ctrl-C") << kPush << SIGINT << true;
}

// A volume of sixteen chunks, and the signal while the first one is copied: the copy ends
// with at most one more chunk of the card read or written after it, however large the
// volume. The tool starts as from a terminal, with every signal at its default.
void VolumeToolsTest::stopsWithinAChunk() {
    QFETCH(QString, program);
    QFETCH(int, signalNumber);
    QFETCH(bool, tmpfile);

    constexpr qint64 kChunk = 4 * 1024 * 1024;
    constexpr qint64 kSize = 16 * kChunk;
    QVERIFY(QDir().mkpath(path("out")));
    if (tmpfile && program == kPull && !tmpfileSupported(path("out"))) {
        QSKIP("the temporary directory's file system has no O_TMPFILE");
    }
    QFile card(path("card.img"));
    QVERIFY(card.open(QIODevice::WriteOnly) && card.resize(2 * kSize));  // sparse
    card.close();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(1000, 74)));
    QProcessEnvironment env = withBrokenIo(
        environment(), path("card.img"),
        {"BREAKIO_SIGNAL=" + QString::number(signalNumber), "BREAKIO_TRACE=" + path("trace")});
    env.insert("QUILLFEN_CARD", path("card.img"));
    env.insert("QUILLFEN_VOLUME_SIZE", QString::number(kSize));
    if (!tmpfile) {
        env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    }
    const QStringList args =
        program == kPull ? QStringList{"2", "out/out.dsk"} : QStringList{"in.dsk", "2"};
    const Run result = run("env", QStringList{"--default-signal", program} + args, env);
    QCOMPARE(result.exitCode, 128 + signalNumber);
    QVERIFY2(result.err.contains("interrupted: "), qPrintable(result.err));

    const QStringList trace =
        QString::fromUtf8(readAll(path("trace"))).split('\n', Qt::SkipEmptyParts);
    const qsizetype signalAt = trace.indexOf("signal " + QString::number(signalNumber));
    QVERIFY2(signalAt >= 0, qPrintable(trace.join('\n')));
    const QString chunkCall = program == kPull ? "read card" : "write card";
    const qsizetype chunksAfter = trace.mid(signalAt + 1).filter(chunkCall).size();
    QVERIFY2(chunksAfter <= 1,
             qPrintable(QString("%1 more chunks after the signal").arg(chunksAfter)));
    QCOMPARE(entries(path("out")), QStringList());
}

void VolumeToolsTest::outputUnread_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("output");   // "unread pipe", or "/dev/full"
    QTest::addColumn<QString>("message");  // on standard error, after the tool's name; @KEPT@
                                           // is the file that keeps the replaced volume

    const QString lost = "cannot write to standard output: Broken pipe";
    // The tool is not on the PATH here, so the command names it by its path.
    const QString kept =
        " The volume it replaced is kept in @KEPT@; to put it back: " + kPush + " @KEPT@ 2";
    QTest::newRow("volpush.exe FILE 2")
        << kPush << QStringList{"in.dsk", "2"} << "unread pipe"
        << lost + ". The copy itself stands: in.dsk was copied to volume 2 and verified." + kept;
    QTest::newRow("volpush.exe FILE 2 >/dev/full")
        << kPush << QStringList{"in.dsk", "2"} << "/dev/full"
        << "cannot write to standard output: No space left on device. The copy itself stands: "
           "in.dsk was copied to volume 2 and verified." +
               kept;
    QTest::newRow("volpush.exe --no-keep FILE 2")
        << kPush << QStringList{"--no-keep", "in.dsk", "2"} << "unread pipe"
        << lost + ". The copy itself stands: in.dsk was copied to volume 2 and verified.";
    QTest::newRow("volpull.exe 2 FILE") << kPull << QStringList{"2", "out.dsk"} << "unread pipe"
                                        << lost +
                                               ". The copy itself stands: volume 2 was copied "
                                               "to out.dsk.";
    QTest::newRow("volpull.exe --help") << kPull << QStringList{"--help"} << "unread pipe" << lost;
    QTest::newRow("volpush.exe --version")
        << kPush << QStringList{"--version"} << "unread pipe" << lost;
}

// Standard output a pipe whose reader is gone, as in "volpush.exe f 2 | head -0", with SIGPIPE
// at its default as a shell leaves it: the first line fails with EPIPE. A copy must go on to
// its end, not die of SIGPIPE part-way, and then say that its output was lost but the copy
// stands, and where the volume it replaced is kept; a command whose output was all it did
// fails, with a word.
void VolumeToolsTest::outputUnread() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    QFETCH(QString, message);

    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;
    const QByteArray card = makeCard(kSize, 3);
    const QByteArray data = randomBytes(kSize, 72);
    QVERIFY(writeAll(path("in.dsk"), data));
    const auto unreadOutput = [] {
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) != STDOUT_FILENO) {
            ::_exit(125);
        }
        ::close(ends[0]);
        ::close(ends[1]);
        ::signal(SIGPIPE, SIG_DFL);
    };
    const auto fullOutput = [] {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, STDOUT_FILENO) != STDOUT_FILENO) {
            ::_exit(125);
        }
        ::close(full);
    };
    const Run result = run(program, args, environment(),
                           output == "/dev/full" ? std::function<void()>(fullOutput)
                                                 : std::function<void()>(unreadOutput));
    const QStringList keptFiles = QDir(keptDirectory()).entryList(QDir::Files);
    QCOMPARE(keptFiles.size(), message.contains("@KEPT@") ? 1 : 0);
    message.replace("@KEPT@", keptDirectory() + '/' + keptFiles.value(0));
    QCOMPARE(result.err, QFileInfo(program).fileName() + ": " + message + "\n");
    QCOMPARE(result.exitCode, 4);
    const QByteArray after = readAll(path("card.img"));
    QVERIFY(after.left(kSize) == card.left(kSize));
    QVERIFY(after.mid(2 * kSize) == card.mid(2 * kSize));
    if (args.contains("in.dsk")) {
        QVERIFY(after.mid(kSize, kSize) == data);
    } else {
        QVERIFY(after.mid(kSize, kSize) == card.mid(kSize, kSize));
    }
    if (args.contains("out.dsk")) {
        QVERIFY(readAll(path("out.dsk")) == card.mid(kSize, kSize));
    }
    if (!keptFiles.isEmpty()) {
        QVERIFY(readAll(keptDirectory() + '/' + keptFiles.first()) == card.mid(kSize, kSize));
    }
}

// A real fault, raised by the kernel, still ends the tool; the named temporary goes first.
void VolumeToolsTest::crashDuringPull() {
    const QByteArray card = makeCard();
    QVERIFY(QDir().mkpath(path("out")));
    QProcessEnvironment env = withBrokenIo(environment(), path("card.img"), {"BREAKIO_FAULT=1"});
    env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    const Run result = run(kPull, {"2", "out/out.dsk"}, env);
    QVERIFY2(result.exitCode != 0, qPrintable(result.err));  // -1: ended by the signal
    QCOMPARE(entries(path("out")), QStringList());
    QCOMPARE(readAll(path("card.img")), card);
}

// The card image deleted while the volume is written: the data went into a file that no
// name reaches any more, and a success would be a lie.
void VolumeToolsTest::pushIntoDeletedCard() {
    makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 73)));
    const QProcessEnvironment env =
        withBrokenIo(environment(), path("card.img"), {"BREAKIO_UNLINK=" + path("card.img")});
    const Run result = run(kPush, {"in.dsk", "2"}, env);
    QCOMPARE(result.exitCode, 4);
    // What the push replaced was kept before the card went; the message says where.
    const QStringList kept = entries(keptDirectory());
    QCOMPARE(kept.size(), 1);
    const QString keptPath = keptDirectory() + "/" + kept.first();
    QCOMPARE(result.err, "volpush.exe: the card " + path("card.img") +
                             " was deleted during the copy: volume 2 went into a file that no "
                             "name reaches any more, and is lost with it. The volume it "
                             "replaced is kept in " +
                             keptPath + "; to put it back: " + kPush + " " + keptPath + " 2\n");
    QVERIFY2(!result.out.contains("Copied"), qPrintable(result.out));
}

// A copy of a card that opens directly needs the C and C++ runtimes alone: libsystemd (and
// what it brings: libgcrypt, liblzma, libzstd, liblz4, libcap) is loaded only to ask udisks2
// or for the grant. Every object the loader maps, linked or loaded at run time, is counted.
void VolumeToolsTest::librariesLoaded_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");

    QTest::newRow("pull") << kPull << QStringList{"2", "out.dsk"};
    QTest::newRow("push") << kPush << QStringList{"in.dsk", "3"};
    QTest::newRow("version") << kPull << QStringList{"--version"};
    QTest::newRow("help") << kPush << QStringList{"--help"};
}

void VolumeToolsTest::librariesLoaded() {
    QFETCH(QString, tool);
    QFETCH(QStringList, args);

    makeCard();
    QVERIFY(writeAll(path("in.dsk"), randomBytes(1000, 3)));
    QProcessEnvironment env = environment();
    env.insert("LD_DEBUG", "files");
    const Run result = run(tool, args, env);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    // The runtimes, and that of the sanitizers in a build made with them.
    static const QRegularExpression kAllowed(
        "^(libc\\.so\\.6|libstdc\\+\\+\\.so\\.6|libm\\.so\\.6|libgcc_s\\.so\\.1|"
        "libasan\\.so\\.\\d+|libubsan\\.so\\.\\d+)$");
    static const QRegularExpression kLoaded("\\bfile=(\\S+) \\[");
    QStringList loaded;
    for (auto match = kLoaded.globalMatch(result.err); match.hasNext();) {
        loaded << match.next().captured(1);
    }
    QVERIFY2(loaded.contains("libc.so.6"), qPrintable(result.err));
    for (const QString& library : loaded) {
        QVERIFY2(kAllowed.match(library).hasMatch(),
                 qPrintable(library + " was loaded: " + loaded.join(", ")));
    }
}

// Five volumes of known headers and 1000 bytes after the last one, as card.img.
static QByteArray writeHeaderCard(const QString& image) {
    QByteArray noise = randomBytes(kVolumeSize, 91);
    noise[13] = 'x';  // no DSK where a disk would have it
    const QByteArray card =
        volumeOf(diskHeader("GAMES", 1440, ' ', 360), '\x5a') + QByteArray(kVolumeSize, '\xe5') +
        volumeOf(diskHeader("UTILS", 1440, 'P', 1422), '\x11') + noise +
        volumeOf(diskHeader("LAST\x1b[2J", 1600, ' ', 2), '\0') + randomBytes(kTrailingBytes, 92);
    return writeAll(image, card) ? card : QByteArray();
}

void VolumeToolsTest::listVolumes_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("volumeSize");  // QUILLFEN_VOLUME_SIZE; empty: the default
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString all =
        "  1  GAMES       disk, 360 of 1440 sectors used\n"
        "  2  (empty)\n"
        "  3  UTILS       disk, 1422 of 1440 sectors used, protected\n"
        "  4  (not a disk: unknown content)\n"
        "  5  LAST\\x1b[2J  disk, 2 of 1600 sectors used\n";
    QTest::newRow("every volume") << kPull << QStringList{"--list-volumes"} << "" << 0 << all << "";
    QTest::newRow("volpush.exe too")
        << kPush << QStringList{"--list-volumes"} << "" << 0 << all << "";
    QTest::newRow("for programs")
        << kPull << QStringList{"--list-volumes=tsv"} << "" << 0
        << "1\tdisk\tGAMES\t360\t1440\t\n2\tempty\t\t\t\t\n3\tdisk\tUTILS\t1422\t1440\tprotected\n"
           "4\tunknown\t\t\t\t\n5\tdisk\tLAST\\x1b[2J\t2\t1600\t\n"
        << "";
    QTest::newRow("a range") << kPull << QStringList{"--list-volumes", "2-3"} << "" << 0
                             << "  2  (empty)\n"
                                "  3  UTILS       disk, 1422 of 1440 sectors used, protected\n"
                             << "";
    // The card ends 1000 bytes after its last whole volume, which holds a disk.
    QTest::newRow("the last volume of an odd-sized card")
        << kPull << QStringList{"--list-volumes=tsv", "5"} << "" << 0
        << "5\tdisk\tLAST\\x1b[2J\t2\t1600\t\n"
        << "";
    QTest::newRow("a range past the end")
        << kPull << QStringList{"--list-volumes", "4-6"} << "" << 2 << ""
        << "volpull.exe: there is no volume '6'; valid volumes on this card are 1 to 5\n";
    QTest::newRow("a range that runs backwards")
        << kPull << QStringList{"--list-volumes", "3-2"} << "" << 2 << ""
        << "volpull.exe: the range '3-2' ends before it begins; give the lower volume first\n";
    QTest::newRow("volume 0") << kPull << QStringList{"--list-volumes", "0"} << "" << 2 << ""
                              << "volpull.exe: there is no volume '0'; valid volumes on this "
                                 "card are 1 to 5\n";
    QTest::newRow("two ranges")
        << kPull << QStringList{"--list-volumes", "1", "2"} << "" << 2 << ""
        << "volpull.exe: --list-volumes takes at most one range of volumes, such as 1-30; try: " +
               kPull + " --help\n";
    // Volumes of 1000 bytes: the first holds the header of a disk larger than itself; the
    // number column widens for volume 2004.
    QTest::newRow("volumes of 1000 bytes")
        << kPull << QStringList{"--list-volumes", "1-2"} << "1000" << 0
        << "  1  GAMES       disk, 360 of 1440 sectors used, more than the volume holds (3)\n"
           "  2  (not a disk: unknown content)\n"
        << "";
    QTest::newRow("volumes of 1000 bytes, the last ones")
        << kPull << QStringList{"--list-volumes", "2047-2048"} << "1000" << 0
        << "2047  (empty)\n2048  (empty)\n"
        << "";
}

void VolumeToolsTest::listVolumes() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, volumeSize);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    makeCard();
    const QByteArray card = writeHeaderCard(path("card.img"));
    QVERIFY(!card.isEmpty());
    QProcessEnvironment env = environment();
    if (!volumeSize.isEmpty()) {
        env.insert("QUILLFEN_VOLUME_SIZE", volumeSize);
    }
    const Run result = run(program, args, env);
    QCOMPARE(result.err, err);
    QCOMPARE(result.out, out);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(readAll(path("card.img")), card);
}

// One read of each volume's first bytes, in order, and nothing else of the card.
void VolumeToolsTest::listVolumesReadsEachVolumeOnce() {
    makeCard();
    QVERIFY(!writeHeaderCard(path("card.img")).isEmpty());
    const QProcessEnvironment env =
        withBrokenIo(environment(), path("card.img"),
                     {"BREAKIO_TRACE=" + path("trace"), "BREAKIO_TRACE_OFFSETS=1"});
    const Run result = run(kPull, {"--list-volumes=tsv"}, env);
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QStringList expected;
    for (int volume = 0; volume < kVolumes; ++volume) {
        expected << QString("read card %1+256").arg(volume * kVolumeSize);
    }
    QCOMPARE(QString::fromUtf8(readAll(path("trace"))).split('\n', Qt::SkipEmptyParts), expected);
}

void VolumeToolsTest::signalDuringListing_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("volpull, SIGINT") << kPull << SIGINT;
    QTest::newRow("volpull, SIGTERM, as the window ends it") << kPull << SIGTERM;
    QTest::newRow("volpull, SIGHUP") << kPull << SIGHUP;
    QTest::newRow("volpush, SIGQUIT") << kPush << SIGQUIT;
}

// The signal comes once the first volume is read: the list ends after its line, says so, and
// leaves no lock file behind.
void VolumeToolsTest::signalDuringListing() {
    QFETCH(QString, program);
    QFETCH(int, signalNumber);

    makeCard();
    QVERIFY(!writeHeaderCard(path("card.img")).isEmpty());
    const QString lock = dataLockPath(path("card.img"));
    QVERIFY(!QFile::exists(lock));
    const QProcessEnvironment env = withBrokenIo(
        environment(), path("card.img"), {"BREAKIO_SIGNAL=" + QString::number(signalNumber)});
    const Run result =
        run("env", {"--default-signal", program, "--list-volumes=tsv", "--no-ask"}, env);
    QCOMPARE(result.exitCode, 128 + signalNumber);
    QCOMPARE(result.out, "1\tdisk\tGAMES\t360\t1440\t\n");
    QCOMPARE(result.err, QFileInfo(program).fileName() +
                             ": interrupted: the listing was cut short before volume 2\n");
    QVERIFY2(!QFile::exists(lock), qPrintable(lock));
}

void VolumeToolsTest::listVolumesNeverAsks_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("asks");

    // Without --no-ask the question comes, as it does for a copy: the rows below can tell.
    QTest::newRow("no card, on a terminal") << QStringList{"--list-volumes=tsv"} << true;
    QTest::newRow("no card, on a terminal, --no-ask")
        << QStringList{"--list-volumes=tsv", "--no-ask"} << false;
    QTest::newRow("no card, on a terminal, --no-ask first")
        << QStringList{"--no-ask", "--list-volumes"} << false;
}

void VolumeToolsTest::listVolumesNeverAsks() {
    QFETCH(QStringList, args);
    QFETCH(bool, asks);

    const QString script = QStandardPaths::findExecutable("script");
    if (script.isEmpty()) {
        QSKIP("no 'script' program to give the tool a terminal");
    }
    QString command = shellQuote(kPull);
    for (const QString& arg : args) {
        command += ' ' + shellQuote(arg);
    }
    // Nobody types: a question gets no answer (the input ends with the test's).
    const Run result = run(script, {"-q", "-e", "-c", command, "/dev/null"});
    QCOMPARE(result.exitCode, 3);
    QCOMPARE(result.out.contains("No card is configured yet."), asks);
    if (!asks) {
        QVERIFY2(result.out.contains("no card is configured"), qPrintable(result.out));
    }
}

void VolumeToolsTest::pushKeepsTheVolume_data() {
    QTest::addColumn<QByteArray>("volume");    // volume 2 before the push
    QTest::addColumn<QStringList>("options");  // before FILE VOLUME
    QTest::addColumn<bool>("stateHome");       // XDG_STATE_HOME set (odd bytes), or HOME alone
    QTest::addColumn<QString>("keptName");     // a pattern; empty: nothing kept

    const QByteArray games = volumeOf(diskHeader("GAMES", 1440, ' ', 360), '\x5a');
    QTest::newRow("a disk") << games << QStringList() << false
                            << R"(volume-2-\d{8}-\d{6}-GAMES\.dsk)";
    QTest::newRow("a disk, in an XDG_STATE_HOME with a space and \\x01")
        << games << QStringList() << true << R"(volume-2-\d{8}-\d{6}-GAMES\.dsk)";
    QTest::newRow("a disk whose name is not a file name")
        << volumeOf(diskHeader("A/B C\xff", 360, ' ', 2), '\1') << QStringList() << false
        << R"(volume-2-\d{8}-\d{6}-A_B_C_\.dsk)";
    QTest::newRow("not a disk") << randomBytes(kVolumeSize, 93) << QStringList() << false
                                << R"(volume-2-\d{8}-\d{6}\.dsk)";
    // Empty by its first bytes, not by the rest: what a push would lose is kept.
    QTest::newRow("an empty header, data behind it")
        << volumeOf(QByteArray(256, '\0'), '\x42') << QStringList() << false
        << R"(volume-2-\d{8}-\d{6}\.dsk)";
    QTest::newRow("empty, of 0xE5")
        << QByteArray(kVolumeSize, '\xe5') << QStringList() << false << "";
    QTest::newRow("empty, of zeros")
        << QByteArray(kVolumeSize, '\0') << QStringList() << false << "";
    QTest::newRow("--no-keep") << games << QStringList{"--no-keep"} << false << "";
    QTest::newRow("--no-keep, after --") << games << QStringList{"--no-keep", "--"} << true << "";
}

// The kept file holds the replaced bytes exactly, readable by its user alone; pushed back, it
// gives the card back as it was.
void VolumeToolsTest::pushKeepsTheVolume() {
    QFETCH(QByteArray, volume);
    QFETCH(QStringList, options);
    QFETCH(bool, stateHome);
    QFETCH(QString, keptName);

    QByteArray card = makeCard();
    card.replace(kVolumeSize, kVolumeSize, volume);
    QVERIFY(writeAll(path("card.img"), card));
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize - 10, 94)));
    QProcessEnvironment env = environment();
    QString keptDir = keptDirectory();
    if (stateHome) {
        // A space and a byte that is not printable: the line that puts it back quotes both.
        env.insert("XDG_STATE_HOME", path("my state\x01"));
        keptDir = path("my state\x01/Quillfen/replaced");
    }
    // A umask that lets others in: the directory is private by its own mode.
    const mode_t oldMask = ::umask(022);
    const Run result = run(kPush, options + QStringList{"in.dsk", "2"}, env);
    ::umask(oldMask);
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QVERIFY(readAll(path("card.img"))
                .mid(kVolumeSize, kVolumeSize)
                .startsWith(readAll(path("in.dsk"))));
    const QStringList kept = entries(keptDir);
    if (keptName.isEmpty()) {
        QCOMPARE(kept, QStringList());
        QVERIFY2(!result.out.contains("kept in"), qPrintable(result.out));
        QCOMPARE(result.out.contains("Volume 2 was empty before, so nothing of it was kept.\n"),
                 options.isEmpty());
        return;
    }
    QCOMPARE(kept.size(), 1);
    QVERIFY2(QRegularExpression("^" + keptName + "$").match(kept.first()).hasMatch(),
             qPrintable(kept.first()));
    struct stat keptDirStat {};
    QCOMPARE(::stat(QFile::encodeName(keptDir).constData(), &keptDirStat), 0);
    QCOMPARE(keptDirStat.st_mode & 07777, mode_t(0700));
    const QString keptPath = keptDir + "/" + kept.first();
    QVERIFY(readAll(keptPath) == volume);
    QCOMPARE(QFileInfo(keptPath).permissions() & 0x7777,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    const QString shownKeptPath = QString(keptPath).replace("\x01", "\\x01");
    const QString undoPrefix = "\nTo put it back: ";
    QVERIFY2(result.out.contains("The volume it replaced is kept in " + shownKeptPath + undoPrefix),
             qPrintable(result.out));
    QVERIFY2(result.out.endsWith(" 2\n"), qPrintable(result.out));
    const QString undo =
        result.out.mid(result.out.lastIndexOf(undoPrefix) + undoPrefix.size()).chopped(1);
    // Not on PATH, the tool is named by its absolute path.
    QVERIFY2(undo.startsWith(kPush + " "), qPrintable(undo));

    // Put back by bash as the push says, it is the card as it was; the push that put it back
    // kept what it replaced in turn.
    const Run back = run("/bin/bash", {"-c", undo}, env);
    QCOMPARE(back.err, QString());
    QCOMPARE(back.exitCode, 0);
    QVERIFY(readAll(path("card.img")) == card);
    QCOMPARE(entries(keptDir).size(), 2);
}

void VolumeToolsTest::pushRefusedWhenNotKept_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("refused") << QStringList() << 4;
    QTest::newRow("pushed with --no-keep") << QStringList{"--no-keep"} << 0;
}

// Where the volume cannot be kept (its directory would be under a file), nothing of the card is
// written, unless the user says the volume need not be kept.
void VolumeToolsTest::pushRefusedWhenNotKept() {
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);

    const QByteArray card = makeCard();
    const QByteArray data = randomBytes(kVolumeSize, 95);
    QVERIFY(writeAll(path("in.dsk"), data));
    QVERIFY(writeAll(path("state"), "a file where the directory would be"));
    QProcessEnvironment env = environment();
    env.insert("XDG_STATE_HOME", path("state"));
    const Run result = run(kPush, options + QStringList{"in.dsk", "2"}, env);
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(result.err, QString());
        QVERIFY(readAll(path("card.img")).mid(kVolumeSize, kVolumeSize) == data);
        return;
    }
    QCOMPARE(result.err,
             "volpush.exe: cannot keep volume 2 before it is replaced: cannot make "
             "the directory " +
                 path("state/Quillfen") +
                 ": Not a directory. Nothing was written to the card; to push "
                 "without keeping the old volume, add --no-keep.\n");
    QVERIFY2(!result.out.contains("Copied"), qPrintable(result.out));
    QCOMPARE(readAll(path("card.img")), card);
}

void VolumeToolsTest::keepNeverTakesAFilesPlace_data() {
    QTest::addColumn<bool>("tmpfile");

    QTest::newRow("written as an O_TMPFILE") << true;
    QTest::newRow("written as a named temporary") << false;
}

// A file that takes the kept file's name while the volume is written stays as it is: nothing is
// kept, no temporary stays, and nothing is written to the card.
void VolumeToolsTest::keepNeverTakesAFilesPlace() {
    QFETCH(bool, tmpfile);

    QByteArray card = makeCard();
    card.replace(kVolumeSize, kVolumeSize, randomBytes(kVolumeSize, 98));
    QVERIFY(writeAll(path("card.img"), card));
    QVERIFY(writeAll(path("in.dsk"), randomBytes(kVolumeSize, 99)));
    if (tmpfile && !tmpfileSupported(dir_->path())) {
        QSKIP("the temporary directory's file system has no O_TMPFILE");
    }
    QProcessEnvironment env =
        withBrokenIo(environment(), path("card.img"), {"BREAKIO_TAKE_NAME=volume-2-"});
    if (!tmpfile) {
        env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    }
    const Run result = run(kPush, {"in.dsk", "2"}, env);
    QCOMPARE(result.exitCode, 4);
    const QStringList kept = entries(keptDirectory());
    QCOMPARE(kept.size(), 1);
    const QString keptPath = keptDirectory() + "/" + kept.first();
    QCOMPARE(readAll(keptPath), QByteArray("taken"));
    QCOMPARE(result.err, "volpush.exe: cannot keep volume 2 before it is replaced: cannot create " +
                             keptPath +
                             ": File exists. Nothing was written to the card; to push without "
                             "keeping the old volume, add --no-keep.\n");
    QCOMPARE(readAll(path("card.img")), card);
}

void VolumeToolsTest::keptFilesLimits_data() {
    QTest::addColumn<int>("files");        // kept before the push, the oldest first
    QTest::addColumn<qint64>("fileSize");  // each, but the oldest when it is pushed back
    QTest::addColumn<QString>("how");      // what else: the push puts the oldest back, and
                                           // its write fails; the files are newer than now
    QTest::addColumn<int>("removed");      // of them, by the push: the oldest

    QTest::newRow("49 files and the new one") << 49 << qint64(1000) << "" << 0;
    QTest::newRow("50 files: the oldest goes") << 50 << qint64(1000) << "" << 1;
    QTest::newRow("53 files: the oldest four go") << 53 << qint64(1000) << "" << 4;
    // 400 KiB and 2 x 31 MiB stay within 64 MiB; a third one would not.
    QTest::newRow("64 MiB: the oldest goes") << 3 << qint64(31) * 1024 * 1024 << "" << 1;
    QTest::newRow("64 MiB, exactly") << 2 << qint64(64) * 1024 * 1024 / 2 - 204800 << "" << 0;
    // The file a push reads stays, past the limits: it may be the only copy of its volume.
    const QString oldest = "push the oldest";
    const QString fails = "push the oldest, the write fails";
    QTest::newRow("50 files, the oldest pushed back: it stays")
        << 50 << qint64(1000) << oldest << 0;
    QTest::newRow("53 files, the oldest pushed back: the three after it go")
        << 53 << qint64(1000) << oldest << 3;
    QTest::newRow("50 files, the oldest pushed back, and the write fails")
        << 50 << qint64(1000) << fails << 0;
    // Two volumes fit in 64 MiB, three do not: the one pushed back and a large one.
    const qint64 twoFit = qint64(64) * 1024 * 1024 - 2 * kVolumeSize + 1;
    QTest::newRow("64 MiB, the oldest pushed back: it stays") << 2 << twoFit << oldest << 0;
    QTest::newRow("64 MiB, the oldest pushed back, and the write fails")
        << 2 << twoFit << fails << 0;
    // Files newer than the one just kept are none of this push's to remove.
    QTest::newRow("64 MiB, in a file newer than the push: it stays")
        << 1 << qint64(64) * 1024 * 1024 << "newer than the push" << 0;
}

void VolumeToolsTest::keptFilesLimits() {
    QFETCH(int, files);
    QFETCH(qint64, fileSize);
    QFETCH(QString, how);
    QFETCH(int, removed);

    const QByteArray card = makeCard();
    const QByteArray pushed = randomBytes(kVolumeSize, 96);
    QVERIFY(writeAll(path("in.dsk"), pushed));
    QVERIFY(QDir().mkpath(keptDirectory()));
    const bool pushOldest = how.startsWith("push the oldest");
    const bool newer = how == "newer than the push";
    // Sparse, and each a minute older than the next; a file of another name is not counted.
    QStringList older;
    for (int i = 0; i < files; ++i) {
        const QString name = QString("volume-1-20200101-00%1.dsk").arg(i, 4, 10, QChar('0'));
        QFile file(keptDirectory() + "/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (pushOldest && i == 0) {
            QCOMPARE(file.write(pushed), pushed.size());
        } else {
            QVERIFY(file.resize(fileSize));
        }
        const QDateTime time = newer ? QDateTime::currentDateTime().addDays(1)
                                     : QDateTime(QDate(2020, 1, 1), QTime(0, 0));
        QVERIFY(file.setFileTime(time.addSecs(60 * i), QFileDevice::FileModificationTime));
        older << name;
    }
    QVERIFY(writeAll(keptDirectory() + "/notes.txt", "mine"));
    const QString source = pushOldest ? keptDirectory() + "/" + older.first() : path("in.dsk");
    // A file size limit that the kept volume reaches and the card's volume 2 lies beyond.
    const auto writeFails = [] {
        const rlimit limit{kVolumeSize, kVolumeSize};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(125);
        }
    };
    const Run result = run(kPush, {source, "2"}, environment(),
                           how.endsWith("fails") ? std::function<void()>(writeFails) : nullptr);
    QStringList left = entries(keptDirectory());
    QVERIFY(left.removeOne("notes.txt"));
    QString added;
    for (const QString& name : left) {
        if (name.startsWith("volume-2-")) {
            added = name;
        }
    }
    QVERIFY2(left.removeOne(added), qPrintable(left.join(' ')));
    QVERIFY(readAll(keptDirectory() + "/" + added) == card.mid(kVolumeSize, kVolumeSize));
    // The pushed file stays whole, the only copy of its volume when the write failed.
    if (pushOldest) {
        QVERIFY2(readAll(source) == pushed, "the kept file that was pushed back is gone");
    }
    const QString pastLimits = "The kept volumes pass the limit of 50 files and 64 MiB for now: " +
                               (newer ? "kept files newer than the one just made were not removed"
                                      : source + ", which this push read, was not removed");
    if (how.endsWith("fails")) {
        QCOMPARE(result.exitCode, 4);
        QVERIFY2(result.err.contains("File too large") && result.err.contains(pastLimits),
                 qPrintable(result.err));
        QVERIFY(readAll(path("card.img")) == card);
    } else {
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        QVERIFY(readAll(path("card.img")).mid(kVolumeSize, kVolumeSize) == pushed);
        QCOMPARE(result.out.contains(pastLimits + ".\n"), pushOldest || newer);
    }
    if (pushOldest) {
        QCOMPARE(left, older.mid(0, 1) + older.mid(1 + removed));
    } else {
        QCOMPARE(left, older.mid(removed));
    }
}

void VolumeToolsTest::signalDuringKeep_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("tmpfile");
    QTest::addColumn<bool>("afterFlush");  // the signal comes during the read-back instead

    QTest::newRow("SIGTERM, O_TMPFILE") << SIGTERM << true << false;
    QTest::newRow("SIGINT, named temporary") << SIGINT << false << false;
    QTest::newRow("SIGKILL, O_TMPFILE") << SIGKILL << true << false;
    QTest::newRow("SIGKILL, named temporary") << SIGKILL << false << false;
    QTest::newRow("SIGTERM during the read-back") << SIGTERM << true << true;
}

// A signal at any moment of the keep leaves no file that looks like a kept volume unless it
// is complete; the card is written only once the volume is kept.
void VolumeToolsTest::signalDuringKeep() {
    QFETCH(int, signalNumber);
    QFETCH(bool, tmpfile);
    QFETCH(bool, afterFlush);

    // Two chunks to a volume: the signal comes once the first one is read.
    constexpr qint64 kSize = 4 * 1024 * 1024 + 4096;
    const QByteArray card = makeCard(kSize, 3);
    const QByteArray data = randomBytes(kSize, 97);
    QVERIFY(writeAll(path("in.dsk"), data));
    if (tmpfile && !tmpfileSupported(dir_->path())) {
        QSKIP("the temporary directory's file system has no O_TMPFILE");
    }
    QStringList breakage{"BREAKIO_SIGNAL=" + QString::number(signalNumber)};
    if (afterFlush) {
        breakage << "BREAKIO_AFTER_FLUSH=1";
    }
    QProcessEnvironment env = withBrokenIo(environment(), path("card.img"), breakage);
    if (!tmpfile) {
        env.insert("QUILLFEN_TEST_NO_TMPFILE", "1");
    }
    const Run result = run("env", {"--default-signal", kPush, "in.dsk", "2"}, env);
    const QByteArray after = readAll(path("card.img"));
    const QStringList kept = entries(keptDirectory());
    QStringList looksKept;
    for (const QString& name : kept) {
        if (!name.startsWith('.')) {
            looksKept << name;
        }
    }
    if (afterFlush) {
        QCOMPARE(result.exitCode, 128 + signalNumber);
        QVERIFY(after.mid(kSize, kSize) == data);
        QCOMPARE(looksKept.size(), 1);
        QVERIFY(readAll(keptDirectory() + "/" + looksKept.first()) == card.mid(kSize, kSize));
        QVERIFY2(result.err.contains("The volume it replaced is kept in " + keptDirectory() + "/" +
                                     looksKept.first()),
                 qPrintable(result.err));
        return;
    }
    QCOMPARE(after, card);
    QCOMPARE(looksKept, QStringList());
    if (signalNumber == SIGKILL) {
        QCOMPARE(result.exitCode, -1);  // killed
        // At most the hidden temporary, which only a SIGKILL leaves, as for a pull.
        QVERIFY2(kept.size() <= (tmpfile ? 0 : 1), qPrintable(kept.join(' ')));
        return;
    }
    QCOMPARE(result.exitCode, 128 + signalNumber);
    QCOMPARE(kept, QStringList());
    QVERIFY2(result.err.startsWith("volpush.exe: interrupted: " + keptDirectory() + "/volume-2-"),
             qPrintable(result.err));
    QVERIFY2(result.err.endsWith(".dsk was not created; nothing was written to volume 2\n"),
             qPrintable(result.err));
}

QTEST_GUILESS_MAIN(VolumeToolsTest)
#include "tst_volumetools.moc"
