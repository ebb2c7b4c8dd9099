// The parser of the mount table, /proc/swaps and fstab on any bytes, and on lines made the
// way the kernel (and an administrator) writes them.
// Properties: a table gives the entries of its lines, each line parsed alone, in order; a
// mountinfo line built from any fields (split at NUL: root, mount point, options, type,
// source, super options), escaped as the kernel escapes them, gives those exact fields back;
// so does a /proc/swaps line for its name and type, and an fstab line for its source, mount
// point and type.
#include "fuzz.h"
#include "system/mounttable.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using quillfen::mounttable::FstabEntry;
using quillfen::mounttable::MountInfoEntry;
using quillfen::mounttable::SwapEntry;

// What the kernel writes for a path: blank, tab, line feed and backslash as octal escapes.
std::string escaped(std::string_view field) {
    std::string text;
    for (const char c : field) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            const auto byte = static_cast<unsigned char>(c);
            text += '\\';
            text += static_cast<char>('0' + (byte >> 6));
            text += static_cast<char>('0' + ((byte >> 3) & 7));
            text += static_cast<char>('0' + (byte & 7));
        } else {
            text += c;
        }
    }
    return text;
}

std::vector<std::string> splitAtNul(std::string_view input, std::size_t count) {
    std::vector<std::string> parts;
    while (parts.size() + 1 < count) {
        const std::size_t end = input.find('\0');
        if (end == std::string_view::npos) {
            break;
        }
        parts.emplace_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    parts.emplace_back(input);
    parts.resize(count);
    return parts;
}

// Option lists hold no blank or line feed; the kernel writes them as they are.
std::string withoutBlanks(std::string text) {
    for (char& c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            c = '_';
        }
    }
    return text.empty() ? std::string("rw") : text;
}

void checkLineByLine(std::string_view table) {
    std::vector<MountInfoEntry> byLine;
    std::vector<SwapEntry> swapsByLine;
    std::vector<FstabEntry> fstabByLine;
    bool first = true;
    std::string_view rest = table;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        for (MountInfoEntry& entry : quillfen::mounttable::parseMountInfo(line)) {
            byLine.push_back(std::move(entry));
        }
        for (FstabEntry& entry : quillfen::mounttable::parseFstab(line)) {
            fstabByLine.push_back(std::move(entry));
        }
        if (!first) {
            // The heading is the first line only: parsed alone, a line needs one before it.
            for (SwapEntry& entry :
                 quillfen::mounttable::parseSwaps("heading\n" + std::string(line))) {
                swapsByLine.push_back(std::move(entry));
            }
        }
        first = false;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    FUZZ_CHECK(quillfen::mounttable::parseMountInfo(table) == byLine);
    FUZZ_CHECK(quillfen::mounttable::parseSwaps(table) == swapsByLine);
    FUZZ_CHECK(quillfen::mounttable::parseFstab(table) == fstabByLine);
}

void checkRoundTrip(std::string_view input) {
    const std::vector<std::string> fields = splitAtNul(input, 6);
    const std::string& root = fields[0];
    const std::string& mountPoint = fields[1];
    const std::string options = withoutBlanks(fields[2]);
    const std::string& type = fields[3];
    const std::string& source = fields[4];
    const std::string superOptions = withoutBlanks(fields[5]);
    const std::string line = "36 25 8:17 " + escaped(root) + ' ' + escaped(mountPoint) + ' ' +
                             options + " shared:5 - " + escaped(type) + ' ' + escaped(source) +
                             ' ' + superOptions + '\n';
    const std::vector<MountInfoEntry> entries = quillfen::mounttable::parseMountInfo(line);
    FUZZ_CHECK(entries.size() == 1);
    FUZZ_CHECK(entries[0].root == root);
    FUZZ_CHECK(entries[0].mountPoint == mountPoint);
    FUZZ_CHECK(entries[0].options == options);
    FUZZ_CHECK(entries[0].fileSystemType == type);
    FUZZ_CHECK(entries[0].source == source);
    FUZZ_CHECK(entries[0].superOptions == superOptions);

    if (!source.empty() && !mountPoint.empty() && !type.empty() && !source.starts_with('#')) {
        const std::string fstab = "# fstab\n" + escaped(source) + ' ' + escaped(mountPoint) + '\t' +
                                  escaped(type) + " defaults 0 2\n";
        const std::vector<FstabEntry> fstabEntries = quillfen::mounttable::parseFstab(fstab);
        FUZZ_CHECK(fstabEntries.size() == 1);
        FUZZ_CHECK(fstabEntries[0].source == source);
        FUZZ_CHECK(fstabEntries[0].mountPoint == mountPoint);
        FUZZ_CHECK(fstabEntries[0].fileSystemType == type);
        FUZZ_CHECK(fstabEntries[0].tag.empty() || source.starts_with(fstabEntries[0].tag + '='));
    }
    if (!root.empty()) {
        const std::string swaps = "Filename\tType\tSize\tUsed\tPriority\n" + escaped(root) +
                                  "\tfile\t1024\t0\t-2\n" + escaped(root) + " partition 1 0 -3\n";
        const std::vector<SwapEntry> swapEntries = quillfen::mounttable::parseSwaps(swaps);
        FUZZ_CHECK(swapEntries.size() == 2);
        FUZZ_CHECK(swapEntries[0] == (SwapEntry{root, true}));
        FUZZ_CHECK(swapEntries[1] == (SwapEntry{root, false}));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkLineByLine(input);
    checkRoundTrip(input);
    return 0;
}
