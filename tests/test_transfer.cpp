/*
 * Checks the pure transfer rules with data-driven tables and no widgets. The rules covered are
 * reading a leading number from text, whether a copy is available, completing a typed name with
 * the file pattern's extension, the confirm prompt, tool argument lists, terminal titles, volume
 * count and limit stepping, and mapping a file type to a pattern. storedLimits, copyAvailabilities
 * and limitSteps are shared tables, so the startup tests and these rules use the same cases. Each
 * slot pair is a _data table fetched row by row by the test slot of the same name.
 */
#include "copyavailability.h"
#include "storedlimits.h"
#include "transfer/choices.h"
#include "transfer/transfer.h"

#include <QTest>

#include <limits>

using quillfen::transfer::Direction;
namespace transfer = quillfen::transfer;

class TransferRules : public QObject {
    Q_OBJECT

private slots:
    // The expected parse skips leading blanks and tabs, takes one optional sign, then digits with
    // at most one point, then an exponent only when digits follow it; anything unreadable gives 0.
    // For example, "50abc" gives 50, "5e+" gives 5 and "1.2.3" gives 1.2.
    void leadingNumberValue_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("plain") << "30" << 30.0;
        QTest::newRow("leading blank") << " 30" << 30.0;
        QTest::newRow("leading tab") << "\t7" << 7.0;
        QTest::newRow("fraction") << "12.9" << 12.9;
        QTest::newRow("half") << "12.5" << 12.5;
        QTest::newRow("negative") << "-5" << -5.0;
        QTest::newRow("plus sign") << "+4" << 4.0;
        QTest::newRow("zero") << "0" << 0.0;
        QTest::newRow("letters") << "abc" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("blanks only") << "   " << 0.0;
        QTest::newRow("stops at letter") << "50abc" << 50.0;
        QTest::newRow("stops at inner blank") << "1 2" << 1.0;
        QTest::newRow("point first") << ".5" << 0.5;
        QTest::newRow("lone point") << "." << 0.0;
        QTest::newRow("sign alone") << "-" << 0.0;
        QTest::newRow("exponent") << "1e3" << 1000.0;
        QTest::newRow("exponent without digits") << "5e" << 5.0;
        QTest::newRow("exponent sign without digits") << "5e+" << 5.0;
        QTest::newRow("tiny exponent") << "1e-400" << 0.0;
        QTest::newRow("second point stops") << "1.2.3" << 1.2;
        // Only ASCII 0 to 9 count as digits, so an Arabic-Indic three reads as no number.
        QTest::newRow("arabic digits are not digits") << QString::fromUtf8("\u0663") << 0.0;
        // Out of range: overflow and underflow told apart by the number's order.
        const double infinity = std::numeric_limits<double>::infinity();
        // Values past the double range become signed infinity, and values below the smallest
        // double become 0.
        QTest::newRow("large exponent") << "1e400" << infinity;
        QTest::newRow("negative large exponent") << "-1e400" << -infinity;
        QTest::newRow("ten thousand digits") << QString(10000, u'9') << infinity;
        // 309 nines is about 1e309, above the largest double of about 1.8e308; the dangling "e-"
        // is ignored and the value still overflows.
        QTest::newRow("many digits, exponent sign without digits")
            << QString(309, u'9') + "e-" << infinity;
        // 1 followed by 400 zeros, times 1e-10, is 1e390, so the small negative exponent cannot
        // bring it back into range.
        QTest::newRow("many digits outweigh a small negative exponent")
            << "1" + QString(400, u'0') + "e-10" << infinity;
        // This is 1e-331, below the smallest subnormal double of about 4.9e-324, so it reads as 0.
        QTest::newRow("many zeros after the point") << "0." + QString(330, u'0') + "1" << 0.0;
        // Exponent digits far beyond any integer range still give infinity or 0, not a wrapped
        // value.
        QTest::newRow("huge exponent digits") << "1e99999999999999999999" << infinity;
        QTest::newRow("huge negative exponent digits") << "1e-99999999999999999999" << 0.0;
    }
    void leadingNumberValue() {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(transfer::leadingNumberValue(text), value);
    }

    void availability_data() {
        QTest::addColumn<bool>("volumeSelected");
        QTest::addColumn<QString>("typedName");
        QTest::addColumn<bool>("available");
        for (const CopyAvailability& row : copyAvailabilities()) {
            QTest::newRow(row.name) << row.volumeSelected << row.typedName << row.available;
        }
    }
    void availability() {
        QFETCH(bool, volumeSelected);
        QFETCH(QString, typedName);
        QFETCH(bool, available);
        QCOMPARE(transfer::copyAvailable(volumeSelected, typedName), available);
    }

    // The pattern's extension, such as .dsk from "*.dsk", is appended unless the name already ends
    // with it ignoring case; "*.*" leaves the name as typed. For example, "GAMES" with "*.dsk"
    // becomes "GAMES.dsk", while "GAMES.DSK" stays.
    void completedName_data() {
        QTest::addColumn<QString>("typedName");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("completed");
        QTest::newRow("all files unchanged") << "GAMES"
                                             << "*.*"
                                             << "GAMES";
        QTest::newRow("all files keeps other extension") << "a.dsk"
                                                         << "*.*"
                                                         << "a.dsk";
        QTest::newRow("appended") << "GAMES"
                                  << "*.dsk"
                                  << "GAMES.dsk";
        QTest::newRow("capitals already there") << "GAMES.DSK"
                                                << "*.dsk"
                                                << "GAMES.DSK";
        QTest::newRow("mixed capitals") << "x.TiDiSk"
                                        << "*.tidisk"
                                        << "x.TiDiSk";
        QTest::newRow("other extension") << "game.tidisk"
                                         << "*.dsk"
                                         << "game.tidisk.dsk";
        // A name shorter than the extension cannot end with it, so the extension is simply
        // appended.
        QTest::newRow("shorter than extension") << "ab"
                                                << "*.tidisk"
                                                << "ab.tidisk";
        // An empty name becomes the extension alone.
        QTest::newRow("empty name") << ""
                                    << "*.dsk"
                                    << ".dsk";
        QTest::newRow("ends without dot") << "xdsk"
                                          << "*.dsk"
                                          << "xdsk.dsk";
        // Blanks are kept, not trimmed, both inside and at the ends of the name.
        QTest::newRow("blank kept") << " a "
                                    << "*.dsk"
                                    << " a .dsk";
        QTest::newRow("only the end counts") << "a.dsk.bak"
                                             << "*.dsk"
                                             << "a.dsk.bak.dsk";
        // Lowering keeps the long s; only case folding would make it an s.
        QTest::newRow("long s is no s")
            << QStringLiteral("game.d\u017Fk") << "*.dsk" << QStringLiteral("game.d\u017Fk.dsk");
    }
    void completedName() {
        QFETCH(QString, typedName);
        QFETCH(QString, pattern);
        QFETCH(QString, completed);
        QCOMPARE(transfer::completedName(typedName, pattern), completed);
    }

    // Lines are separated by carriage returns, and the runs of spaces line up the two values in
    // each prompt.
    void prompts_data() {
        QTest::addColumn<Direction>("direction");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("volume to disk")
            << Direction::VolumeToDisk
            << QString("Copy ...\r\rCF volume: 5\rTo file:        GAMES.dsk");
        QTest::newRow("disk to volume")
            << Direction::DiskToVolume
            << QString("Copy ...\r\rFile:                 GAMES.dsk\rTo CF volume: 5");
    }
    void prompts() {
        QFETCH(Direction, direction);
        QFETCH(QString, prompt);
        QCOMPARE(transfer::prompt(direction, "5", "GAMES.dsk"), prompt);
    }

    void argumentLists_data() {
        QTest::addColumn<Direction>("direction");
        QTest::addColumn<QString>("programDirectory");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QStringList>("arguments");
        // The tool path comes first, then source, then destination: pull gives the volume before
        // the file, and push gives the file before the volume.
        QTest::newRow("pull") << Direction::VolumeToDisk << "/opt/tools"
                              << "/srv/images"
                              << QStringList{"/opt/tools/volpull.exe", "5",
                                             "/srv/images/GAMES.dsk"};
        QTest::newRow("push") << Direction::DiskToVolume << "/opt/tools"
                              << "/srv/images"
                              << QStringList{"/opt/tools/volpush.exe", "/srv/images/GAMES.dsk",
                                             "5"};
        // The separator goes in whatever the directory ends with.
        QTest::newRow("roots give doubled separators")
            << Direction::VolumeToDisk << "/"
            << "/" << QStringList{"//volpull.exe", "5", "//GAMES.dsk"};
        // Spaces are not split, so each path stays one list element.
        QTest::newRow("spaces stay inside one argument")
            << Direction::DiskToVolume << "/my tools"
            << "/my images" << QStringList{"/my tools/volpush.exe", "/my images/GAMES.dsk", "5"};
    }
    void argumentLists() {
        QFETCH(Direction, direction);
        QFETCH(QString, programDirectory);
        QFETCH(QString, directory);
        QFETCH(QStringList, arguments);
        QCOMPARE(transfer::argumentList(direction, programDirectory, "5", directory, "GAMES.dsk"),
                 arguments);
    }

    void terminalTitles_data() {
        QTest::addColumn<Direction>("direction");
        QTest::addColumn<QString>("title");
        QTest::newRow("pull") << Direction::VolumeToDisk << "volpull.exe: volume 5 to GAMES.dsk";
        QTest::newRow("push") << Direction::DiskToVolume << "volpush.exe: GAMES.dsk to volume 5";
    }
    void terminalTitles() {
        QFETCH(Direction, direction);
        QFETCH(QString, title);
        QCOMPARE(transfer::terminalTitle(direction, "5", "GAMES.dsk"), title);
    }

    // The third element is the directory, "/", and the name verbatim, with no quoting, escaping or
    // splitting, and the list keeps exactly three elements.
    void hostileNameIsOneArgument() {
        const QString hostile = "a\" ; rm -rf ~ `id` $(id) $HOME\nb";
        const QStringList arguments =
            transfer::argumentList(Direction::VolumeToDisk, "/p", "7", "/d", hostile);
        QCOMPARE(arguments.size(), 3);
        QCOMPARE(arguments.at(2), "/d/" + hostile);
    }

    // Uses the same storedLimits rows as the startup test, where a stored limit text sets the
    // number of volume rows.
    void volumeCount_data() {
        QTest::addColumn<QString>("limitText");
        QTest::addColumn<int>("count");
        for (const StoredLimit& limit : storedLimits()) {
            QTest::newRow(limit.name) << limit.text << limit.entries;
        }
    }
    void volumeCount() {
        QFETCH(QString, limitText);
        QFETCH(int, count);
        QCOMPARE(transfer::volumeCount(limitText), count);
    }

    // Steps the limit text by the given amount, with 300 passed as the upper bound; expected
    // results come from the shared limitSteps table.
    void limitAfterStep_data() {
        QTest::addColumn<QString>("limitText");
        QTest::addColumn<int>("by");
        QTest::addColumn<int>("chosen");
        for (const LimitStep& step : limitSteps()) {
            QTest::newRow(step.name) << step.text << step.by << step.chosen;
        }
    }
    void limitAfterStep() {
        QFETCH(QString, limitText);
        QFETCH(int, by);
        QFETCH(int, chosen);
        QCOMPARE(transfer::limitAfterStep(limitText, by, 300), chosen);
    }

    // Only the exact texts "*.tidisk" and "*.dsk" map to themselves; anything else, including
    // capitals, a leading blank, typed text or an empty string, gives "*.*".
    void filePattern_data() {
        QTest::addColumn<QString>("fileType");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("tidisk") << "*.tidisk"
                                << "*.tidisk";
        QTest::newRow("dsk") << "*.dsk"
                             << "*.dsk";
        QTest::newRow("all files") << "All files"
                                   << "*.*";
        QTest::newRow("capitals are another text") << "*.DSK"
                                                   << "*.*";
        QTest::newRow("blank before") << " *.dsk"
                                      << "*.*";
        QTest::newRow("typed text") << "Combo1"
                                    << "*.*";
        QTest::newRow("empty") << ""
                               << "*.*";
    }
    void filePattern() {
        QFETCH(QString, fileType);
        QFETCH(QString, pattern);
        QCOMPARE(transfer::filePattern(fileType), pattern);
    }
};

// No QApplication is made, because these rules create no widgets.
QTEST_APPLESS_MAIN(TransferRules)
#include "test_transfer.moc"
