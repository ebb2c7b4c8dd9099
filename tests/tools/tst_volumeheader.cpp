// What a volume holds, told from its first 256 bytes: the lines of --list-volumes for people
// and for programs, from headers made here byte by byte.
#include <QByteArray>
#include <QRandomGenerator>
#include <QtTest>

#include "volumeheader.h"

namespace {

constexpr qint64 kVolumeSize = 409600;  // 1600 sectors

// A bitmap of 200 bytes with the units first..last marked used.
QByteArray bitmapMarking(int first, int last, QByteArray bitmap = QByteArray(200, '\0')) {
    // Unit n is bit n % 8 of byte n / 8, least significant bit first: unit 10 sets bit 2 of byte
    // 1, so the 200 bytes hold units 0 to 1599.
    for (int unit = first; unit <= last; ++unit) {
        bitmap[unit / 8] = char(quint8(bitmap[unit / 8]) | (1U << (unit % 8)));
    }
    return bitmap;
}

// A disk's first sector: name (padded with blanks to 10 bytes), sectors, 9 sectors per track,
// DSK, the protection byte, and the bitmap from byte 56.
QByteArray diskHeader(const QByteArray& name, int sectors, char protection,
                      const QByteArray& bitmap) {
    // Names longer than 10 bytes are cut to 10; the row with control bytes uses exactly 10.
    QByteArray header = name.leftJustified(10, ' ', true);
    // The sector count is big-endian in bytes 10 and 11: 1440 is 0x05A0, written as 0x05 then
    // 0xA0.
    header += char(sectors >> 8);
    header += char(sectors & 0xff);
    header += char(9);
    // "DSK" sits at bytes 13 to 15, the bytes the noise row and the 15-byte volume are checked
    // against.
    header += "DSK";
    header += protection;
    // At this point the header holds 17 bytes, so 39 zero bytes bring the bitmap to byte 56, and
    // it ends at byte 256.
    header += QByteArray(56 - header.size(), '\0');
    header += bitmap;
    return header;
}

}  // namespace

// Runs one data-driven check: lines_data builds each header and its expected outputs, and lines
// parses each row once and compares both the human line and the tab-separated line.
class VolumeHeaderTest : public QObject {
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
};

void VolumeHeaderTest::lines_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("volumeSize");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("tsv");

    // 1440 sectors fit in the 1600 units, one sector to a unit, so 360 marked units are 360 used
    // sectors.
    QTest::newRow("a disk") << diskHeader("GAMES", 1440, ' ', bitmapMarking(0, 359)) << kVolumeSize
                            << 1 << 3 << "  1  GAMES       disk, 360 of 1440 sectors used"
                            << QByteArray("1\tdisk\tGAMES\t360\t1440\t");
    QTest::newRow("a protected disk")
        << diskHeader("UTILS", 1440, 'P', bitmapMarking(0, 1421)) << kVolumeSize << 3 << 3
        << "  3  UTILS       disk, 1422 of 1440 sectors used, protected"
        << QByteArray("3\tdisk\tUTILS\t1422\t1440\tprotected");
    // Width 4 right-aligns 42 as "  42"; two blanks then separate it from the name, padded to 10.
    QTest::newRow("a disk of one sector, a wide number")
        << diskHeader("ONE", 1, ' ', bitmapMarking(0, 0)) << kVolumeSize << 42 << 4
        << "  42  ONE         disk, 1 of 1 sector used" << QByteArray("42\tdisk\tONE\t1\t1\t");
    // Each of the three fill bytes, repeated over the whole header, reads as empty.
    for (const char fill : {'\x00', '\xe5', '\xff'}) {
        QTest::addRow("empty, filled with %02x", quint8(fill))
            << QByteArray(256, fill) << kVolumeSize << 2 << 3 << "  2  (empty)"
            << QByteArray("2\tempty\t\t\t\t");
    }
    QByteArray noise(256, '\0');
    // A fixed seed gives the same 256 bytes on every run: 64 words of 4 bytes.
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(noise.data()), 64);
    // Guards the row: noise that happened to hold DSK would be read as a disk.
    QVERIFY(noise.mid(13, 3) != "DSK");
    QTest::newRow("random bytes") << noise << kVolumeSize << 4 << 3
                                  << "  4  (not a disk: unknown content)"
                                  << QByteArray("4\tunknown\t\t\t\t");
    // A single different byte is enough to stop the header from reading as empty.
    QTest::newRow("zeros but one byte")
        << QByteArray(255, '\0') + '\x01' << kVolumeSize << 4 << 3
        << "  4  (not a disk: unknown content)" << QByteArray("4\tunknown\t\t\t\t");
    QTest::newRow("all blanks, no fill value")
        << QByteArray(256, ' ') << kVolumeSize << 4 << 3 << "  4  (not a disk: unknown content)"
        << QByteArray("4\tunknown\t\t\t\t");
    // Tabs, escapes and bytes from 0x7f become \t or \xNN escapes and a backslash is doubled; the
    // name's trailing blank is dropped, so only two blanks come before "disk".
    QTest::newRow("a name with control bytes and bytes from 0x80")
        << diskHeader(QByteArray("A\t\x1b[J\xc3\xa9\\\x7f "), 360, ' ', bitmapMarking(0, 9))
        << kVolumeSize << 5 << 3 << R"(  5  A\t\x1b[J\xc3\xa9\\\x7f  disk, 10 of 360 sectors used)"
        << QByteArray(R"(5	disk	A\t\x1b[J\xc3\xa9\\\x7f	10	360	)");
    // Two sectors to a unit: 3200 sectors in the 1600 bits.
    QTest::newRow("more sectors than the volume holds")
        << diskHeader("BIG", 3200, ' ', bitmapMarking(0, 99)) << kVolumeSize << 6 << 3
        << "  6  BIG         disk, 200 of 3200 sectors used, more than the volume holds (1600)"
        << QByteArray("6\tdisk\tBIG\t200\t3200\tlarger-than-volume");
    // In the tab-separated line, protected comes before larger-than-volume, joined by a comma.
    QTest::newRow("more sectors than the volume holds, protected")
        << diskHeader("BIG", 3200, 'P', bitmapMarking(0, 99)) << kVolumeSize << 6 << 3
        << "  6  BIG         disk, 200 of 3200 sectors used, more than the volume holds (1600), "
           "protected"
        << QByteArray("6\tdisk\tBIG\t200\t3200\tprotected,larger-than-volume");
    // 3199 sectors: two to a unit still, and the last of the 1600 units holds one sector alone.
    QTest::newRow("3199 sectors, every unit used")
        << diskHeader("ODD", 3199, ' ', bitmapMarking(0, 1599)) << kVolumeSize << 6 << 3
        << "  6  ODD         disk, 3199 of 3199 sectors used, more than the volume holds (1600)"
        << QByteArray("6\tdisk\tODD\t3199\t3199\tlarger-than-volume");
    // A single bit set past sector 360 leaves out the used count, in the human line and the
    // tab-separated line alike.
    QTest::newRow("a bit past the last sector")
        << diskHeader("ODD", 360, ' ', bitmapMarking(500, 500, bitmapMarking(0, 99))) << kVolumeSize
        << 7 << 3 << "  7  ODD         disk, 360 sectors" << QByteArray("7\tdisk\tODD\t\t360\t");
    // Unlike the single stray bit, bits set from unit 360 through 1599 still give a count of the
    // 100 units before them.
    QTest::newRow("every bit past the last sector set")
        << diskHeader("FULL", 360, ' ', bitmapMarking(360, 1599, bitmapMarking(0, 99)))
        << kVolumeSize << 7 << 3 << "  7  FULL        disk, 100 of 360 sectors used"
        << QByteArray("7\tdisk\tFULL\t100\t360\t");
    // Units 0 and 1 are unmarked here, and the used count is left out.
    QTest::newRow("the header's own sector not marked")
        << diskHeader("HOLE", 360, ' ', bitmapMarking(2, 9)) << kVolumeSize << 8 << 3
        << "  8  HOLE        disk, 360 sectors" << QByteArray("8\tdisk\tHOLE\t\t360\t");
    // A zero sector count gives no used count, even with bit 0 set.
    QTest::newRow("no sectors") << diskHeader("NONE", 0, ' ', bitmapMarking(0, 0)) << kVolumeSize
                                << 8 << 3 << "  8  NONE        disk, 0 sectors"
                                << QByteArray("8\tdisk\tNONE\t\t0\t");
    // Ten blanks as a name still fill the padded column but leave the tab-separated name empty.
    QTest::newRow("a name of blanks")
        << diskHeader("", 360, ' ', bitmapMarking(0, 1)) << kVolumeSize << 9 << 3
        << "  9              disk, 2 of 360 sectors used" << QByteArray("9\tdisk\t\t2\t360\t");
    // A volume smaller than a header: what there is of it, and no bitmap.
    QTest::newRow("a volume of 100 bytes")
        << diskHeader("TINY", 1440, ' ', bitmapMarking(0, 359)).left(100) << qint64(100) << 10 << 3
        << " 10  TINY        disk, 1440 sectors, more than the volume holds (100 bytes, less than "
           "a sector: only those were read)"
        << QByteArray("10\tdisk\tTINY\t\t1440\tlarger-than-volume");
    // Fifteen bytes end inside "DSK" (bytes 13 and 14 only), so the volume is not a disk.
    QTest::newRow("a volume of 15 bytes")
        << diskHeader("TINY", 1440, ' ', {}).left(15) << qint64(15) << 10 << 3
        << " 10  (not a disk: unknown content)" << QByteArray("10\tunknown\t\t\t\t");
}

void VolumeHeaderTest::lines() {
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, volumeSize);
    QFETCH(int, number);
    QFETCH(int, width);
    QFETCH(QString, line);
    QFETCH(QByteArray, tsv);

    // The volume size goes to the parser and to volumeLine, which prints it, but volumeTsvLine
    // gets only the parsed header.
    const quillfen::VolumeHeader header = quillfen::readVolumeHeader(
        std::string_view(bytes.constData(), std::size_t(bytes.size())), quint64(volumeSize));
    QCOMPARE(QString::fromStdString(
                 quillfen::volumeLine(quint64(number), width, header, quint64(volumeSize))),
             line);
    QCOMPARE(QByteArray::fromStdString(quillfen::volumeTsvLine(quint64(number), header)), tsv);
}

QTEST_APPLESS_MAIN(VolumeHeaderTest)
#include "tst_volumeheader.moc"
