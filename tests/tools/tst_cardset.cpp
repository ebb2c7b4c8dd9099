// The whole card as a folder of disk files: volpull.exe --export and volpush.exe --import run as
// a user runs them, over a card made by hand. Built twice: over an image card, and, as root,
// over a loop device (tools_cardset_root), where what an import writes is counted by the
// device's own count of sectors written.
#include <signal.h>

#include <QRegularExpression>

// The fixture's shared tables are not used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "volumetoolsfixture.h"
#pragma GCC diagnostic pop
#ifdef QUILLFEN_CARDSET_LOOP
#include "rootonlymain.h"
#endif

namespace {

// Bytes in each volume of the card, passed to both tools as QUILLFEN_VOLUME_SIZE; a card of
// kSetVolumes of them is 12 × 65536 = 786432 bytes, and three of them make the 196608 bytes the
// tools show as 196.6 kB.
constexpr qint64 kSetVolume = 65536;
// Seven volumes are made by hand and the rest are padded with 0xFF-filled volumes, so volumes 8 to
// 12 never get a file or a manifest line.
constexpr int kSetVolumes = 12;

// One volume as the tests expect it: bytes is the whole volume, always kSetVolume bytes long in
// the small card, and name picks both the file name and the kind column the manifest should give.
struct Volume {
    QByteArray name;  // the disk's, empty for a volume that holds no disk
    QByteArray bytes;
};

// A disk of that name with random bytes after its header.
QByteArray diskVolume(const QByteArray& name, quint32 seed, qint64 size) {
    // The count handed to diskHeader is the size in 256-byte units (256 for a 65536-byte volume),
    // and the random tail makes up exactly the rest, so the result is always size bytes long.
    const QByteArray header = diskHeader(name, int(size / 256), '\0', 4);
    return header + randomBytes(size - header.size(), seed);
}

// Lowercase hex, 64 characters, the form the manifest's hash column is compared against.
QByteArray sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// lstat rather than stat, so a symbolic link reports its own inode; 0 when the path cannot be
// read. The tests compare inodes to tell a file kept or renamed from one written afresh.
ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Follows links and returns the modification time in nanoseconds, for example 2 s and 5 ns give
// 2000000005; -1 when the path cannot be read.
qint64 mtimeNsOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return -1;
    }
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The sectors a block device wrote since it was set up, from /sys/block/NAME/stat.
qint64 sectorsWritten(const QString& device) {
    const QString name = QFileInfo(device).fileName();
    const QStringList fields =
        QString::fromLatin1(readAll("/sys/block/" + name + "/stat")).split(' ', Qt::SkipEmptyParts);
    return fields.size() > 6 ? fields[6].toLongLong() : -1;
}

}  // namespace

// The fixture, inherited privately, supplies path(), run(), readAll(), writeAll(), entries(),
// keptDirectory(), the tool paths kPull and kPush, and loop_.
class CardSetTest : public QObject, private VolumeToolsFixture {
    Q_OBJECT

private slots:
    // Runs before each data row, so every row starts from a fresh fixture, card and folder.
    void init() { initFixture(); }
    void cleanup() { cleanupFixture(); }

    void exportsAndImports_data();
    void exportsAndImports();

private:
    // The card from the volumes, written to card.img (and seen through the loop device).
    void writeCard(const QList<Volume>& volumes);
    // Reads count volumes of volumeSize bytes from card_ in order, names left empty; a card that
    // cannot be opened gives an empty list, and a short card gives a short last volume.
    QList<Volume> readCard(int count, qint64 volumeSize) const;
    // What a fresh export of the volumes writes: file name to its bytes, and the manifest's
    // lines without their dates.
    static QMap<QString, QByteArray> exportedFiles(const QList<Volume>& volumes);
    // The folder's files (removed/ ones as removed/NAME) and their bytes, the manifest aside.
    QMap<QString, QByteArray> folderFiles(const QString& dir) const;
    // The manifest's lines, each without its date, by volume.
    QMap<int, QStringList> manifestLines(const QString& dir) const;
    // Compares both the folder's files and its manifest with what a first export of these volumes
    // must produce.
    void checkFreshExport(const QString& dir, const QList<Volume>& volumes);
    Run exportInto(const QString& dir, const QStringList& extra = {});
    // The default passes --yes; the noyes row passes an empty list so the tool has to ask.
    Run importFrom(const QString& dir, const QStringList& extra = {"--yes"});
    QString setPath(const QString& out);
    QProcessEnvironment cardEnvironment();

    // A card of disks named DISK1, DISK2...: set as the card, through a new loop device when
    // the rows run on one.
    QList<Volume> largeCard(qint64 volumeSize, int count, quint32 seed);

    // Either card.img itself or, in the root build, the loop device over it; every tool run sees
    // it through QUILLFEN_CARD.
    QString card_;  // as QUILLFEN_CARD names it
};

void CardSetTest::writeCard(const QList<Volume>& volumes) {
    QByteArray image;
    for (const Volume& volume : volumes) {
        image += volume.bytes;
    }
    // Volume i lands at offset i × its size, since the bytes are simply concatenated in list
    // order. A card that is the image, or not set yet, is written as a plain file.
    if (card_.isEmpty() || card_ == path("card.img")) {
        QVERIFY(writeAll(path("card.img"), image));
        return;
    }
    // Through the device, so that its cache and the image agree.
    QFile device(card_);
    // Writes the whole image from offset 0 in one call, then flushes the device's buffers, so the
    // tool run next reads the new bytes.
    QVERIFY(device.open(QIODevice::ReadWrite));
    QCOMPARE(device.write(image), image.size());
    device.close();
    QVERIFY(::system(qPrintable("blockdev --flushbufs " + card_)) == 0);
}

QList<Volume> CardSetTest::largeCard(qint64 volumeSize, int count, quint32 seed) {
    QList<Volume> large;
    for (int i = 0; i < count; ++i) {
        const QByteArray name = "DISK" + QByteArray::number(i + 1);
        // Seeds run from seed upward, so seed 100 gives DISK1 seed 100 and DISK24 seed 123, and
        // each row's card is the same on every run.
        large.append({name, diskVolume(name, seed + quint32(i), volumeSize)});
    }
    // The old loop device goes first, so card.img can be rewritten at its new size before a device
    // is set over it again.
    loop_.reset();
    card_ = path("card.img");
    // Zeros of the new size: 24 × 4 MiB is 96 MiB for the resume row. An image that cannot be
    // written yields an empty list.
    if (!writeAll(card_, QByteArray(count * volumeSize, '\0'))) {
        return {};
    }
#ifdef QUILLFEN_CARDSET_LOOP
    loop_ = std::make_unique<LoopDevice>(card_);
    card_ = loop_->path();
#endif
    writeCard(large);
    return large;
}

QList<Volume> CardSetTest::readCard(int count, qint64 volumeSize) const {
    QFile device(card_);
    QList<Volume> volumes;
    if (!device.open(QIODevice::ReadOnly)) {
        return volumes;
    }
    for (int i = 0; i < count; ++i) {
        volumes.append({{}, device.read(volumeSize)});
    }
    return volumes;
}

// Mirrors the export's rule for which volumes get a file. A volume whose bytes are all one value,
// and that value is 0x00, 0xE5 or 0xFF, gets none; any other gets a 1-based, four-digit number,
// plus "-NAME" when it holds a named disk. For the hand-made card this gives 0001-ALPHA,
// 0003-BETA, 0004, 0005-GAMMA and 0007-OMEGA, the five files of the fresh row.
QMap<QString, QByteArray> CardSetTest::exportedFiles(const QList<Volume>& volumes) {
    QMap<QString, QByteArray> files;
    for (int i = 0; i < volumes.size(); ++i) {
        const QByteArray& bytes = volumes[i].bytes;
        // count() equal to size() means every byte equals the first one.
        if (bytes.count(bytes.front()) == bytes.size() &&
            (bytes.front() == '\0' || quint8(bytes.front()) == 0xE5 ||
             quint8(bytes.front()) == 0xFF)) {
            continue;
        }
        // Width 4, base 10, padded with '0': volume 3 becomes "0003".
        QString name = QString("%1").arg(i + 1, 4, 10, QChar('0'));
        if (!volumes[i].name.isEmpty()) {
            name += '-' + QString::fromLatin1(volumes[i].name);
        }
        files.insert(name + ".dsk", bytes);
    }
    return files;
}

// The removed folder is flattened into the same map under a "removed/" prefix, so one comparison
// covers both levels.
QMap<QString, QByteArray> CardSetTest::folderFiles(const QString& dir) const {
    QMap<QString, QByteArray> files;
    for (const QString& name : entries(dir)) {
        if (name == "removed") {
            for (const QString& removed : entries(dir + "/removed")) {
                files.insert("removed/" + removed, readAll(dir + "/removed/" + removed));
            }
        } else if (name != "MANIFEST.tsv") {
            files.insert(name, readAll(dir + "/" + name));
        }
    }
    return files;
}

// Any fault is put under key -1, which no expected map holds, so a bad manifest fails the
// comparison and shows the fault in its output. Only one fault is kept there, since insert
// replaces.
QMap<int, QStringList> CardSetTest::manifestLines(const QString& dir) const {
    QMap<int, QStringList> lines;
    // A text ending in a newline splits with an empty last element, so a non-empty last element
    // means the last line was cut short.
    const QStringList text = QString::fromUtf8(readAll(dir + "/MANIFEST.tsv")).split('\n');
    if (text.isEmpty() || text.first() != "# quillfen card set 1" || !text.last().isEmpty()) {
        lines.insert(-1, {"not a manifest: " + text.join('|')});
        return lines;
    }
    // mid() drops the header line and the empty element after the final newline.
    for (const QString& line : text.mid(1, text.size() - 2)) {
        QStringList fields = line.split('\t');
        if (fields.size() != 7) {
            lines.insert(-1, {"a line of " + QString::number(fields.size()) + " fields"});
            continue;
        }
        static const QRegularExpression date(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
        if (!date.match(fields[5]).hasMatch()) {
            lines.insert(-1, {"a date of another form: " + fields[5]});
        }
        // With the date column gone, the six fields are number, kind, name, size, hash and file,
        // which is why the tests read the file name at 5 and the hash at 4. A second line for the
        // same number replaces the first.
        fields.removeAt(5);
        lines.insert(fields[0].toInt(), fields);
    }
    return lines;
}

// Manifest lines are expected only for volumes that got a file, so volumes filled with one of the
// blank values have no line at all. A named volume is "disk" with its name; an unnamed one is
// "other" with "-".
void CardSetTest::checkFreshExport(const QString& dir, const QList<Volume>& volumes) {
    QCOMPARE(folderFiles(dir), exportedFiles(volumes));
    QMap<int, QStringList> expected;
    for (int i = 0; i < volumes.size(); ++i) {
        const QString file = QString("%1").arg(i + 1, 4, 10, QChar('0')) +
                             (volumes[i].name.isEmpty() ? "" : "-" + volumes[i].name) + ".dsk";
        if (!exportedFiles(volumes).contains(file)) {
            continue;
        }
        expected.insert(
            i + 1, {QString::number(i + 1), volumes[i].name.isEmpty() ? "other" : "disk",
                    volumes[i].name.isEmpty() ? "-" : QString(volumes[i].name),
                    QString::number(volumes[i].bytes.size()), sha256Hex(volumes[i].bytes), file});
    }
    QCOMPARE(manifestLines(dir), expected);
}

// The fixture's environment plus the card and the 64 KiB volume size; the large-card rows then
// replace the size with 4 MiB.
QProcessEnvironment CardSetTest::cardEnvironment() {
    QProcessEnvironment env = environment();
    env.insert("QUILLFEN_CARD", card_);
    env.insert("QUILLFEN_VOLUME_SIZE", QString::number(kSetVolume));
    return env;
}

Run CardSetTest::exportInto(const QString& dir, const QStringList& extra) {
    return run(kPull, QStringList{"--export", dir} + extra, cardEnvironment());
}

Run CardSetTest::importFrom(const QString& dir, const QStringList& extra) {
    return run(kPush, QStringList{"--import", dir} + extra, cardEnvironment());
}

// The one set an import kept, named in its output.
QString CardSetTest::setPath(const QString& out) {
    // Captures a path ending in import-, eight digits, T, six digits and Z, with an optional "-N"
    // suffix. Output with no match gives an empty string, which the callers reject.
    static const QRegularExpression kept(R"(kept in (\S+/import-\d{8}T\d{6}Z(-\d+)?))");
    return kept.match(out).captured(1);
}

// One row per case. badLine serves as the line added to the manifest, and for the terminal rows as
// the answer typed at the prompt. message is looked for in the stream the branch checks.
void CardSetTest::exportsAndImports_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QByteArray>("badLine");  // for a bad manifest: the line put in
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("fresh export") << "fresh" << QByteArray() << 0 << "5 files written";
    QTest::newRow("second export: one changed, one renamed, one moved, one emptied")
        << "again" << QByteArray() << 0 << "2 files written, 1 file renamed";
    QTest::newRow("export of a range leaves the rest as the manifest has them")
        << "range" << QByteArray() << 0 << "1 file written";
    QTest::newRow("interrupted export, resumed")
        << "resume" << QByteArray() << 0 << "done before the interruption";
    QTest::newRow("import of an unchanged set writes nothing")
        << "unchanged" << QByteArray() << 0 << "Nothing to write";
    QTest::newRow("import of a changed set, then its undo")
        << "undo" << QByteArray() << 0 << "Wrote 3 volumes";
    QTest::newRow("import without a terminal nor --yes")
        << "noyes" << QByteArray() << 2 << "add --yes";
    // The answer file is fed through script's terminal, so "y\n" stands for a user typing y.
    QTest::newRow("import on a terminal, answered y")
        << "terminal" << QByteArray("y\n") << 0 << "Write 3 volumes? [y/N] ";
    QTest::newRow("import on a terminal, answered n")
        << "terminal" << QByteArray("n\n") << 0 << "Nothing was written.";
    QTest::newRow("tampered file") << "tamper" << QByteArray() << 5 << "does not match the SHA-256";
    QTest::newRow("interrupt during an import")
        << "interrupt" << QByteArray() << 128 + SIGINT << "were not written";
    QTest::newRow("folder missing") << "nofolder" << QByteArray() << 2 << "cannot be used";
    QTest::newRow("folder is a regular file")
        << "regular" << QByteArray() << 2 << "is not a folder";
    QTest::newRow("manifest: a line that does not parse")
        << "bad" << QByteArray("3\tdisk\tBETA\n") << 2 << "expected 7 fields";
    QTest::newRow("manifest: volume number 0")
        << "bad" << QByteArray("0\tother\t-\t65536\t" + QByteArray(64, 'a') + "\tD\tx.dsk\n") << 2
        << "volume number '0'";
    QTest::newRow("manifest: a hash that is not 64 hex digits")
        << "bad" << QByteArray("9\tother\t-\t65536\t" + QByteArray(63, 'a') + "\tD\tx.dsk\n") << 2
        << "is not 64 hex digits";
    QTest::newRow("manifest: a file that is missing")
        << "bad" << QByteArray("9\tother\t-\t65536\t" + QByteArray(64, 'a') + "\tD\tx.dsk\n") << 2
        << "x.dsk, which the manifest names for volume 9, does not exist";
    QTest::newRow("manifest: ..") << "bad"
                                  << QByteArray("9\tother\t-\t65536\t" + QByteArray(64, 'a') +
                                                "\tD\t../x.dsk\n")
                                  << 2 << "'../x.dsk' is not a name inside the folder";
    QTest::newRow("manifest: an absolute path")
        << "bad" << QByteArray("9\tother\t-\t65536\t" + QByteArray(64, 'a') + "\tD\t/etc/passwd\n")
        << 2 << "'/etc/passwd' is not a name inside the folder";
    QTest::newRow("manifest: a symbolic link out")
        << "bad" << QByteArray("9\tother\t-\t65536\t" + QByteArray(64, 'a') + "\tD\tlink.dsk\n")
        << 2 << "link.dsk, which the manifest names for volume 9, is a symbolic link";
    QTest::newRow("manifest: two lines for one volume")
        << "bad" << QByteArray("1\tother\t-\t65536\t" + QByteArray(64, 'a') + "\tD\tx.dsk\n") << 2
        << "a second line for volume 1";
    QTest::newRow("a file larger than a volume")
        << "larger" << QByteArray() << 4 << "is larger than a volume";
#ifdef QUILLFEN_CARDSET_LOOP
    // On a file system of 100 KiB, mounted over the folder in a namespace of the run's own.
    QTest::newRow("too little room in DIR")
        << "roomdir" << QByteArray() << 4 << "too little room in";
    QTest::newRow("too little room in the state folder")
        << "roomstate" << QByteArray() << 4 << "too little room in";
#endif
    QTest::newRow("a card smaller than the set")
        << "bad" << QByteArray("99\tother\t-\t65536\t" + QByteArray(64, 'a') + "\tD\tx.dsk\n") << 4
        << "is smaller than the set";
}

// Every row starts from a 12-volume card and the hand-made volumes, exports them into out, and
// then branches on what. Each branch returns on its own, and the rest of the function handles the
// larger and bad rows.
void CardSetTest::exportsAndImports() {
    QFETCH(QString, what);
    QFETCH(QByteArray, badLine);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // 12 × 65536 = 786432 zero bytes, resized by largeCard in the rows that need more.
    QVERIFY(writeAll(path("card.img"), QByteArray(kSetVolumes * kSetVolume, '\0')));
#ifdef QUILLFEN_CARDSET_LOOP
    loop_ = std::make_unique<LoopDevice>(path("card.img"));
    // An empty path means no loop device was set up; the fixture's error says why.
    QVERIFY2(!loop_->path().isEmpty(), qPrintable(loop_->error()));
    card_ = loop_->path();
#else
    card_ = path("card.img");
#endif
    // By hand: disks, empty volumes of each fill, and volumes that hold no disk.
    QList<Volume> volumes = {
        {"ALPHA", diskVolume("ALPHA", 1, kSetVolume)}, {{}, QByteArray(kSetVolume, char(0xE5))},
        {"BETA", diskVolume("BETA", 3, kSetVolume)},   {{}, randomBytes(kSetVolume, 4)},
        {"GAMMA", diskVolume("GAMMA", 5, kSetVolume)}, {{}, QByteArray(kSetVolume, '\0')},
        {"OMEGA", diskVolume("OMEGA", 7, kSetVolume)},
    };
    while (volumes.size() < kSetVolumes) {
        volumes.append({{}, QByteArray(kSetVolume, char(0xFF))});
    }
    writeCard(volumes);
    const QString out = path("out");
    QVERIFY(QDir().mkpath(out));

    // "regular" points both tools at card.img itself, a plain file. The card is read back as 12
    // volumes, and neither tool created the missing folder.
    if (what == "nofolder" || what == "regular") {
        const QString dir = what == "nofolder" ? path("missing") : path("card.img");
        for (const Run& refused : {exportInto(dir), importFrom(dir)}) {
            QCOMPARE(refused.exitCode, exitCode);
            QVERIFY2(refused.err.contains(message), qPrintable(refused.err));
        }
        QCOMPARE(readCard(kSetVolumes, kSetVolume).size(), kSetVolumes);
        QVERIFY(!QFileInfo::exists(path("missing")));
        return;
    }

    const Run first = exportInto(out);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    checkFreshExport(out, volumes);
    if (what == "fresh") {
        QVERIFY2(first.out.contains(message), qPrintable(first.out));
        // Unchanged: every file stays, same inode and date.
        QMap<QString, qint64> dates;
        QMap<QString, ino_t> inodes;
        for (const QString& name : exportedFiles(volumes).keys()) {
            dates.insert(name, mtimeNsOf(out + "/" + name));
            inodes.insert(name, inodeOf(out + "/" + name));
        }
        const QByteArray manifest = readAll(out + "/MANIFEST.tsv");
        const ino_t manifestInode = inodeOf(out + "/MANIFEST.tsv");
        // Gives a rewrite room to show a later nanosecond date than the first export's.
        QThread::msleep(20);
        const Run again = exportInto(out);
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.out.contains("5 files unchanged"), qPrintable(again.out));
        for (const QString& name : dates.keys()) {
            QCOMPARE(mtimeNsOf(out + "/" + name), dates[name]);
            QCOMPARE(inodeOf(out + "/" + name), inodes[name]);
        }
        QCOMPARE(readAll(out + "/MANIFEST.tsv"), manifest);
        QCOMPARE(inodeOf(out + "/MANIFEST.tsv"), manifestInode);
        // A finished export leaves no journal behind.
        QVERIFY(!QFileInfo::exists(out + "/.quillfen-export.journal"));
        return;
    }

    if (what == "again" || what == "range") {
        // Taken before the card changes, to show later which files were renamed or moved rather
        // than written.
        const ino_t alphaInode = inodeOf(out + "/0001-ALPHA.dsk");
        const ino_t omegaInode = inodeOf(out + "/0007-OMEGA.dsk");
        const ino_t otherInode = inodeOf(out + "/0004.dsk");
        const qint64 otherDate = mtimeNsOf(out + "/0004.dsk");
        const QMap<QString, QByteArray> before = folderFiles(out);
        const QList<Volume> old = volumes;
        // 3 changed, 5 renamed, 7 moved to 2, 1 emptied.
        volumes[2].bytes = diskVolume("BETA", 33, kSetVolume);
        volumes[4] = {"DELTA", diskVolume("DELTA", 5, kSetVolume)};
        // OMEGA's volume is copied to index 1 before index 6 is blanked; in the other order volume
        // 2 would get zeros.
        volumes[1] = volumes[6];
        volumes[6] = {{}, QByteArray(kSetVolume, '\0')};
        volumes[0] = {{}, QByteArray(kSetVolume, char(0xE5))};
        writeCard(volumes);
        if (what == "range") {
            // Volumes 3 to 5 alone: 3 and 5 written again, 1, 2 and 7 as they were.
            const Run ranged = exportInto(out, {"3-5"});
            QCOMPARE(ranged.exitCode, 0);
            QVERIFY2(ranged.out.contains("2 files written"), qPrintable(ranged.out));
            // Volumes 1, 2 and 7 also changed on the card, but lie outside 3-5, so their files and
            // manifest lines must stay as the first export left them.
            QMap<QString, QByteArray> expected = before;
            expected.insert("0003-BETA.dsk", volumes[2].bytes);
            expected.insert("removed/0003-BETA.dsk", old[2].bytes);
            expected.remove("0005-GAMMA.dsk");
            expected.insert("removed/0005-GAMMA.dsk", old[4].bytes);
            expected.insert("0005-DELTA.dsk", volumes[4].bytes);
            QCOMPARE(folderFiles(out), expected);
            const QMap<int, QStringList> lines = manifestLines(out);
            // No line for volume 2, since the range did not export it, and volume 1 still has
            // ALPHA's old hash.
            QCOMPARE(lines.keys(), (QList<int>{1, 3, 4, 5, 7}));
            QCOMPARE(lines[1].at(5), QString("0001-ALPHA.dsk"));
            QCOMPARE(lines[1].at(4), QString(sha256Hex(old[0].bytes)));
            QCOMPARE(lines[7].at(5), QString("0007-OMEGA.dsk"));
            QCOMPARE(lines[5].at(2), QString("DELTA"));
            QCOMPARE(inodeOf(out + "/0001-ALPHA.dsk"), alphaInode);
            return;
        }
        const Run second = exportInto(out);
        QCOMPARE(second.exitCode, 0);
        QVERIFY2(second.out.contains(message), qPrintable(second.out));
        // The new card's files are 0002-OMEGA, 0003-BETA, 0004, 0005-DELTA. Old BETA, GAMMA and
        // ALPHA go to removed/, but not OMEGA, whose file was renamed.
        QMap<QString, QByteArray> expected = exportedFiles(volumes);
        expected.insert("removed/0001-ALPHA.dsk", old[0].bytes);
        expected.insert("removed/0003-BETA.dsk", old[2].bytes);
        expected.insert("removed/0005-GAMMA.dsk", old[4].bytes);
        QCOMPARE(folderFiles(out), expected);
        // The moved disk's file was renamed, not written; the unchanged one left as it was.
        QCOMPARE(inodeOf(out + "/0002-OMEGA.dsk"), omegaInode);
        QCOMPARE(inodeOf(out + "/0004.dsk"), otherInode);
        QCOMPARE(mtimeNsOf(out + "/0004.dsk"), otherDate);
        // ALPHA's file was moved into removed/, not copied, so it keeps its inode.
        QCOMPARE(inodeOf(out + "/removed/0001-ALPHA.dsk"), alphaInode);
        const QMap<int, QStringList> lines = manifestLines(out);
        QCOMPARE(lines.keys(), (QList<int>{1, 2, 3, 4, 5, 7}));
        // A volume that lost its disk gets a "gone" line naming where its old bytes are kept.
        QCOMPARE(lines[1], (QStringList{"1", "gone", "ALPHA", QString::number(kSetVolume),
                                        sha256Hex(old[0].bytes), "removed/0001-ALPHA.dsk"}));
        // Volume 7 is "gone" too, and its line points at the file its bytes moved to.
        QCOMPARE(lines[7].at(1), QString("gone"));
        QCOMPARE(lines[7].at(5), QString("0002-OMEGA.dsk"));
        QCOMPARE(lines[2], (QStringList{"2", "disk", "OMEGA", QString::number(kSetVolume),
                                        sha256Hex(volumes[1].bytes), "0002-OMEGA.dsk"}));
        QCOMPARE(lines[5].at(5), QString("0005-DELTA.dsk"));
        // The set as it is now puts back what the card holds now: nothing to write.
        const Run import = importFrom(out);
        QCOMPARE(import.exitCode, 0);
        QVERIFY2(import.out.contains("Nothing to write"), qPrintable(import.out));
        return;
    }

    if (what == "resume") {
        // Volumes large enough for the export to be caught halfway.
        constexpr qint64 kLarge = 4 * 1024 * 1024;
        constexpr int kLargeVolumes = 24;
        const QList<Volume> large = largeCard(kLarge, kLargeVolumes, 100);
        const QString big = path("big");
        QVERIFY(QDir().mkpath(big));
        QProcessEnvironment env = cardEnvironment();
        env.insert("QUILLFEN_VOLUME_SIZE", QString::number(kLarge));
        QProcess process;
        process.setProcessEnvironment(env);
        // env --default-signal starts the tool with every signal at its default action, so
        // SIGINT's effect depends on the tool alone.
        process.start("env", {"--default-signal", kPull, "--export", big});
        QVERIFY(process.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        // A non-empty journal means at least one file was recorded. The loop fails if the export
        // ends first or nothing appears within 60 s.
        while (QFileInfo(big + "/.quillfen-export.journal").size() == 0) {
            QVERIFY2(process.state() == QProcess::Running, "the export ended before a file");
            QVERIFY2(timer.elapsed() < 60000, "the export wrote no file");
            QThread::msleep(1);
        }
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        QVERIFY(process.waitForFinished(120000));
        // 128 + SIGINT, 130: the tool reports the interrupt in its exit code.
        QCOMPARE(process.exitCode(), 128 + SIGINT);
        // Whole files only, no manifest yet.
        QVERIFY(!QFileInfo::exists(big + "/MANIFEST.tsv"));
        const QMap<QString, QByteArray> all = exportedFiles(large);
        QMap<QString, QByteArray> done = folderFiles(big);
        done.remove(".quillfen-export.journal");
        QVERIFY(!done.isEmpty());
        // Each file there must be whole, byte for byte, and at least one file must still be
        // missing, or the resume is not tested.
        QVERIFY2(done.size() < all.size(), "the interrupt came after the last file");
        QMap<QString, ino_t> inodes;
        for (auto it = done.cbegin(); it != done.cend(); ++it) {
            QVERIFY2(all.value(it.key()) == it.value(), qPrintable(it.key()));
            inodes.insert(it.key(), inodeOf(big + "/" + it.key()));
        }
        // env carries the 4 MiB volume size, which cardEnvironment alone would reset.
        const Run resumed = run(kPull, {"--export", big}, env);
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.err));
        QVERIFY2(resumed.out.contains(message), qPrintable(resumed.out));
        checkFreshExport(big, large);
        // Files done before the interrupt keep their inodes, so the resumed run left them in
        // place.
        for (auto it = inodes.cbegin(); it != inodes.cend(); ++it) {
            QCOMPARE(inodeOf(big + "/" + it.key()), it.value());
        }
        return;
    }

    if (what == "unchanged") {
        // On a loop device the image's date could stay the same while the device is written, so
        // the device's own sector count is also taken; with a plain image that count is not read.
        const qint64 mtime = mtimeNsOf(path("card.img"));
        const qint64 sectors = card_ == path("card.img") ? 0 : sectorsWritten(card_);
        QThread::msleep(20);
        const Run import = importFrom(out);
        QCOMPARE(import.exitCode, exitCode);
        QVERIFY2(import.out.contains(message), qPrintable(import.out));
        QCOMPARE(mtimeNsOf(path("card.img")), mtime);
        if (card_ != path("card.img")) {
            QCOMPARE(sectorsWritten(card_), sectors);
        }
        // An import that writes nothing keeps no set.
        QVERIFY(!QFileInfo::exists(keptDirectory()));
        return;
    }

    if (what == "interrupt") {
        constexpr qint64 kLarge = 4 * 1024 * 1024;
        // 16 volumes of 4 MiB, 64 MiB, so the import is still writing when it is stopped.
        constexpr int kLargeVolumes = 16;
        const QList<Volume> set = largeCard(kLarge, kLargeVolumes, 200);
        QProcessEnvironment env = cardEnvironment();
        env.insert("QUILLFEN_VOLUME_SIZE", QString::number(kLarge));
        const QString big = path("big");
        QVERIFY(QDir().mkpath(big));
        const Run exported = run(kPull, {"--export", big}, env);
        QVERIFY2(exported.exitCode == 0, qPrintable(exported.err));
        QList<Volume> mistaken;
        // Random volumes, seeds 300 to 315, stand for a card that was overwritten by mistake; the
        // import must write back all 16.
        for (int i = 0; i < kLargeVolumes; ++i) {
            mistaken.append({{}, randomBytes(kLarge, quint32(300 + i))});
        }
        writeCard(mistaken);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start("env", {"--default-signal", kPush, "--import", big, "--yes"});
        QVERIFY(process.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        // Once the first volume is kept, its push is under way.
        while (
            QDir(keptDirectory()).entryList({"import-*"}, QDir::Dirs).isEmpty() ||
            !QFileInfo::exists(keptDirectory() + "/" +
                               QDir(keptDirectory()).entryList({"import-*"}, QDir::Dirs).first() +
                               "/MANIFEST.tsv")) {
            QVERIFY2(process.state() == QProcess::Running, "the import ended before a volume");
            QVERIFY2(timer.elapsed() < 60000, "the import wrote no volume");
            QThread::msleep(1);
        }
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        QVERIFY(process.waitForFinished(120000));
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY2(err.contains(message), qPrintable(err));
        // Volumes 1 to N whole and verified, the rest untouched; never one half written.
        static const QRegularExpression said(R"(volumes? ([0-9, and]+) (was|were) written)");
        const QRegularExpressionMatch match = said.match(err);
        QVERIFY2(match.hasMatch(), qPrintable(err));
        const int written =
            int(match.captured(1).split(QRegularExpression("[, and]+"), Qt::SkipEmptyParts).size());
        QVERIFY2(written >= 1 && written < kLargeVolumes, qPrintable(err));
        const QList<Volume> now = readCard(kLargeVolumes, kLarge);
        // Volumes 1 to written must hold the exported disks and the rest the mistaken bytes. A
        // volume in neither state fails.
        for (int i = 0; i < kLargeVolumes; ++i) {
            QVERIFY2(now[i].bytes == (i < written ? set[i].bytes : mistaken[i].bytes),
                     qPrintable(QString("volume %1").arg(i + 1)));
        }
        // The kept set holds exactly the volumes written, and puts them back.
        const QString kept = setPath(err);
        QVERIFY2(!kept.isEmpty(), qPrintable(err));
        // One manifest line per volume written, each keeping the mistaken bytes it replaced, so
        // importing the kept set restores the card.
        QCOMPARE(manifestLines(kept).size(), written);
        const Run undo = run(kPush, {"--import", kept, "--yes"}, env);
        QVERIFY2(undo.exitCode == 0, qPrintable(undo.err));
        const QList<Volume> undone = readCard(kLargeVolumes, kLarge);
        for (int i = 0; i < kLargeVolumes; ++i) {
            QVERIFY(undone[i].bytes == mistaken[i].bytes);
        }
        return;
    }

    if (what == "terminal") {
        // script runs the tool on a pseudo-terminal, so the tool asks instead of refusing. -q
        // keeps script quiet, -e passes the tool's exit code on, and /dev/null discards the
        // typescript.
        const QString script = QStandardPaths::findExecutable("script");
        QVERIFY2(!script.isEmpty(), "no 'script' program to give the tool a terminal");
        QList<Volume> mistaken = volumes;
        // Three volumes differ from the folder, so the prompt asks about 3.
        for (const int i : {0, 2, 3}) {
            mistaken[i].bytes = randomBytes(kSetVolume, quint32(80 + i));
        }
        writeCard(mistaken);
        const QString answer = path("answer");
        QVERIFY(writeAll(answer, badLine));
        QProcess process;
        process.setProcessEnvironment(cardEnvironment());
        process.setStandardInputFile(answer);
        process.start(
            script,
            {"-q", "-e", "-c",
             "stty cols 100; " + shellQuote(kPush) + " --import " + shellQuote(out), "/dev/null"});
        QVERIFY(process.waitForFinished(60000));
        QString shown = QString::fromLocal8Bit(process.readAllStandardOutput());
        // The terminal turns each newline into \r\n.
        shown.replace("\r\n", "\n");
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY2(shown.contains("Write 3 volumes? [y/N] "), qPrintable(shown));
        QVERIFY2(shown.contains(message), qPrintable(shown));
        const bool agreed = badLine == "y\n";
        const QList<Volume> now = readCard(kSetVolumes, kSetVolume);
        for (int i = 0; i < kSetVolumes; ++i) {
            QCOMPARE(now[i].bytes, agreed ? volumes[i].bytes : mistaken[i].bytes);
        }
        if (agreed) {
            // The progress line, over a cleared line once done.
            QVERIFY2(QRegularExpression(R"(\rVolume 3 of 3  196\.6 kB of 196\.6 kB  \d+\.\d MB/s  )"
                                        R"(0:0\d taken, 0:00 left)")
                         .match(shown)
                         .hasMatch(),
                     qPrintable(shown));
        }
        // Only an agreed import keeps a set.
        QCOMPARE(QFileInfo::exists(keptDirectory()), agreed);
        return;
    }

    if (what == "undo" || what == "noyes" || what == "tamper") {
        // A mistaken push of several volumes: 1, 3 and 4 overwritten.
        QList<Volume> mistaken = volumes;
        // Volume 1 becomes random, volume 3 zeros and volume 4 another disk, so three volumes
        // differ from the folder: 1, 3 and 4.
        mistaken[0].bytes = randomBytes(kSetVolume, 91);
        mistaken[2].bytes = QByteArray(kSetVolume, '\0');
        mistaken[3].bytes = diskVolume("OOPS", 93, kSetVolume);
        writeCard(mistaken);
        if (what == "tamper") {
            QByteArray bytes = readAll(out + "/0003-BETA.dsk");
            // Flips the lowest bit of one byte, so the file no longer matches its manifest hash.
            bytes[1000] = char(bytes[1000] ^ 1);
            QVERIFY(writeAll(out + "/0003-BETA.dsk", bytes));
        }
        const Run import = importFrom(out, what == "noyes" ? QStringList() : QStringList{"--yes"});
        QCOMPARE(import.exitCode, exitCode);
        // The message may come on either stream, so both are searched.
        QVERIFY2((import.out + import.err).contains(message), qPrintable(import.out + import.err));
        if (what != "undo") {
            if (what == "tamper") {
                QVERIFY2(import.err.contains("0003-BETA.dsk"), qPrintable(import.err));
            }
            // A refused import leaves every volume as the mistake left it and keeps no set.
            for (int i = 0; i < kSetVolumes; ++i) {
                QCOMPARE(readCard(kSetVolumes, kSetVolume)[i].bytes, mistaken[i].bytes);
            }
            QVERIFY(!QFileInfo::exists(keptDirectory()));
            return;
        }
        QVERIFY2(import.out.contains("volume 1: (no disk) now, from 0001-ALPHA.dsk"),
                 qPrintable(import.out));
        QVERIFY2(import.out.contains("volume 4: OOPS now, from 0004.dsk"), qPrintable(import.out));
        const QList<Volume> restored = readCard(kSetVolumes, kSetVolume);
        for (int i = 0; i < kSetVolumes; ++i) {
            QCOMPARE(restored[i].bytes, volumes[i].bytes);
        }
        const QString set = setPath(import.out);
        QVERIFY2(!set.isEmpty(), qPrintable(import.out));
        const Run listed = run(kPush, {"--list-import-sets"}, cardEnvironment());
        // The three volumes written, 1, 3 and 4, make 196608 bytes, shown as 196.6 kB.
        QVERIFY2(listed.out.contains(set + "  3 volumes, 196.6 kB"), qPrintable(listed.out));
        // The undo puts the mistaken card back, byte for byte.
        const Run undo = importFrom(set);
        QVERIFY2(undo.exitCode == 0, qPrintable(undo.err));
        const QList<Volume> undone = readCard(kSetVolumes, kSetVolume);
        for (int i = 0; i < kSetVolumes; ++i) {
            QCOMPARE(undone[i].bytes, mistaken[i].bytes);
        }
        return;
    }

    if (what == "roomdir" || what == "roomstate") {
        const bool export_ = what == "roomdir";
        // roomdir fills the export's folder; roomstate fills the folder the import keeps its sets
        // in.
        const QString small = export_ ? path("small") : path("home/.local/state");
        QVERIFY(QDir().mkpath(small));
        QList<Volume> mistaken = volumes;
        for (const int i : {0, 2, 3}) {
            mistaken[i].bytes = randomBytes(kSetVolume, quint32(60 + i));
        }
        if (!export_) {
            // Only the import needs a card that differs from the folder, or it would have nothing
            // to write and so nothing to keep.
            writeCard(mistaken);
        }
        // What the folder holds once the run is over, before the namespace and its mount go.
        const QString listing = path("listing");
        // Mounts a 100 KiB tmpfs on $1, shifts it away, runs the rest as the command, then lists
        // the SHA-256 of each file left on the tmpfs into a file outside it, and exits with the
        // command's status; 99 if the mount fails. With 100 KiB, at most one 64 KiB file fits.
        const QString script =
            "mount -t tmpfs -o size=100k tmpfs \"$1\" || exit 99; shift; \"$@\"; status=$?; "
            "(cd \"" +
            small + "\" && find . -type f -exec sha256sum {} +) > \"" + listing +
            "\"; exit $status";
        const QStringList command = export_ ? QStringList{kPull, "--export", small}
                                            : QStringList{kPush, "--import", out, "--yes"};
        // A private mount namespace, so the tmpfs is seen only by this run and goes with it. $0 is
        // "sh", $1 is small, and the tool's command follows.
        const Run refused = run("unshare",
                                QStringList{"--mount", "--propagation", "private", "--", "sh", "-c",
                                            script, "sh", small} +
                                    command,
                                cardEnvironment());
        QCOMPARE(refused.exitCode, exitCode);
        QVERIFY2(refused.err.contains(message + " " + small), qPrintable(refused.err));
        const QStringList left =
            QString::fromUtf8(readAll(listing)).split('\n', Qt::SkipEmptyParts);
        if (export_) {
            // The files done are whole, with the journal that lets the next run go on; no
            // manifest says the folder is complete.
            QVERIFY2(!left.isEmpty(), qPrintable(left.join('|')));
            for (const QString& line : left) {
                // sha256sum prints "HASH  ./name"; the part after "  ./" is the name and the first
                // 64 characters are the hash.
                const QString name = line.section("  ./", 1);
                if (name == ".quillfen-export.journal") {
                    continue;
                }
                QVERIFY2(name != "MANIFEST.tsv", qPrintable(left.join('|')));
                QCOMPARE(line.left(64).toLatin1(),
                         sha256Hex(exportedFiles(volumes).value(name, "missing")));
            }
        } else {
            // The import leaves nothing in the state folder and nothing written on the card.
            QCOMPARE(left, QStringList());
            const QList<Volume> now = readCard(kSetVolumes, kSetVolume);
            for (int i = 0; i < kSetVolumes; ++i) {
                QCOMPARE(now[i].bytes, mistaken[i].bytes);
            }
        }
        return;
    }

    if (what == "larger") {
        QVERIFY(writeAll(out + "/0004.dsk", randomBytes(kSetVolume + 1, 4)));
    } else {
        // The link is made in every remaining row, but only the symbolic-link row's manifest names
        // it.
        QVERIFY(QFile::link("/etc/passwd", out + "/link.dsk"));
        QByteArray manifest = readAll(out + "/MANIFEST.tsv");
        manifest += badLine;
        QVERIFY(writeAll(out + "/MANIFEST.tsv", manifest));
    }
    // The folder and manifest are taken after the change, so the export below must leave exactly
    // these.
    const QMap<QString, QByteArray> folder = folderFiles(out);
    const QByteArray manifest = readAll(out + "/MANIFEST.tsv");
    QList<Volume> changed = volumes;
    // Volume 1 now differs from the folder, so the import has something to write, and a refused
    // import must leave it as it is.
    changed[0].bytes = randomBytes(kSetVolume, 77);
    writeCard(changed);
    const Run import = importFrom(out);
    QCOMPARE(import.exitCode, exitCode);
    QVERIFY2(import.err.contains(message), qPrintable(import.err));
    QVERIFY2(import.err.contains("nothing was written"), qPrintable(import.err));
    QCOMPARE(readCard(kSetVolumes, kSetVolume)[0].bytes, changed[0].bytes);
    QVERIFY(!QFileInfo::exists(keptDirectory()));
    // The rows about a missing file or a symbolic link are not checked against the export.
    if (what == "bad" && exitCode == 2 && !message.contains("does not exist") &&
        !message.contains("symbolic link")) {
        // The export refuses the same manifest, and leaves the folder as it was.
        const Run refused = exportInto(out);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.err.contains(message), qPrintable(refused.err));
        QCOMPARE(folderFiles(out), folder);
        QCOMPARE(readAll(out + "/MANIFEST.tsv"), manifest);
    }
}

#ifdef QUILLFEN_CARDSET_LOOP
// The root build runs under the root-only main, which the loop device and mount rows need.
QUILLFEN_ROOT_ONLY_MAIN(CardSetTest)
#else
QTEST_GUILESS_MAIN(CardSetTest)
#endif
#include "tst_cardset.moc"
