// File names as bytes: kept exactly as text, shown readably, read back from what is shown.
#include "platform/filenames.h"

#include <QTest>

namespace filenames = quillfen::filenames;

// Checks the round trip between a file name's bytes, the text decode makes of them, the readable
// string shown gives, and the text fromShown reads back from that string.
class FileNameTest : public QObject {
    Q_OBJECT

private slots:
    // Each name is decoded, shown, and read back from what is shown.
    void names_data() {
        // bytes is the name as stored; shown is the exact string the list must display for it.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArray("GAMES.dsk") << "GAMES.dsk";
        QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9 \xe7\x94\xbb.dsk")
                               << QString::fromUtf8("caf\xc3\xa9 \xe7\x94\xbb.dsk");
        QTest::newRow("outside the basic plane") << QByteArray("\xf0\x9f\x92\xbe.tidisk")
                                                 << QString::fromUtf8("\xf0\x9f\x92\xbe.tidisk");
        // A byte that starts no valid UTF-8 sequence is shown as a lowercase two-digit \x escape,
        // so 0xE9 after "name" shows as the four characters backslash, x, e, 9.
        QTest::newRow("Latin-1 byte") << QByteArray("name\xe9.tidisk") << "name\\xe9.tidisk";
        QTest::newRow("two bytes") << QByteArray(
                                          "bad\xff\xfe"
                                          "bytes")
                                   << "bad\\xff\\xfebytes";
        // An incomplete sequence at the end is escaped byte by byte, not dropped.
        QTest::newRow("cut sequence") << QByteArray("a\xc3") << "a\\xc3";
        QTest::newRow("stray continuation") << QByteArray("\x80z") << "\\x80z";
        // Sequences that strict UTF-8 rejects are escaped in full, one escape per byte, even where
        // a lenient decoder would accept them.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << "\\xc0\\xaf";
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xb3\xbf") << "\\xed\\xb3\\xbf";
        QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << "\\xf4\\x90\\x80\\x80";
        // Decoding resumes after an invalid byte: the valid pair stays one character and only the
        // trailing byte is escaped.
        QTest::newRow("valid beside invalid")
            << QByteArray("\xc3\xa9\xe9") << QString::fromUtf8("\xc3\xa9") + "\\xe9";
        // A real backslash is doubled when shown, so the next row's literal text cannot be
        // confused with the escaped byte in the "Latin-1 byte" row.
        QTest::newRow("backslash") << QByteArray("a\\b") << "a\\\\b";
        QTest::newRow("looks like an escape") << QByteArray("a\\xe9") << "a\\\\xe9";
        // Newline, tab and carriage return get letter escapes; other controls and DEL are written
        // as \x bytes.
        QTest::newRow("controls") << QByteArray(
                                         "a\nb\tc\rd\x1b"
                                         "e\x7f")
                                  << "a\\nb\\tc\\rd\\x1be\\x7f";
        // Characters that decode validly but are invisible, formatting, bidirectional, space-like,
        // private or unassigned are also written as their UTF-8 bytes, one escape per byte.
        QTest::newRow("C1 control as its two bytes") << QByteArray("x\xc2\x9by") << "x\\xc2\\x9by";
        QTest::newRow("the last C1 control") << QByteArray("x\xc2\x9fy") << "x\\xc2\\x9fy";
        // What would show as nothing, or as something else: written as its bytes.
        QTest::newRow("right-to-left override")
            << QByteArray("x\xe2\x80\xaekcod.dsk") << "x\\xe2\\x80\\xaekcod.dsk";
        QTest::newRow("first isolate") << QByteArray("\xe2\x81\xa8z") << "\\xe2\\x81\\xa8z";
        QTest::newRow("left-to-right mark") << QByteArray("a\xe2\x80\x8e") << "a\\xe2\\x80\\x8e";
        QTest::newRow("Arabic letter mark") << QByteArray("a\xd8\x9c") << "a\\xd8\\x9c";
        QTest::newRow("no-break space") << QByteArray(
                                               "a\xc2\xa0"
                                               "b")
                                        << "a\\xc2\\xa0b";
        QTest::newRow("ideographic space") << QByteArray("a\xe3\x80\x80") << "a\\xe3\\x80\\x80";
        QTest::newRow("line separator") << QByteArray("a\xe2\x80\xa8") << "a\\xe2\\x80\\xa8";
        QTest::newRow("zero-width space") << QByteArray(
                                                 "a\xe2\x80\x8b"
                                                 "b")
                                          << "a\\xe2\\x80\\x8bb";
        QTest::newRow("zero-width joiner") << QByteArray("a\xe2\x80\x8d") << "a\\xe2\\x80\\x8d";
        QTest::newRow("byte order mark")
            << QByteArray("bom\xef\xbb\xbf.dsk") << "bom\\xef\\xbb\\xbf.dsk";
        QTest::newRow("soft hyphen") << QByteArray(
                                            "a\xc2\xad"
                                            "b")
                                     << "a\\xc2\\xadb";
        QTest::newRow("Hangul filler") << QByteArray("a\xe3\x85\xa4") << "a\\xe3\\x85\\xa4";
        QTest::newRow("variation selector") << QByteArray("a\xef\xb8\x8f") << "a\\xef\\xb8\\x8f";
        QTest::newRow("tag, outside the basic plane")
            << QByteArray("a\xf3\xa0\x81\x81") << "a\\xf3\\xa0\\x81\\x81";
        QTest::newRow("private use") << QByteArray("\xee\x80\x80") << "\\xee\\x80\\x80";
        QTest::newRow("unassigned") << QByteArray("\xef\xbf\xbe") << "\\xef\\xbf\\xbe";
        // The replacement character shows as itself; namesThatDifferShowDifferently keeps it apart
        // from an escaped invalid byte.
        QTest::newRow("replacement character itself")
            << QByteArray("\xef\xbf\xbd") << QString(QChar::ReplacementCharacter);
        QTest::newRow("empty") << QByteArray() << "";
    }
    void names() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        // All four checks start from this in-memory text.
        const QString text = filenames::decode(bytes);
        // encode must restore the exact bytes, the invalid ones included.
        QCOMPARE(filenames::encode(text), bytes);
        QCOMPARE(filenames::shown(text), shown);
        // fromShown must give back the same text, not merely text that encodes alike.
        QCOMPARE(filenames::fromShown(shown), text);
        // The shown string on its own is enough to rebuild the original bytes.
        QCOMPARE(filenames::encode(filenames::fromShown(shown)), bytes);
    }

    // Names that differ in a byte show differently: the list never hides which one it is.
    void namesThatDifferShowDifferently() {
        // Six names that differ at one place: a raw byte, another raw byte, a replacement
        // character, a literal escape, a question mark and a doubled backslash.
        const QList<QByteArray> names = {"name\xe9",  "name\xe8", "name\xef\xbf\xbd",
                                         "name\\xe9", "name?",    "name\\\\xe9"};
        QStringList shown;
        for (const QByteArray& name : names) {
            shown.append(filenames::shown(filenames::decode(name)));
        }
        // The set drops duplicates, so an equal size means no two names showed alike.
        QCOMPARE(QSet<QString>(shown.begin(), shown.end()).size(), names.size());
    }

    // What a user types into the name box: escapes stand for bytes, other backslashes stay.
    void typedText_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("plain") << "GAMES" << QByteArray("GAMES");
        // Typed escapes accept capital hex digits, although shown writes them in lowercase.
        QTest::newRow("a byte, in capitals") << "new\\xFF" << QByteArray("new\xff");
        // Escaped bytes that together form valid UTF-8 encode back to exactly those bytes.
        QTest::newRow("UTF-8 written as escapes") << "caf\\xc3\\xa9" << QByteArray("caf\xc3\xa9");
        QTest::newRow("lone backslash stays") << "a\\b" << QByteArray("a\\b");
        QTest::newRow("backslash at the end") << "a\\" << QByteArray("a\\");
        // Only backslash, x and two hex digits count as an escape; anything shorter or non-hex is
        // kept literally.
        QTest::newRow("short escape stays") << "a\\x4" << QByteArray("a\\x4");
        QTest::newRow("not hexadecimal") << "a\\xzz" << QByteArray("a\\xzz");
        // An escaped zero is not turned into a zero byte; the four characters pass through
        // unchanged.
        QTest::newRow("no zero byte") << "a\\x00b" << QByteArray("a\\x00b");
        // A doubled backslash reads as one literal backslash, so the following characters stay
        // text.
        QTest::newRow("doubled backslash") << "a\\\\xe9" << QByteArray("a\\xe9");
    }
    void typedText() {
        QFETCH(QString, typed);
        QFETCH(QByteArray, bytes);
        // Only the final bytes are compared; the text in between is not checked here.
        QCOMPARE(filenames::encode(filenames::fromShown(typed)), bytes);
    }

    // Text that came from no file name: a lone surrogate that stands for no byte.
    void loneSurrogatesOfNoByte() {
        // Builds text with a lone high and a lone low surrogate, which decode did not produce.
        const QString text = QString("a") + QChar(0xD800) + "b" + QChar(0xDC10);
        // Each lone surrogate shows as the replacement character, not as an escape.
        QCOMPARE(filenames::shown(text), QString("a") + QChar(QChar::ReplacementCharacter) + "b" +
                                             QChar(QChar::ReplacementCharacter));
        // encode writes the replacement character's bytes for each lone surrogate.
        QCOMPARE(filenames::encode(text), QByteArray("a\xef\xbf\xbd"
                                                     "b\xef\xbf\xbd"));
    }
};

// Runs the slots without constructing a QApplication.
QTEST_APPLESS_MAIN(FileNameTest)
#include "test_filenames.moc"
