// parseManifest and parseJournal on any text: a set's folder may come from anyone.
// Input: one byte that chooses the card's volume count (1 + its value * 40) and whether the text
// is read as a journal (its lowest bit), then the text.
// Properties: an accepted set has volumes within the card, each once under its own number, a
// hash of 64 lowercase hex digits and a file inside the folder; written again with setLine
// and read back it gives the same entries; the escaped name reads back to the name.
#include "copying/cardset.h"
#include "fuzz.h"

#include <string>
#include <string_view>

namespace {

bool sameEntry(const quillfen::SetEntry& a, const quillfen::SetEntry& b) {
    return a.volume == b.volume && a.state == b.state && a.name == b.name && a.size == b.size &&
           a.sha256 == b.sha256 && a.date == b.date && a.file == b.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint64_t volumeCount = 1 + std::uint64_t{data[0]} * 40;
    const bool journal = (data[0] & 1U) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto parsed = journal ? quillfen::parseJournal(text, "set", volumeCount)
                                : quillfen::parseManifest(text, "set", volumeCount);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error.empty());
        return 0;
    }
    std::string again = journal ? std::string() : std::string(quillfen::kManifestFirstLine) + "\n";
    for (const auto& [volume, entry] : *parsed.value) {
        FUZZ_CHECK(volume == entry.volume && volume >= 1 && volume <= volumeCount);
        FUZZ_CHECK(entry.sha256.size() == 64);
        for (const char c : entry.sha256) {
            FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        }
        FUZZ_CHECK(quillfen::isInsideSet(entry.file));
        again += quillfen::setLine(entry);
    }
    const auto reread = journal ? quillfen::parseJournal(again, "set", volumeCount)
                                : quillfen::parseManifest(again, "set", volumeCount);
    FUZZ_CHECK(reread && reread.value->size() == parsed.value->size());
    for (const auto& [volume, entry] : *parsed.value) {
        const auto found = reread.value->find(volume);
        FUZZ_CHECK(found != reread.value->end() && sameEntry(found->second, entry));
    }
    return 0;
}
