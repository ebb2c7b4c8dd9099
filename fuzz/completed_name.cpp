// completedName for the three file-type patterns and any typed name.
// Input: the first byte picks the pattern (byte % 3: "*.*", "*.tidisk", "*.dsk") and the
// encoding of the rest ((byte / 3) % 2: UTF-8, UTF-16LE); the rest is the typed name.
// Properties: the result starts with the typed name and is either the typed name or the typed
// name plus exactly the extension; with "*.*" it is the typed name; otherwise it ends with the
// extension ignoring case, the extension is added exactly when the typed name's end, lowered,
// differs from it, and completing the result again changes nothing.
#include "fuzz.h"
#include "text.h"
#include "transfer/transfer.h"

#include <QStringView>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr QStringView kPatterns[] = {u"*.*", u"*.tidisk", u"*.dsk"};
    const QStringView pattern = kPatterns[data[0] % 3];
    const bool utf16 = (data[0] / 3) % 2 == 1;
    const QString typed = quillfen::fuzz::decodeText(data + 1, size - 1, utf16);

    const QString completed = quillfen::transfer::completedName(typed, pattern);

    FUZZ_CHECK(completed.startsWith(typed, Qt::CaseSensitive));
    if (pattern == u"*.*") {
        FUZZ_CHECK(completed == typed);
        return 0;
    }
    const QString extension = pattern.mid(1).toString();
    FUZZ_CHECK(completed == typed || completed == typed + extension);
    FUZZ_CHECK(completed.endsWith(extension, Qt::CaseInsensitive));
    FUZZ_CHECK((completed == typed) ==
               (typed.right(extension.size()).toLower() == extension.toLower()));
    FUZZ_CHECK(quillfen::transfer::completedName(completed, pattern) == completed);
    return 0;
}
