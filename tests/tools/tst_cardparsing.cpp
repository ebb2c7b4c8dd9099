// The parsing in the quillfen_card library: VOLUME, volume sizes, card.conf, how card.conf
// and the environment combine, how outside texts are made safe to show, and the grant record:
// what may stand in a rule, and what is read back as a grant.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/sysmacros.h>

#include <optional>
#include <string>

#include "card.h"
#include "datalock.h"
#include "grantrecord.h"
#include "mounttable.h"
#include "printable.h"

using quillfen::CardSettings;
using quillfen::Environment;

namespace {

// Turns one text column into an optional: with set false the result is nullopt, so a row can tell
// an unset variable ("-" in the data columns) apart from one that is set to the empty string.
std::optional<std::string> optionalText(const QString& text, bool set) {
    return set ? std::optional<std::string>(text.toStdString()) : std::nullopt;
}

// Creates the file's parent folders first, then truncates and writes it. A failed QVERIFY or
// QCOMPARE here returns only from this helper, and callers do not check that, so the calling test
// goes on but is already marked as failed.
void writeFile(const QString& path, const QByteArray& content) {
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    // QFile::write returns the number of bytes written, or -1, so comparing it to the content's
    // size catches a short write as well as an error.
    QCOMPARE(file.write(content), content.size());
}

}  // namespace

// Each pair of slots follows the QtTest data pattern: the _data slot declares columns and adds
// named rows, then QtTest runs the matching slot once per row, and QFETCH reads each column by its
// name and type.
class CardParsingTest : public QObject {
    Q_OBJECT

private slots:
    void parseVolumeNumber_data();
    void parseVolumeNumber();
    void parseVolumeSize_data();
    void parseVolumeSize();
    void parseCardConfig_data();
    void parseCardConfig();
    void cardConfigPath_data();
    void cardConfigPath();
    void loadCardSettings_data();
    void loadCardSettings();
    void openCard_data();
    void openCard();
    void printable_data();
    void printable();
    void shellWord_data();
    void shellWord();
    void mountInfo_data();
    void mountInfo();
    void swaps_data();
    void swaps();
    void fstab_data();
    void fstab();
    void plainGrantValue_data();
    void plainGrantValue();
    void sameReader_data();
    void sameReader();
    void usersMediaFolder_data();
    void usersMediaFolder();
    void userId_data();
    void userId();
    void grantFileName_data();
    void grantFileName();
    void parseGrantFile_data();
    void parseGrantFile();
    void dataLockName_data();
    void dataLockName();
};

// Volume numbers count from 1 up to the card's volume count. So expected 0 marks a refused text,
// and fragment is a part that the error must then contain.
void CardParsingTest::parseVolumeNumber_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<quint64>("count");
    QTest::addColumn<quint64>("expected");  // 0: refused
    QTest::addColumn<QString>("fragment");

    // This is the message part for a card of 5 volumes. It names the whole valid range, so every
    // row refused for its text or its range with count 5 shares it.
    const QString range = "valid volumes on this card are 1 to 5";
    QTest::newRow("first") << QByteArray("1") << quint64(5) << quint64(1) << QString();
    QTest::newRow("last") << QByteArray("5") << quint64(5) << quint64(5) << QString();
    // Leading zeros are accepted as plain decimal, so "007" is 7.
    QTest::newRow("leading zeros") << QByteArray("007") << quint64(9) << quint64(7) << QString();
    // The count is the largest 64-bit value, so accepting it shows that the range check does not
    // overflow at the top end.
    QTest::newRow("largest number")
        << QByteArray("18446744073709551615") << quint64(18446744073709551615ULL)
        << quint64(18446744073709551615ULL) << QString();
    QTest::newRow("zero") << QByteArray("0") << quint64(5) << quint64(0) << range;
    QTest::newRow("after the last") << QByteArray("6") << quint64(5) << quint64(0) << range;
    // A sign of either kind is refused, as are blanks and a "0x" prefix in the rows below. Only
    // bare ASCII digits make a number.
    QTest::newRow("negative") << QByteArray("-1") << quint64(5) << quint64(0) << range;
    QTest::newRow("plus sign") << QByteArray("+1") << quint64(5) << quint64(0) << range;
    QTest::newRow("trailing letter") << QByteArray("5x") << quint64(5) << quint64(0) << range;
    QTest::newRow("empty") << QByteArray("") << quint64(5) << quint64(0) << range;
    QTest::newRow("leading blank") << QByteArray(" 1") << quint64(5) << quint64(0) << range;
    QTest::newRow("trailing blank") << QByteArray("1 ") << quint64(5) << quint64(0) << range;
    QTest::newRow("hexadecimal") << QByteArray("0x1") << quint64(5) << quint64(0) << range;
    QTest::newRow("arabic-indic digit")
        << QByteArray("\xD9\xA3") << quint64(5) << quint64(0) << range;
    // Thirty digits overflow 64 bits. The row expects the same range message rather than a
    // different kind of error.
    QTest::newRow("30 digits") << QByteArray("123456789012345678901234567890") << quint64(5)
                               << quint64(0) << range;
    // One past the 64-bit maximum must be refused, not wrapped to 0. The message then prints the
    // count in full.
    QTest::newRow("one past 64 bits")
        << QByteArray("18446744073709551616") << quint64(18446744073709551615ULL) << quint64(0)
        << QString("valid volumes on this card are 1 to 18446744073709551615");
    // A count of 0 leaves no valid range, so the message says the card holds no volume instead of
    // giving a range of 1 to 0.
    QTest::newRow("card without volumes")
        << QByteArray("1") << quint64(0) << quint64(0) << QString("holds no volume");
}

// The result converts to bool. On failure it carries error; on success, value points to the
// number.
void CardParsingTest::parseVolumeNumber() {
    QFETCH(QByteArray, text);
    QFETCH(quint64, count);
    QFETCH(quint64, expected);
    QFETCH(QString, fragment);

    const auto result = quillfen::parseVolumeNumber(text.toStdString(), count);
    if (expected == 0) {
        QVERIFY(!result);
        // The error is passed as the failure message, so a failing row shows the text that was
        // actually produced.
        QVERIFY2(QString::fromStdString(result.error).contains(fragment), result.error.c_str());
        QVERIFY(QUtf8StringView(result.error).isValidUtf8());
    } else {
        QVERIFY2(bool(result), result.error.c_str());
        // The check is made through quint64, so it shows the full parsed value and not a narrowed
        // one.
        QCOMPARE(quint64(*result.value), expected);
    }
}

// A bare number is bytes. K or k multiplies by 1024 and M or m by 1048576. The result must fit a
// signed 64-bit off_t, so it can be at most 9223372036854775807.
void CardParsingTest::parseVolumeSize_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<quint64>("expected");  // 0: refused
    QTest::addColumn<QString>("fragment");

    QTest::newRow("bytes") << QByteArray("409600") << quint64(409600) << QString();
    QTest::newRow("one byte") << QByteArray("1") << quint64(1) << QString();
    // 400K is 400 × 1024 = 409600 bytes.
    QTest::newRow("K") << QByteArray("400K") << quint64(400 * 1024) << QString();
    QTest::newRow("k") << QByteArray("400k") << quint64(400 * 1024) << QString();
    QTest::newRow("M") << QByteArray("3M") << quint64(3 * 1024 * 1024) << QString();
    QTest::newRow("m") << QByteArray("1m") << quint64(1024 * 1024) << QString();
    QTest::newRow("largest offset")
        << QByteArray("9223372036854775807") << quint64(9223372036854775807ULL) << QString();
    // 8796093022207 × 1048576 = 9223372036853727232. That is 2^63 − 2^20, the largest whole number
    // of M that still fits in off_t.
    QTest::newRow("largest M") << QByteArray("8796093022207M")
                               << quint64(8796093022207ULL * 1048576ULL) << QString();
    // Zero is refused as too small, and a suffix does not change that: 0K is still 0 bytes.
    QTest::newRow("zero") << QByteArray("0") << quint64(0) << QString("at least 1 byte");
    QTest::newRow("zero K") << QByteArray("0K") << quint64(0) << QString("at least 1 byte");
    // All of these fail the grammar: empty, a suffix alone, a sign, a decimal point, a suffix
    // other than K or M, two suffixes, and a blank between number and suffix.
    QTest::newRow("empty") << QByteArray("") << quint64(0) << QString("not a volume size");
    QTest::newRow("suffix only") << QByteArray("K") << quint64(0) << QString("not a volume size");
    QTest::newRow("negative") << QByteArray("-1") << quint64(0) << QString("not a volume size");
    QTest::newRow("fraction") << QByteArray("1.5M") << quint64(0) << QString("not a volume size");
    QTest::newRow("unknown suffix")
        << QByteArray("1G") << quint64(0) << QString("not a volume size");
    QTest::newRow("two suffixes") << QByteArray("1KK") << quint64(0)
                                  << QString("not a volume size");
    QTest::newRow("blank inside") << QByteArray("400 K") << quint64(0)
                                  << QString("not a volume size");
    // 2^63 is one past off_t. It is reported as too large, which is a different message from a
    // grammar error.
    QTest::newRow("past off_t") << QByteArray("9223372036854775808") << quint64(0)
                                << QString("too large");
    // 8796093022208 is 2^43, and 2^43 × 2^20 = 2^63. So one more M than the largest row overflows
    // off_t.
    QTest::newRow("M past off_t") << QByteArray("8796093022208M") << quint64(0)
                                  << QString("too large");
    // Thirty digits overflow even before the suffix is applied. The error is still "too large",
    // not "not a volume size", so an overflow while reading digits is told apart from bad grammar.
    QTest::newRow("30 digits") << QByteArray("123456789012345678901234567890") << quint64(0)
                               << QString("too large");
    // A long text is shortened in the message, never inside a character.
    QTest::newRow("long text cut before a character")
        << QByteArray(39, 'a') + QByteArray("\xc3\xa4x") << quint64(0)
        << QString("'" + QString(39, u'a') + "...'");
}

// Same shape as parseVolumeNumber, but without a volume count, and expected 0 marks a refused text
// because a size of 0 is itself refused.
void CardParsingTest::parseVolumeSize() {
    QFETCH(QByteArray, text);
    QFETCH(quint64, expected);
    QFETCH(QString, fragment);

    const auto result = quillfen::parseVolumeSize(text.toStdString());
    if (expected == 0) {
        QVERIFY(!result);
        QVERIFY2(QString::fromStdString(result.error).contains(fragment), result.error.c_str());
        // Even when the input is not UTF-8, the error text must be valid UTF-8.
        QVERIFY(QUtf8StringView(result.error).isValidUtf8());
    } else {
        QVERIFY2(bool(result), result.error.c_str());
        QCOMPARE(quint64(*result.value), expected);
    }
}

void CardParsingTest::parseCardConfig_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("card");      // empty: not set
    QTest::addColumn<quint64>("size");      // 0: not set
    QTest::addColumn<QString>("fragment");  // empty: accepted

    // An empty file is accepted and sets neither key, so card.conf may exist with nothing in it.
    QTest::newRow("empty") << QByteArray() << QString() << quint64(0) << QString();
    QTest::newRow("comments and blank lines")
        << QByteArray("# Quillfen\n\n   # indented comment\n\t\n") << QString() << quint64(0)
        << QString();
    // Blanks around the equals sign are dropped from both key and value.
    QTest::newRow("both keys") << QByteArray("card = /dev/sdb\nvolume_size = 400K\n")
                               << QString("/dev/sdb") << quint64(409600) << QString();
    // Values are taken as given with no blanks around '=', and the last line is read even with no
    // line feed after it.
    QTest::newRow("no blanks, no final newline")
        << QByteArray("volume_size=4096\ncard=/images/cf.img") << QString("/images/cf.img")
        << quint64(4096) << QString();
    // A CR before the LF and tabs used as blanks are both stripped, so "\tcard\t=\t/dev/sdc\r"
    // gives the key card and the value /dev/sdc.
    QTest::newRow("CRLF and tabs") << QByteArray("\tcard\t=\t/dev/sdc\r\nvolume_size = 1M\r\n")
                                   << QString("/dev/sdc") << quint64(1048576) << QString();
    // A UTF-8 byte order mark at the start of the file is skipped, so the first key is still
    // recognised.
    QTest::newRow("byte order mark") << QByteArray(
                                            "\xEF\xBB\xBF"
                                            "card = /dev/sdd\n")
                                     << QString("/dev/sdd") << quint64(0) << QString();
    // A '#' starts a comment only at the start of a line, after any blanks. Inside a value it and
    // the blanks are kept, so the path is used exactly as written.
    QTest::newRow("hash and blanks inside the path")
        << QByteArray("card = /cards/my card #2.img\n") << QString("/cards/my card #2.img")
        << quint64(0) << QString();
    QTest::newRow("unknown key") << QByteArray("card = /dev/sdb\n\nvolume = 3\n") << QString()
                                 << quint64(0) << QString("card.conf:3: unknown key 'volume'");
    // Keys are matched byte for byte, so "Card" is an unknown key.
    QTest::newRow("keys are case-sensitive")
        << QByteArray("Card = /dev/sdb\n") << QString() << quint64(0)
        << QString("card.conf:1: unknown key 'Card'");
    // A line that starts with '=' has an empty key, reported as unknown key ''.
    QTest::newRow("no key") << QByteArray("= /dev/sdb\n") << QString() << quint64(0)
                            << QString("card.conf:1: unknown key ''");
    QTest::newRow("no equals sign") << QByteArray("# cf\ncard /dev/sdb\n") << QString()
                                    << quint64(0) << QString("card.conf:2: expected 'key = value'");
    QTest::newRow("empty card") << QByteArray("card =\n") << QString() << quint64(0)
                                << QString("card.conf:1: card has no value");
    // The card must be an absolute path when it comes from card.conf.
    QTest::newRow("relative card") << QByteArray("card = sdb\n") << QString() << quint64(0)
                                   << QString("card.conf:1: card must be an absolute path");
    // The size error is the message from parseVolumeSize behind a "volume_size: " prefix, so the
    // same wording reaches the user from both places.
    QTest::newRow("zero size") << QByteArray("volume_size = 0\n") << QString() << quint64(0)
                               << QString("card.conf:1: volume_size: the volume size must be");
    QTest::newRow("bad size") << QByteArray("card = /dev/sdb\nvolume_size = 400 KiB\n") << QString()
                              << quint64(0)
                              << QString("card.conf:2: volume_size: '400 KiB' is not a volume");
    // A repeated key is refused on its second line, and the message names the line where it was
    // first set.
    QTest::newRow("card twice") << QByteArray("card = /dev/sdb\ncard = /dev/sdc\n") << QString()
                                << quint64(0)
                                << QString("card.conf:2: card is already set on line 1");
    QTest::newRow("size twice") << QByteArray("volume_size = 1K\n#\nvolume_size = 1K\n")
                                << QString() << quint64(0)
                                << QString("card.conf:3: volume_size is already set on line 1");
    // A path would end at the NUL: the card would be another file than the line names.
    const QByteArray nul(1, '\0');
    // The message quotes the line's text up to the NUL after the "card.conf:2:" prefix.
    QTest::newRow("NUL in the card's path")
        << QByteArray("# cf\ncard = /images/cf.img" + nul + ".old\n") << QString() << quint64(0)
        << QString("card.conf:2: the line holds a NUL byte: 'card = /images/cf.img");
    QTest::newRow("NUL in a volume size")
        << QByteArray("volume_size = 4K" + nul + "\n") << QString() << quint64(0)
        << QString("card.conf:1: the line holds a NUL byte");
    // A NUL is refused even in a comment, so the check is made on every line before the line is
    // sorted into comment or key.
    QTest::newRow("NUL in a comment")
        << QByteArray("card = /dev/sdb\n#" + nul + "\n") << QString() << quint64(0)
        << QString("card.conf:2: the line holds a NUL byte");
}

// The path given as the second argument is the prefix of every error, so the test looks for
// "/home/u/" in front of each "card.conf:N:" fragment.
void CardParsingTest::parseCardConfig() {
    QFETCH(QByteArray, text);
    QFETCH(QString, card);
    QFETCH(quint64, size);
    QFETCH(QString, fragment);

    const auto result = quillfen::parseCardConfig(text.toStdString(), "/home/u/card.conf");
    // A non-empty fragment means the text must be refused. The check then returns early and reads
    // nothing from value.
    if (!fragment.isEmpty()) {
        QVERIFY(!result);
        QVERIFY2(QString::fromStdString(result.error).contains("/home/u/" + fragment),
                 result.error.c_str());
        return;
    }
    QVERIFY2(bool(result), result.error.c_str());
    // Each key is checked both for whether it is present and for its value, so a key that is set
    // by mistake fails the test just as a wrong value does.
    QCOMPARE(result.value->card.has_value(), !card.isEmpty());
    if (!card.isEmpty()) {
        QCOMPARE(QString::fromStdString(*result.value->card), card);
    }
    QCOMPARE(result.value->volumeSize.has_value(), size != 0);
    if (size != 0) {
        QCOMPARE(quint64(*result.value->volumeSize), size);
    }
}

// xdg uses "-" for unset. home is always passed as set, so an empty home column means HOME is set
// to the empty string.
void CardParsingTest::cardConfigPath_data() {
    QTest::addColumn<QString>("xdg");  // "-": unset
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");

    // A set, absolute XDG_CONFIG_HOME is used as is, with "Quillfen/card.conf" joined under it.
    QTest::newRow("XDG_CONFIG_HOME") << "/x/cfg"
                                     << "/home/u"
                                     << "/x/cfg/Quillfen/card.conf";
    QTest::newRow("XDG_CONFIG_HOME unset") << "-"
                                           << "/home/u"
                                           << "/home/u/.config/Quillfen/card.conf";
    // An empty XDG_CONFIG_HOME and a relative one, as in the next row, are both treated like an
    // unset one, and the path falls back to HOME/.config.
    QTest::newRow("XDG_CONFIG_HOME empty") << ""
                                           << "/home/u"
                                           << "/home/u/.config/Quillfen/card.conf";
    QTest::newRow("XDG_CONFIG_HOME relative") << "cfg"
                                              << "/home/u"
                                              << "/home/u/.config/Quillfen/card.conf";
    // With XDG_CONFIG_HOME unset and HOME empty there is no base folder, and the result is the
    // empty string.
    QTest::newRow("nothing usable") << "-"
                                    << ""
                                    << "";
}

void CardParsingTest::cardConfigPath() {
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(QString, expected);

    // The environment is built by hand, so the test never reads the real process environment.
    Environment env;
    env.xdgConfigHome = optionalText(xdg, xdg != "-");
    env.home = optionalText(home, true);
    QCOMPARE(QString::fromStdString(quillfen::cardConfigPath(env)), expected);
}

// In the data columns "-" marks a variable as unset, "" as set but empty. The rows show that each
// variable overrides its own key from card.conf, that an empty variable counts as unset, and that
// the size defaults to 409600 bytes (400K) when nothing sets it.
void CardParsingTest::loadCardSettings_data() {
    QTest::addColumn<QByteArray>("config");  // "-": no card.conf, "DIR": a directory
    QTest::addColumn<QString>("envCard");    // "-": unset
    QTest::addColumn<QString>("envSize");    // "-": unset
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("cardSource");  // "FILE": the card.conf path
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QString>("fragment");  // of the error, or of the warning when accepted

    const QByteArray conf("card = /dev/sdb\nvolume_size = 1K\n");
    const QByteArray broken("card = /dev/sdb\nsize = 3\n");
    // Nothing set is still accepted: the card and its source are empty and the size is the
    // default. An empty card is left for the caller to refuse.
    QTest::newRow("nothing set") << QByteArray("-") << "-"
                                 << "-"
                                 << ""
                                 << "" << quint64(409600) << "";
    QTest::newRow("card.conf") << conf << "-"
                               << "-"
                               << "/dev/sdb"
                               << "FILE" << quint64(1024) << "";
    QTest::newRow("card.conf without volume_size") << QByteArray("card = /dev/sdb\n") << "-"
                                                   << "-"
                                                   << "/dev/sdb"
                                                   << "FILE" << quint64(409600) << "";
    QTest::newRow("QUILLFEN_CARD wins") << conf << "/dev/sdc"
                                        << "-"
                                        << "/dev/sdc"
                                        << "QUILLFEN_CARD" << quint64(1024) << "";
    QTest::newRow("QUILLFEN_VOLUME_SIZE wins") << conf << "-"
                                               << "2K"
                                               << "/dev/sdb"
                                               << "FILE" << quint64(2048) << "";
    // A relative card path is accepted from QUILLFEN_CARD, although card.conf refuses one.
    QTest::newRow("both variables win") << conf << "card.img"
                                        << "512"
                                        << "card.img"
                                        << "QUILLFEN_CARD" << quint64(512) << "";
    QTest::newRow("empty variables count as unset") << conf << ""
                                                    << ""
                                                    << "/dev/sdb"
                                                    << "FILE" << quint64(1024) << "";
    QTest::newRow("variables without card.conf") << QByteArray("-") << "/dev/sde"
                                                 << "3M"
                                                 << "/dev/sde"
                                                 << "QUILLFEN_CARD" << quint64(3145728) << "";
    // A bad QUILLFEN_VOLUME_SIZE is an error even though card.conf is valid and sets a size of its
    // own.
    QTest::newRow("bad QUILLFEN_VOLUME_SIZE")
        << conf << "-"
        << "12x"
        << ""
        << "" << quint64(0) << "the environment variable QUILLFEN_VOLUME_SIZE is wrong: '12x'";
    // With only one variable set, card.conf is still needed for the other key, so its error is
    // fatal.
    QTest::newRow("bad card.conf with only QUILLFEN_CARD")
        << broken << "/dev/sdc"
        << "-"
        << ""
        << "" << quint64(0) << "card.conf:2: unknown key 'size'";
    QTest::newRow("bad card.conf with only QUILLFEN_VOLUME_SIZE")
        << broken << "-"
        << "1K"
        << ""
        << "" << quint64(0) << "card.conf:2: unknown key 'size'";
    // With both variables set nothing is taken from card.conf. Its error becomes a warning with
    // the path, the list of known keys and a note on why it is ignored.
    QTest::newRow("bad card.conf, not needed with both variables")
        << broken << "/dev/sdc"
        << "1K"
        << "/dev/sdc"
        << "QUILLFEN_CARD" << quint64(1024)
        << "@CONF@:2: unknown key 'size'; the known keys are card and volume_size "
           "(ignored, as QUILLFEN_CARD and QUILLFEN_VOLUME_SIZE are both set)";
    // A folder where card.conf should be is a read error, and with both variables set it also
    // becomes only a warning.
    QTest::newRow("unreadable card.conf, not needed with both variables")
        << QByteArray("DIR") << "/dev/sdc"
        << "2K"
        << "/dev/sdc"
        << "QUILLFEN_CARD" << quint64(2048) << "@CONF@: not a regular file";
    // Empty variables count as unset, so card.conf is still needed and its error is fatal.
    QTest::newRow("empty variables do not make card.conf unneeded")
        << broken << ""
        << ""
        << ""
        << "" << quint64(0) << "card.conf:2: unknown key 'size'";
}

// card.conf goes under a temporary folder that becomes XDG_CONFIG_HOME, so cardConfigPath resolves
// to it. HOME points to a folder that is never created, so only that card.conf can be found.
void CardParsingTest::loadCardSettings() {
    QFETCH(QByteArray, config);
    QFETCH(QString, envCard);
    QFETCH(QString, envSize);
    QFETCH(QString, card);
    QFETCH(QString, cardSource);
    QFETCH(quint64, size);
    QFETCH(QString, fragment);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString configPath = dir.filePath("config/Quillfen/card.conf");
    // "DIR" creates a folder at the file's own path, so opening card.conf finds something that is
    // not a regular file.
    if (config == "DIR") {
        QVERIFY(QDir().mkpath(configPath));
    } else if (config != "-") {
        writeFile(configPath, config);
    }
    // The temporary path is known only here, not in the data slot, so the placeholder in the
    // expected warning is filled in now.
    fragment.replace("@CONF@", configPath);
    Environment env;
    env.xdgConfigHome = dir.filePath("config").toStdString();
    env.home = dir.filePath("home").toStdString();
    env.card = optionalText(envCard, envCard != "-");
    env.volumeSize = optionalText(envSize, envSize != "-");

    const auto result = quillfen::loadCardSettings(env);
    // A row expects an error only if it has no card and a fragment. In every other row a fragment
    // is the text the warning must contain.
    if (card.isEmpty() && !fragment.isEmpty()) {
        QVERIFY(!result);
        QVERIFY2(QString::fromStdString(result.error).contains(fragment), result.error.c_str());
        return;
    }
    QVERIFY2(bool(result), result.error.c_str());
    const CardSettings& settings = *result.value;
    QCOMPARE(QString::fromStdString(settings.configPath), configPath);
    QCOMPARE(QString::fromStdString(settings.card), card);
    // "FILE" stands for the card.conf path. Otherwise the source is the variable's name,
    // QUILLFEN_CARD.
    QCOMPARE(QString::fromStdString(settings.cardSource),
             cardSource == "FILE" ? configPath : cardSource);
    QCOMPARE(quint64(settings.volumeSize), size);
    const QString warning = QString::fromStdString(settings.warning);
    // A row with no fragment also requires an empty warning, so a stray warning fails the test.
    QVERIFY2(fragment.isEmpty() ? warning.isEmpty() : warning.contains(fragment),
             qPrintable(warning));
}

// The volume count is the card's size divided by the volume size, rounded down. volumes = 0 marks
// a card that must be refused.
void CardParsingTest::openCard_data() {
    QTest::addColumn<QString>("kind");  // "image", "directory" or "missing"
    QTest::addColumn<qint64>("cardBytes");
    QTest::addColumn<quint64>("volumeSize");
    QTest::addColumn<quint64>("volumes");  // 0: refused
    QTest::addColumn<QString>("fragment");

    QTest::newRow("exact volumes")
        << "image" << qint64(3 * 4096) << quint64(4096) << quint64(3) << "";
    // 3 × 4096 + 4095 = 16383 bytes, and 16383 / 4096 rounds down to 3, so the last partial volume
    // is dropped.
    QTest::newRow("partial volume at the end is not counted")
        << "image" << qint64(3 * 4096 + 4095) << quint64(4096) << quint64(3) << "";
    QTest::newRow("one volume") << "image" << qint64(4096) << quint64(4096) << quint64(1) << "";
    // 4095 bytes give 0 whole volumes. The card is refused, and the error gives both sizes.
    QTest::newRow("smaller than a volume")
        << "image" << qint64(4095) << quint64(4096) << quint64(0)
        << "holds 4095 bytes, less than one volume of 4096 bytes";
    QTest::newRow("empty image") << "image" << qint64(0) << quint64(4096) << quint64(0)
                                 << "holds 0 bytes";
    QTest::newRow("directory") << "directory" << qint64(0) << quint64(4096) << quint64(0)
                               << "neither a block device nor an image file";
    // The error text for a missing file is the system's message for ENOENT.
    QTest::newRow("missing") << "missing" << qint64(0) << quint64(4096) << quint64(0)
                             << "No such file or directory";
}

// The settings are filled in directly, so only the opening is tested and not loadCardSettings. The
// "missing" kind creates nothing at the path.
void CardParsingTest::openCard() {
    QFETCH(QString, kind);
    QFETCH(qint64, cardBytes);
    QFETCH(quint64, volumeSize);
    QFETCH(quint64, volumes);
    QFETCH(QString, fragment);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("card.img");
    if (kind == "image") {
        // The image is filled with a single repeated byte, and only its length matters here.
        writeFile(path, QByteArray(cardBytes, '\x5a'));
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    }
    CardSettings settings;
    settings.configPath = dir.filePath("card.conf").toStdString();
    settings.card = path.toStdString();
    settings.cardSource = "QUILLFEN_CARD";
    settings.volumeSize = volumeSize;

    const auto card = quillfen::openCard(settings, quillfen::CardAccess::Read);
    if (volumes == 0) {
        QVERIFY(!card);
        const QString error = QString::fromStdString(card.error);
        QVERIFY2(error.contains(fragment), qPrintable(error));
        // Every error names the card's path, so the user can tell which file was refused.
        QVERIFY2(error.contains(path), qPrintable(error));
        return;
    }
    QVERIFY2(bool(card), card.error.c_str());
    QCOMPARE(quint64(card.value->size()), quint64(cardBytes));
    QCOMPARE(quint64(card.value->volumeCount()), volumes);
    // Volumes are numbered from 1. Volume n starts at (n − 1) × volumeSize, so volume 3 of 4096
    // bytes starts at byte 8192.
    QCOMPARE(quint64(card.value->volumeOffset(volumes)), (volumes - 1) * volumeSize);
    QVERIFY(!card.value->isBlockDevice());
}

// printable keeps printable ASCII and valid UTF-8 as they are. Control bytes, DEL, a backslash and
// every byte of an invalid UTF-8 sequence become backslash escapes: \r, \n, \t and \0 by name, all
// others as \x and two lowercase hex digits.
void CardParsingTest::printable_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain") << QByteArray("/media/cf card/GAMES #2.dsk")
                           << QByteArray("/media/cf card/GAMES #2.dsk");
    QTest::newRow("UTF-8 of every length")
        << QByteArray("K\xc3\xa4se \xe2\x82\xac \xf0\x9f\x92\xbe")
        << QByteArray("K\xc3\xa4se \xe2\x82\xac \xf0\x9f\x92\xbe");
    // Each ESC and BEL becomes \x1b or \x07, so the terminal shows the sequence instead of running
    // it.
    QTest::newRow("escape sequence that clears the screen")
        << QByteArray("a\x1b[2J\x1b]0;title\x07!") << QByteArray("a\\x1b[2J\\x1b]0;title\\x07!");
    QTest::newRow("carriage return, newline, tab")
        << QByteArray("ok\rfake\n\tx") << QByteArray("ok\\rfake\\n\\tx");
    QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7f", 4) << QByteArray("a\\0b\\x7f");
    // A literal backslash is doubled, so the input text "\x1b" appears as "\\x1b" and cannot be
    // taken for an escaped ESC.
    QTest::newRow("backslash stays readable") << QByteArray("a\\x1b") << QByteArray("a\\\\x1b");
    // The two-byte UTF-8 form of a C1 control is valid UTF-8 but is still escaped, one byte at a
    // time.
    QTest::newRow("C1 control CSI as UTF-8")
        << QByteArray("a\xc2\x9b[2J") << QByteArray("a\\xc2\\x9b[2J");
    // U+00A0, which follows the C1 range, is printable and kept as its two bytes.
    QTest::newRow("first character after the C1 controls")
        << QByteArray("\xc2\xa0") << QByteArray("\xc2\xa0");
    QTest::newRow("lone CSI byte") << QByteArray("a\x9b[2J") << QByteArray("a\\x9b[2J");
    // A lone byte of 0x80 or above that starts no valid sequence is escaped by itself, and the
    // ASCII around it is kept.
    QTest::newRow("Latin-1 name") << QByteArray("K\xe4se") << QByteArray("K\\xe4se");
    // A sequence cut off at the end of the text is escaped byte by byte.
    QTest::newRow("sequence cut at the end")
        << QByteArray("ab\xe2\x82") << QByteArray("ab\\xe2\\x82");
    // Overlong forms, surrogates and code points above U+10FFFF are all refused as UTF-8 and
    // escaped byte by byte, even though the overlong form might decode to a plain character.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
    QTest::newRow("overlong ESC") << QByteArray("\xc0\x9b") << QByteArray("\\xc0\\x9b");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\xf4\\x90\\x80\\x80");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

// Besides the exact output, every byte must be 0x20 or more and not 0x7f, and the whole text must
// be valid UTF-8. The bytes check catches raw controls, and the UTF-8 check covers the bytes of
// 0x80 and above.
void CardParsingTest::printable() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);

    const std::string result = quillfen::printable(std::string_view(text.constData(), text.size()));
    QCOMPARE(QByteArray::fromStdString(result), shown);
    for (const char c : result) {
        const auto byte = static_cast<unsigned char>(c);
        QVERIFY2(byte >= 0x20 && byte != 0x7f, result.c_str());
    }
    QVERIFY(QUtf8StringView(result).isValidUtf8());
}

// One mount as the table gives it: DEVICE|ROOT|MOUNT-POINT|TYPE|SOURCE|READ-ONLY, the device
// as MAJOR:MINOR or "-" for none.
QByteArray describedMounts(const std::vector<quillfen::mounttable::MountInfoEntry>& entries) {
    // Each mount becomes one line in a fixed field order, so one comparison checks both the parsed
    // values and which lines were dropped.
    QByteArray text;
    for (const auto& entry : entries) {
        // The device is optional. major() and minor() from sys/sysmacros.h split a present one,
        // and an absent one prints as "-".
        text += entry.device ? QByteArray::number(major(*entry.device)) + ':' +
                                   QByteArray::number(minor(*entry.device))
                             : QByteArray("-");
        for (const std::string* field :
             {&entry.root, &entry.mountPoint, &entry.fileSystemType, &entry.source}) {
            text += '|' + QByteArray::fromStdString(*field);
        }
        // The flag comes from readOnly(), so whatever rule it applies to the mount's options is
        // checked here as well.
        text += entry.readOnly() ? "|ro\n" : "|rw\n";
    }
    return text;
}

// The rows follow the layout of /proc/self/mountinfo: ID, parent ID, MAJOR:MINOR, root, mount
// point, mount options and any optional fields, then a lone "-", then the file system type, the
// source and the super options.
void CardParsingTest::mountInfo_data() {
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QByteArray>("mounts");

    // Optional fields such as shared:1 and master:3 are skipped up to the "-", so the type and
    // source are read after it.
    QTest::newRow("root and home, with optional fields")
        << QByteArray(
               "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
               "61 22 8:3 / /home rw,relatime shared:29 master:3 - ext4 /dev/sda3 rw\n")
        << QByteArray("8:2|/|/|ext4|/dev/sda2|rw\n8:3|/|/home|ext4|/dev/sda3|rw\n");
    // The last line is parsed even with no line feed after it.
    QTest::newRow("no optional fields, no line feed at the end")
        << QByteArray("90 22 179:1 / /media/anna/CF rw,nosuid - vfat /dev/mmcblk0p1 rw")
        << QByteArray("179:1|/|/media/anna/CF|vfat|/dev/mmcblk0p1|rw\n");
    QTest::newRow("bind mount of a directory")
        << QByteArray("95 22 8:2 /srv/cards /mnt/cards rw - ext4 /dev/sda2 rw\n")
        << QByteArray("8:2|/srv/cards|/mnt/cards|ext4|/dev/sda2|rw\n");
    // The octal escapes \040, \011, \012 and \134 become a blank, a tab, a line feed and a
    // backslash, in the mount point and the source alike.
    QTest::newRow("escaped blank, tab, line feed and backslash")
        << QByteArray(
               "91 22 8:17 / /media/cf\\040card\\011a\\012b\\134c rw - vfat "
               "/dev/s\\040db1 rw\n")
        << QByteArray("8:17|/|/media/cf card\ta\nb\\c|vfat|/dev/s db1|rw\n");
    // Bytes that are not UTF-8 are passed through as they are. Showing them is left to printable.
    QTest::newRow("bytes that are not UTF-8 stay bytes")
        << QByteArray("92 22 8:18 / /mnt/K\xe4se rw - ext4 /dev/sdb2 rw\n")
        << QByteArray("8:18|/|/mnt/K\xe4se|ext4|/dev/sdb2|rw\n");
    // Only a backslash followed by three octal digits that make a byte is decoded. "\x" is not
    // octal, "\47" has only two digits, and octal 400 is 256, more than a byte holds, so all three
    // stay as written.
    QTest::newRow("a backslash that starts no escape")
        << QByteArray("93 22 8:19 / /mnt/a\\x\\47\\400 rw - ext4 /dev/sdb3 rw\n")
        << QByteArray("8:19|/|/mnt/a\\x\\47\\400|ext4|/dev/sdb3|rw\n");
    // A mount is read-only when "ro" is a whole option in either the mount options or the super
    // options. "errors=ro" does not count.
    QTest::newRow("read-only by the mount or by the file system")
        << QByteArray(
               "94 22 7:0 / /mnt/a ro,relatime - squashfs /dev/loop0 ro\n"
               "95 22 8:33 / /mnt/b rw,relatime - ext4 /dev/sdc1 ro,errors=continue\n"
               "96 22 8:34 / /mnt/c rw,relatime - ext4 /dev/sdc2 rw,errors=ro\n")
        << QByteArray(
               "7:0|/|/mnt/a|squashfs|/dev/loop0|ro\n8:33|/|/mnt/b|ext4|/dev/sdc1|ro\n"
               "8:34|/|/mnt/c|ext4|/dev/sdc2|rw\n");
    // The two blanks in a row enclose an empty source, so fields are split at each single blank
    // and not at runs of blanks.
    QTest::newRow("an empty source between two blanks")
        << QByteArray("97 22 0:52 / /mnt/t rw - tmpfs  rw,size=1024k\n")
        << QByteArray("0:52|/|/mnt/t|tmpfs||rw\n");
    // Device 0:0 and a minor that is not a number both give no device.
    QTest::newRow("device 0:0 or no number is no device")
        << QByteArray(
               "98 22 0:0 / /mnt/x rw - none none rw\n"
               "99 22 8:x / /mnt/y rw - none none rw\n")
        << QByteArray("-|/|/mnt/x|none|none|rw\n-|/|/mnt/y|none|none|rw\n");
    // Only the first lone "-" after the options is the separator. The next "-" is read as the
    // type, which pushes "ext4" into the source.
    QTest::newRow("the first lone dash after the options is the separator")
        << QByteArray("100 22 8:4 / /mnt/z rw shared:1 - - ext4 /dev/sda4 rw\n")
        << QByteArray("8:4|/|/mnt/z|-|ext4|rw\n");
    // A line with no separator, with nothing after it, blank, or too short, as in the last line
    // here, is dropped while the lines around it are still read.
    QTest::newRow("lines without the separator or the type are left out")
        << QByteArray(
               "101 22 8:5 / /mnt/p rw ext4 /dev/sda5 rw\n"
               "102 22 8:6 / /mnt/q rw -\n"
               "\n"
               "103 22 8:7 / /mnt/r rw - ext4 /dev/sda7 rw\n"
               "- - -\n")
        << QByteArray("8:7|/|/mnt/r|ext4|/dev/sda7|rw\n");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void CardParsingTest::mountInfo() {
    QFETCH(QByteArray, table);
    QFETCH(QByteArray, mounts);

    QCOMPARE(describedMounts(quillfen::mounttable::parseMountInfo(
                 std::string_view(table.constData(), table.size()))),
             mounts);
}

// The rows follow /proc/swaps: one heading line, then per line a path, its type and numbers. Only
// the path and whether the type is "file" are kept; any other type counts as a partition.
void CardParsingTest::swaps_data() {
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QByteArray>("swaps");

    // The heading is tab-separated. It must give no entry, as the "the heading alone" row checks.
    const QByteArray heading("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    QTest::newRow("a partition and a file")
        << heading +
               "/dev/sda5                               partition\t999420\t\t0\t\t-2\n"
               "/swapfile                               file\t\t524284\t\t0\t\t-3\n"
        << QByteArray("/dev/sda5 partition\n/swapfile file\n");
    // Octal escapes in the path are decoded as in mountinfo: \040 is a blank and \134 a backslash.
    QTest::newRow("escaped blank and backslash in a file's name")
        << heading + "/var/swap\\040file\\134x file 1024 0 -2\n"
        << QByteArray("/var/swap file\\x file\n");
    QTest::newRow("the heading alone") << heading << QByteArray();
    // A line with only a path is dropped. The last line is read with no line feed after it.
    QTest::newRow("a line without a type is left out")
        << heading + "/dev/sda6\n/dev/sda7 partition 1 0 -1" << QByteArray("/dev/sda7 partition\n");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void CardParsingTest::swaps() {
    QFETCH(QByteArray, table);
    QFETCH(QByteArray, swaps);

    QByteArray described;
    for (const auto& entry :
         quillfen::mounttable::parseSwaps(std::string_view(table.constData(), table.size()))) {
        described +=
            QByteArray::fromStdString(entry.path) + (entry.isFile ? " file\n" : " partition\n");
    }
    QCOMPARE(described, swaps);
}

// The expected lines list source, tag, tag value, mount point and type. For a source that is a
// plain path, tag and value are empty.
void CardParsingTest::fstab_data() {
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QByteArray>("entries");  // SOURCE|TAG|VALUE|MOUNT-POINT|TYPE, one a line

    // Comments, indented ones too, and blank lines are skipped. Blanks and tabs both split fields,
    // and the dump and pass fields are not kept.
    QTest::newRow("Debian's own, with comments and blank lines")
        << QByteArray(
               "# /etc/fstab: static file system information.\n"
               "\n"
               "UUID=3f1c0e2a-1b2c-4d5e-8f90-123456789abc /  ext4  errors=remount-ro 0 1\n"
               "   # an indented comment\n"
               "UUID=9a8b7c6d /home ext4 defaults 0 2\n"
               "/dev/sda5\tnone\tswap\tsw\t0\t0\n")
        << QByteArray(
               "UUID=3f1c0e2a-1b2c-4d5e-8f90-123456789abc|UUID|"
               "3f1c0e2a-1b2c-4d5e-8f90-123456789abc|/|ext4\n"
               "UUID=9a8b7c6d|UUID|9a8b7c6d|/home|ext4\n"
               "/dev/sda5|||none|swap\n");
    // The tag value loses its matching double or single quotes and has its octal escapes decoded.
    // The source keeps its quotes but is decoded too, and so is a mount point such as /mnt/a\040b.
    QTest::newRow("quoted labels and escaped blanks")
        << QByteArray(
               "LABEL=\"my\\040home\" /home ext4 defaults\n"
               "PARTLABEL='EFI' /boot/efi vfat umask=0077\n"
               "/dev/disk/by-id/usb-X\\040Y /mnt/a\\040b ext4 noauto\n")
        << QByteArray(
               "LABEL=\"my home\"|LABEL|my home|/home|ext4\n"
               "PARTLABEL='EFI'|PARTLABEL|EFI|/boot/efi|vfat\n"
               "/dev/disk/by-id/usb-X Y|||/mnt/a b|ext4\n");
    // A source with '=' after a path is not read as a tag, so tag and value stay empty.
    QTest::newRow("a path with an equals sign is no tag")
        << QByteArray("/dev/disk/by-label/a=b /srv ext4 defaults\n")
        << QByteArray("/dev/disk/by-label/a=b|||/srv|ext4\n");
    // Whatever the name, a value that keeps its quote names no link of udev's.
    QTest::newRow("a quoted tag with no closing quote keeps its quote")
        << QByteArray(
               "LABEL=\"my\\040home /home ext4 defaults\n"
               "PARTLABEL='EFI /boot/efi vfat umask=0077\n"
               "UUID=\"9a8b7c6d' /var ext4 defaults\n"
               "LABEL=\" /usr ext4 defaults\n")
        << QByteArray(
               "LABEL=\"my home|LABEL|\"my home|/home|ext4\n"
               "PARTLABEL='EFI|PARTLABEL|'EFI|/boot/efi|vfat\n"
               "UUID=\"9a8b7c6d'|UUID|\"9a8b7c6d'|/var|ext4\n"
               "LABEL=\"|LABEL|\"|/usr|ext4\n");
    // A line needs a source, a mount point and a type, so lines with one or two fields are
    // dropped.
    QTest::newRow("lines with fewer than three fields are left out")
        << QByteArray("/dev/sdb1 /mnt\n/dev/sdb2\n/dev/sdb3 /mnt/c vfat\n")
        << QByteArray("/dev/sdb3|||/mnt/c|vfat\n");
}

// Each field is followed by '|'. back() then turns the last '|' into the line feed, since every
// entry has at least one field.
void CardParsingTest::fstab() {
    QFETCH(QByteArray, table);
    QFETCH(QByteArray, entries);

    QByteArray described;
    for (const auto& entry :
         quillfen::mounttable::parseFstab(std::string_view(table.constData(), table.size()))) {
        for (const std::string* field : {&entry.source, &entry.tag, &entry.tagValue,
                                         &entry.mountPoint, &entry.fileSystemType}) {
            described += QByteArray::fromStdString(*field) + '|';
        }
        described.back() = '\n';
    }
    QCOMPARE(described, entries);
}

// Each value that a rule, a file name or the administrator's question holds as it is.
void CardParsingTest::plainGrantValue_data() {
    QTest::addColumn<QString>("kind");  // user, serial, bus or program
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("plain");

    QTest::newRow("user") << "user" << QByteArray("qfcard") << true;
    QTest::newRow("user with a dash, a dot, an underscore")
        << "user" << QByteArray("a-b.c_d") << true;
    QTest::newRow("user of digits") << "user" << QByteArray("1002") << true;
    QTest::newRow("user starting with a dash, an option") << "user" << QByteArray("-x") << false;
    QTest::newRow("user with a blank") << "user" << QByteArray("a b") << false;
    QTest::newRow("user with a dollar") << "user" << QByteArray("a$") << false;
    // 33 characters is one past the 32-character limit.
    QTest::newRow("user of 33 letters") << "user" << QByteArray(33, 'a') << false;
    QTest::newRow("no user") << "user" << QByteArray() << false;
    QTest::newRow("serial") << "serial" << QByteArray("Generic_STORAGE_DEVICE_0819-0:0") << true;
    QTest::newRow("serial with every other kept character")
        << "serial" << QByteArray("a#b+c-d.e:f=g@h_i") << true;
    QTest::newRow("serial starting with a dot, a hidden file")
        << "serial" << QByteArray(".rules") << false;
    QTest::newRow("serial with a slash") << "serial" << QByteArray("a/../b") << false;
    // One row for each pattern character a udev match would expand. addRow takes a printf format,
    // which gives each row its own name.
    for (const char glob : {'*', '?', '[', ']', '|'}) {
        QTest::addRow("serial with the pattern character %c", glob)
            << "serial" << (QByteArray("Card") + glob) << false;
    }
    // A double quote would close the serial's quoted string inside the rule, so it is refused.
    QTest::newRow("serial with a quote") << "serial" << QByteArray("a\", RUN+=\"x") << false;
    QTest::newRow("serial with a line end") << "serial" << QByteArray("a\nb") << false;
    // A backslash is refused, because udev would read "\x20" as an escape and not as the four
    // characters.
    QTest::newRow("serial with udev's escape") << "serial" << QByteArray("a\\x20b") << false;
    // 201 characters is one past the 200-character limit.
    QTest::newRow("serial of 201 characters") << "serial" << QByteArray(201, 'a') << false;
    QTest::newRow("no serial") << "serial" << QByteArray() << false;
    QTest::newRow("bus") << "bus" << QByteArray("usb") << true;
    // The bus may be empty, since a reader can report none. A bus that is set follows the same
    // limits on pattern characters and quotes as a serial.
    QTest::newRow("no bus, as an SD card has") << "bus" << QByteArray() << true;
    QTest::newRow("bus with a pattern character") << "bus" << QByteArray("us*") << false;
    QTest::newRow("bus with a quote") << "bus" << QByteArray("usb\"") << false;
    // A program path must be absolute, hold no blank and have no ".." component.
    QTest::newRow("program") << "program" << QByteArray("/usr/lib/quillfen/cardgrant") << true;
    QTest::newRow("program relative") << "program" << QByteArray("cardgrant") << false;
    QTest::newRow("program with a blank")
        << "program" << QByteArray("/opt/my tools/cardgrant") << false;
    QTest::newRow("program up a directory")
        << "program" << QByteArray("/usr/lib/../bin/cardgrant") << false;
}

void CardParsingTest::plainGrantValue() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, value);
    QFETCH(bool, plain);

    const std::string_view text(value.constData(), value.size());
    // Any kind other than user, serial or bus is checked as a program path.
    const bool result = kind == "user"     ? quillfen::isPlainUserName(text)
                        : kind == "serial" ? quillfen::isPlainSerial(text)
                        : kind == "bus"    ? quillfen::isPlainBus(text)
                                           : quillfen::isPlainProgramPath(text);
    QCOMPARE(result, plain);
}

// Readers are the same only if both serial and bus are equal byte for byte. There is no pattern
// matching, no case folding and no trimming, and an empty bus does not match "usb".
void CardParsingTest::sameReader_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("bus");
    QTest::addColumn<bool>("same");

    QTest::newRow("the very reader") << "Card_1"
                                     << "usb" << true;
    QTest::newRow("a serial that the glob Card_1 would not take either") << "Card_10"
                                                                         << "usb" << false;
    QTest::newRow("another case") << "card_1"
                                  << "usb" << false;
    QTest::newRow("a blank more") << "Card_1 "
                                  << "usb" << false;
    QTest::newRow("the same serial on another bus") << "Card_1"
                                                    << "ata" << false;
    QTest::newRow("the same serial without a bus") << "Card_1"
                                                   << "" << false;
    QTest::newRow("no serial") << ""
                               << "usb" << false;
}

void CardParsingTest::sameReader() {
    QFETCH(QString, serial);
    QFETCH(QString, bus);
    QFETCH(bool, same);

    // The record is built with its fields in order: uid, serial, bus, then a date and a user name.
    // Only serial and bus are compared with the reader.
    const quillfen::GrantRecord record{1001, "Card_1", "usb", "2026-01-31", "anna"};
    QCOMPARE(quillfen::isSameReader(record, {serial.toStdString(), bus.toStdString()}), same);
    const quillfen::GrantRecord noSerial{1001, "", "usb", "2026-01-31", "anna"};
    // A record with an empty serial matches no reader, not even one whose serial is also empty and
    // whose bus is the same.
    QVERIFY(!quillfen::isSameReader(noSerial, {"", "usb"}));
}

// A mount point counts only if it lies below /media/USER/ or /run/media/USER/, where USER is the
// whole user name as one path component, and only if something follows it.
void CardParsingTest::usersMediaFolder_data() {
    QTest::addColumn<QString>("mountPoint");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("inFolder");

    QTest::newRow("in the user's folder") << "/media/anna/C"
                                          << "anna" << true;
    QTest::newRow("in the user's folder under /run") << "/run/media/anna/C"
                                                     << "anna" << true;
    // "ann" must not match the folder /media/anna, so the name is compared up to the next slash
    // and not as a prefix.
    QTest::newRow("in the folder of a user whose name is longer") << "/media/anna/C"
                                                                  << "ann" << false;
    QTest::newRow("under /run, of a user whose name is longer") << "/run/media/anna/C"
                                                                << "ann" << false;
    QTest::newRow("in the folder of a user whose name is shorter") << "/media/ann/C"
                                                                   << "anna" << false;
    // The user's folder itself is not inside it.
    QTest::newRow("the folder itself") << "/media/anna"
                                       << "anna" << false;
    // The name has to be the component directly after /media. A deeper component with the same
    // name does not count.
    QTest::newRow("another user's folder that holds the name") << "/media/bob/anna/C"
                                                               << "anna" << false;
}

void CardParsingTest::usersMediaFolder() {
    QFETCH(QString, mountPoint);
    QFETCH(QString, user);
    QFETCH(bool, inFolder);

    QCOMPARE(quillfen::isInUsersMediaFolder(mountPoint.toStdString(), user.toStdString()),
             inFolder);
}

// A uid as cardgrant is given it and as a grant's record holds it, and whether a grant can be for
// it: for every uid but root's.
void CardParsingTest::userId_data() {
    // parseUid takes plain decimal that fits uid_t, except 4294967295, which is (uid_t)-1.
    // parseGranteeUid refuses 0 as well. uid = -1 marks a refused text.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("uid");  // -1: not a uid
    QTest::addColumn<bool>("grantee");

    QTest::newRow("root") << QByteArray("0") << qint64(0) << false;
    QTest::newRow("the first after root") << QByteArray("1") << qint64(1) << true;
    QTest::newRow("a user") << QByteArray("1001") << qint64(1001) << true;
    QTest::newRow("the last before no user")
        << QByteArray("4294967294") << qint64(4294967294) << true;
    // 4294967295 is 2^32 − 1, the value of (uid_t)-1, so it is refused even though it fits in 32
    // bits.
    QTest::newRow("(uid_t)-1, no user") << QByteArray("4294967295") << qint64(-1) << false;
    // 4294968297 is 2^32 + 1001. It must be refused and not wrapped down to uid 1001.
    QTest::newRow("1001 beyond 32 bits") << QByteArray("4294968297") << qint64(-1) << false;
    // 18446744073709552617 is 2^64 + 1001, which wraps past 64 bits as well.
    QTest::newRow("beyond 64 bits") << QByteArray("18446744073709552617") << qint64(-1) << false;
    QTest::newRow("signed") << QByteArray("+1001") << qint64(-1) << false;
    QTest::newRow("negative") << QByteArray("-1") << qint64(-1) << false;
    QTest::newRow("hexadecimal") << QByteArray("0x3e9") << qint64(-1) << false;
    QTest::newRow("a blank before") << QByteArray(" 1001") << qint64(-1) << false;
    QTest::newRow("empty") << QByteArray() << qint64(-1) << false;
}

void CardParsingTest::userId() {
    QFETCH(QByteArray, text);
    QFETCH(qint64, uid);
    QFETCH(bool, grantee);

    const std::optional<uid_t> parsed = quillfen::parseUid(text.toStdString());
    QCOMPARE(parsed ? qint64(*parsed) : qint64(-1), uid);
    const std::optional<uid_t> granteeUid = quillfen::parseGranteeUid(text.toStdString());
    // parseGranteeUid gives the same uid as parseUid, but only for a grantee. Root and every
    // refused text give nothing.
    QCOMPARE(granteeUid ? qint64(*granteeUid) : qint64(-1), grantee ? uid : qint64(-1));
    // A grant file for this uid, its record and its rule alike, is a grant only for a grantee.
    const std::string program = "/usr/lib/quillfen/cardgrant";
    // The file is first written for uid 1001. The test then checks that the record holds "uid=1001
    // " and the rule holds " check 1001 " before both are replaced.
    QByteArray file = QByteArray::fromStdString(
        quillfen::grantFileText({1001, "Card_1", "usb", "2026-01-31", "anna"}, program));
    QVERIFY(file.contains("uid=1001 ") && file.contains(" check 1001 "));
    // The blanks around each pattern limit the change to the record's uid field and the rule's
    // argument, and the two are changed together so that record and rule still agree.
    file.replace("uid=1001 ", "uid=" + text + " ").replace(" check 1001 ", " check " + text + " ");
    const std::optional<quillfen::GrantRecord> record =
        quillfen::parseGrantFile(file.toStdString(), program);
    // A grant file gives a record only when its uid is a grantee's. For root or any text that
    // parseUid refuses, no record is read.
    QCOMPARE(record ? qint64(record->uid) : qint64(-1), grantee ? uid : qint64(-1));
}

// Two grants never share a file: a user's name (with or without a dash) is never in it.
void CardParsingTest::grantFileName_data() {
    // Each row gives two grants that must get different file names.
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<uint>("otherUid");
    QTest::addColumn<QString>("otherSerial");

    // 1001 with serial "b-S5" and 1002 with serial "S5" give different names because the uid, a
    // number, stands where a user name would.
    QTest::newRow("users a and a-b as uids") << 1001u << "b-S5" << 1002u << "S5";
    // "70-quillfen-card-1001-1-S5.rules" and "70-quillfen-card-10011-S5.rules" still differ,
    // although the digits of uid and serial run on across the dash.
    QTest::newRow("a uid that ends as another begins") << 1001u << "1-S5" << 10011u << "S5";
    QTest::newRow("one user, two readers") << 1001u << "S5" << 1001u << "S6";
}

// The name is checked three ways: that it differs from the other grant's, that it starts with
// "70-" and ends in ".rules", and that it is exactly prefix, uid, dash, serial and ".rules".
void CardParsingTest::grantFileName() {
    QFETCH(uint, uid);
    QFETCH(QString, serial);
    QFETCH(uint, otherUid);
    QFETCH(QString, otherSerial);

    const std::string name = quillfen::grantFileName(uid, serial.toStdString());
    QVERIFY(name != quillfen::grantFileName(otherUid, otherSerial.toStdString()));
    QVERIFY(name.starts_with("70-") && name.ends_with(".rules"));
    QCOMPARE(QByteArray::fromStdString(name),
             "70-quillfen-card-" + QByteArray::number(uid) + "-" + serial.toUtf8() + ".rules");
}

// Each row replaces one text in what grantFileText writes and says whether parseGrantFile must
// still read a record. Only added comments are allowed; any change to the rule or the record is
// refused.
void CardParsingTest::parseGrantFile_data() {
    QTest::addColumn<QByteArray>("from");  // in the text cardgrant writes
    QTest::addColumn<QByteArray>("to");    // replaced by this
    QTest::addColumn<bool>("parsed");

    QTest::newRow("as written") << QByteArray() << QByteArray() << true;
    // Adding a comment line before "# Undo" leaves the file readable.
    QTest::newRow("a comment added")
        << QByteArray("# Undo") << QByteArray("# Note\n# Undo") << true;
    // The rule must match the serial exactly. A serial turned into a pattern is refused.
    QTest::newRow("the rule's serial made a pattern")
        << QByteArray("ENV{ID_SERIAL}==\"Card_1\"") << QByteArray("ENV{ID_SERIAL}==\"Card_*\"")
        << false;
    // Here the rule names uid 0 while the record still names 1001, so a rule that disagrees with
    // its record is refused.
    QTest::newRow("the rule's user another uid")
        << QByteArray(" check 1001 ") << QByteArray(" check 0 ") << false;
    // The rule's action must be the given program called with "check", the uid and $devnode. Any
    // other command is refused.
    QTest::newRow("the rule runs setfacl itself")
        << QByteArray("/usr/lib/quillfen/cardgrant check 1001 $devnode")
        << QByteArray("/bin/setfacl -m u:1001:rw $devnode") << false;
    // The rule must still match on its bus.
    QTest::newRow("the rule without its bus")
        << QByteArray(", ENV{ID_BUS}==\"usb\"") << QByteArray() << false;
    // A second rule line before the ACTION line is refused, so a file with more than the one
    // expected rule is not read.
    QTest::newRow("a second rule")
        << QByteArray("ACTION!=") << QByteArray("KERNEL==\"sda\", RUN+=\"/bin/sh\"\nACTION!=")
        << false;
    // A second record line is refused, even when the first one holds no valid fields.
    QTest::newRow("a second record") << QByteArray("# Grant record:")
                                     << QByteArray("# Grant record: x\n# Grant record:") << false;
    QTest::newRow("the record for root") << QByteArray("uid=1001") << QByteArray("uid=0") << false;
    // Every uid in the file made 0, the rule's too: only the record's uid can refuse it.
    QTest::newRow("a record and rule both for uid 0")
        << QByteArray("1001") << QByteArray("0") << false;
    // The record's fields are held to the same limits as the plain values above: a plain uid, a
    // serial that does not start with '.', a well-formed date, and no extra fields.
    QTest::newRow("the record's uid signed")
        << QByteArray("uid=1001") << QByteArray("uid=+1001") << false;
    QTest::newRow("the record's serial hidden")
        << QByteArray("serial=Card_1") << QByteArray("serial=.Card_1") << false;
    QTest::newRow("the record's date not a date")
        << QByteArray("date=2026-01-31") << QByteArray("date=yesterday") << false;
    QTest::newRow("the record with a field more")
        << QByteArray("date=2026-01-31") << QByteArray("date=2026-01-31 uid=1002") << false;
    // Without the "# Grant record:" line there is no record to read.
    QTest::newRow("no record") << QByteArray("# Grant record:") << QByteArray("# Record:") << false;
    // Parsed, with no user: it gives no access until it is upgraded.
    QTest::newRow("a record of the earlier version, without its user")
        << QByteArray(" user=anna") << QByteArray() << true;
    // A user field that is present must be a plain, non-empty name.
    QTest::newRow("the record's user not a plain name")
        << QByteArray("user=anna") << QByteArray("user=an\x1bna") << false;
    QTest::newRow("the record's user empty")
        << QByteArray("user=anna") << QByteArray("user=") << false;
    // The user field must come before the serial. The same fields in another order are refused.
    QTest::newRow("the record's user after the serial")
        << QByteArray("user=anna serial=Card_1") << QByteArray("serial=Card_1 user=anna") << false;
}

// The expected record is the written one. Its user is kept only if " user=anna " is still in the
// text, which matches the row that removes the field.
void CardParsingTest::parseGrantFile() {
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(bool, parsed);

    const std::string program = "/usr/lib/quillfen/cardgrant";
    const quillfen::GrantRecord record{1001, "Card_1", "usb", "2026-01-31", "anna"};
    QByteArray text = QByteArray::fromStdString(quillfen::grantFileText(record, program));
    if (!from.isEmpty()) {
        // The text to replace must be in the written file, so a row whose text is missing fails
        // here and does not silently test the unchanged file.
        QVERIFY2(text.contains(from), text.constData());
        text.replace(from, to);
    }
    const auto result = quillfen::parseGrantFile(text.toStdString(), program);
    QCOMPARE(result.has_value(), parsed);
    if (parsed) {
        quillfen::GrantRecord expected = record;
        expected.user = text.contains(" user=anna ") ? "anna" : "";
        QVERIFY(*result == expected);
    }
    // How a record without its user is upgraded: the comment names the user.
    QCOMPARE(QString::fromStdString(quillfen::commentedUserName(text.toStdString(), 1001)),
             text.contains("uid 1001 (anna when it was granted)") ? QString("anna") : QString());
    QCOMPARE(QString::fromStdString(quillfen::commentedUserName(text.toStdString(), 1002)),
             QString());
    // Written by another program than the one reading: not its grant.
    QVERIFY(!quillfen::parseGrantFile(text.toStdString(), "/usr/local/lib/quillfen/cardgrant"));
}

// An image and the loop device over it lock the same name: the loop device tells the image's
// device in the kernel's 32-bit encoding, stat() as major and minor.
void CardParsingTest::dataLockName_data() {
    // Each row gives a device in the kernel's 32-bit encoding and as major and minor. In these
    // rows, bits 8–19 hold the major, and the low byte plus bits 20–31 shifted down by 12 hold the
    // minor.
    QTest::addColumn<quint64>("encoded");
    QTest::addColumn<uint>("majorNumber");
    QTest::addColumn<uint>("minorNumber");
    QTest::addColumn<QString>("name");

    QTest::newRow("8:1, a partition") << quint64(0x801) << 8u << 1u << "quillfen-8.1-4242.lock";
    QTest::newRow("0:255, the last minor of one byte")
        << quint64(0xff) << 0u << 255u << "quillfen-0.255-4242.lock";
    // 0x10002c gives major 0 and minor 0x100 + 0x2c = 300. A minor above 255 needs the high bits.
    QTest::newRow("0:300, an anonymous device (tmpfs, btrfs)")
        << quint64(0x10002c) << 0u << 300u << "quillfen-0.300-4242.lock";
    // 0x3103e8 gives major 0x103 = 259 and minor 0x300 + 0xe8 = 0x3e8 = 1000.
    QTest::newRow("259:1000, an NVMe partition")
        << quint64(0x3103e8) << 259u << 1000u << "quillfen-259.1000-4242.lock";
    // 0xffffffff gives major 0xfff = 4095 and minor 0xfffff = 1048575, the largest that 32 bits
    // can hold.
    QTest::newRow("4095:1048575, the largest the encoding holds")
        << quint64(0xffffffff) << 4095u << 1048575u << "quillfen-4095.1048575-4242.lock";
}

// Both FileIds share the second number 4242. The lock path is
// kDataLockDirectory/quillfen-MAJOR.MINOR-4242.lock whichever way the device was given.
void CardParsingTest::dataLockName() {
    QFETCH(quint64, encoded);
    QFETCH(uint, majorNumber);
    QFETCH(uint, minorNumber);
    QFETCH(QString, name);

    const quillfen::FileId fromLoop{quillfen::deviceFromKernelEncoding(encoded), 4242};
    const quillfen::FileId fromStat{makedev(majorNumber, minorNumber), 4242};
    const QString expected = QString(quillfen::kDataLockDirectory) + "/" + name;
    QCOMPARE(QString::fromStdString(quillfen::dataLockPath(fromLoop)), expected);
    QCOMPARE(QString::fromStdString(quillfen::dataLockPath(fromStat)), expected);
}

// A path needing no quotes is left as is. Shell-special characters or UTF-8 put it in single
// quotes. Control bytes or bytes that are not UTF-8 switch it to bash's $'...' form with \x
// escapes.
void CardParsingTest::shellWord_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("word");

    QTest::newRow("plain path") << QByteArray("/home/u/.local/state/volume-3.dsk")
                                << QByteArray("/home/u/.local/state/volume-3.dsk");
    QTest::newRow("space") << QByteArray("/home/u/my state/v.dsk")
                           << QByteArray("'/home/u/my state/v.dsk'");
    // An empty text becomes '' so that it still stays one word.
    QTest::newRow("empty") << QByteArray() << QByteArray("''");
    QTest::newRow("what the shell expands") << QByteArray("~/$HOME/*.dsk;`x`|&(a)<b>\"c\"!#")
                                            << QByteArray("'~/$HOME/*.dsk;`x`|&(a)<b>\"c\"!#'");
    // A single quote cannot sit inside single quotes. It is written as '\'' instead, which closes
    // the quotes, adds an escaped quote and opens them again.
    QTest::newRow("single quote") << QByteArray("it's") << QByteArray("'it'\\''s'");
    QTest::newRow("UTF-8") << QByteArray("K\xc3\xa4se") << QByteArray("'K\xc3\xa4se'");
    QTest::newRow("control byte") << QByteArray(
                                         "a\x01"
                                         "b")
                                  << QByteArray("$'a\\x01b'");
    // Inside $'...' a line feed becomes \x0a, while a single quote and a backslash get a backslash
    // before them.
    QTest::newRow("newline, quote and backslash")
        << QByteArray("a\n'\\") << QByteArray("$'a\\x0a\\'\\\\'");
    // bash reads at most two hex digits after \x, so "\xe41" is the byte 0xe4 followed by the
    // digit 1.
    QTest::newRow("byte that is not UTF-8, then a digit") << QByteArray(
                                                                 "K\xe4"
                                                                 "1")
                                                          << QByteArray("$'K\\xe41'");
    // Inside $'...' valid UTF-8 is kept raw, while the C1 control's two bytes are escaped in hex,
    // as printable does.
    QTest::newRow("C1 control beside UTF-8")
        << QByteArray("\xc3\xa4\xc2\x9b") << QByteArray("$'\xc3\xa4\\xc2\\x9b'");
}

// Each word is what bash reads back as the very bytes, and is itself safe to show.
void CardParsingTest::shellWord() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, word);

    const std::string result = quillfen::shellWord(std::string_view(text.constData(), text.size()));
    QCOMPARE(QByteArray::fromStdString(result), word);
    // printable on the word changes only its backslashes. So the word holds no control byte and no
    // invalid UTF-8, only backslashes that printable doubles.
    QCOMPARE(QByteArray::fromStdString(quillfen::printable(result)),
             QByteArray::fromStdString(result).replace("\\", "\\\\"));

    QProcess bash;
    // The word is placed unquoted after "printf %s", so bash parses it the way it would in a
    // printed command. fromUtf8 is lossless here because the word is valid UTF-8.
    bash.start("/bin/bash", {"-c", "printf %s " + QString::fromUtf8(word)});
    // waitForFinished uses its default timeout, so a bash that hangs fails this check and does not
    // stop the run.
    QVERIFY(bash.waitForFinished());
    QCOMPARE(bash.exitCode(), 0);
    // What bash prints must equal the original bytes, so the word is checked by reading it back
    // through the shell itself.
    QCOMPARE(bash.readAllStandardOutput(), text);
}
// Builds main with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(CardParsingTest)
#include "tst_cardparsing.moc"
