// argumentList of both directions.
// Input: the first byte picks the direction (bit 0: volume to disk, disk to volume) and the
// encoding of the rest (bit 1: UTF-8, UTF-16LE). The rest is split at U+0000 into program
// directory, volume, directory and completed name; the name keeps any further U+0000.
// Properties: exactly three arguments, the tool path (program directory + "/" + the tool's
// name) first, then volume and file path or file path and volume as the tool takes them; the
// file path is directory + "/" + name.
#include "fuzz.h"
#include "text.h"
#include "transfer/transfer.h"

#include <QStringList>

namespace {

// The next field up to U+0000 (dropped), or the rest when last is set.
QString takeField(const QString& text, qsizetype* from, bool last) {
    const qsizetype end = last ? -1 : text.indexOf(QChar(u'\0'), *from);
    if (end < 0) {
        const QString field = text.mid(*from);
        *from = text.size();
        return field;
    }
    const QString field = text.mid(*from, end - *from);
    *from = end + 1;
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quillfen::transfer::Direction;
    if (size == 0) {
        return 0;
    }
    const bool pull = (data[0] & 1) == 0;
    const Direction direction = pull ? Direction::VolumeToDisk : Direction::DiskToVolume;
    const QString text = quillfen::fuzz::decodeText(data + 1, size - 1, (data[0] & 2) != 0);
    qsizetype from = 0;
    const QString programDirectory = takeField(text, &from, false);
    const QString volume = takeField(text, &from, false);
    const QString directory = takeField(text, &from, false);
    const QString name = takeField(text, &from, true);

    const QString toolName = pull ? QStringLiteral("volpull.exe") : QStringLiteral("volpush.exe");
    const QString tool = programDirectory + u'/' + toolName;
    const QString file = directory + u'/' + name;

    const QStringList arguments =
        quillfen::transfer::argumentList(direction, programDirectory, volume, directory, name);
    FUZZ_CHECK(arguments.size() == 3);
    FUZZ_CHECK(arguments[0] == tool);
    if (pull) {
        FUZZ_CHECK(arguments[1] == volume && arguments[2] == file);
    } else {
        FUZZ_CHECK(arguments[1] == file && arguments[2] == volume);
    }
    return 0;
}
