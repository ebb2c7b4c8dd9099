/*
 * Reads and writes a card set's manifest and journal, where each volume is one line of seven
 * tab-separated fields: volume, state, escaped name, size, SHA-256, date and file. setLine builds
 * a line from a SetEntry with stateText and escapedSetName, and parseLine takes it apart with
 * splitTabs, parseState and unescapedSetName, so both sides must agree on field order and escapes.
 * parseLines drives both readers: a manifest must open with kManifestFirstLine and hold one line
 * per volume, while a journal has no header, lets a later line of a volume replace an earlier one
 * and drops an unterminated last line.
 */
#include "cardset.h"

#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "helpers.h"
#include "replacedvolumes.h"
#include "sha256.h"

namespace quillfen {
namespace {

// The field count parseLine demands and setLine writes: the volume number plus the six fields
// setLine appends.
constexpr std::size_t kFields = 7;

const char* stateText(SetEntry::State state) {
    switch (state) {
        case SetEntry::State::Disk:
            return "disk";
        case SetEntry::State::Other:
            return "other";
        case SetEntry::State::Gone:
            return "gone";
    }
    return "";
}

std::optional<SetEntry::State> parseState(std::string_view text) {
    if (text == "disk") {
        return SetEntry::State::Disk;
    }
    if (text == "other") {
        return SetEntry::State::Other;
    }
    if (text == "gone") {
        return SetEntry::State::Gone;
    }
    return std::nullopt;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes escapedSetName: "-" alone is the empty name, and a backslash must be followed by t, n,
// another backslash, or x and two hex digits in either case; anything else, or a backslash at the
// very end, gives nullopt.
std::optional<std::string> unescapedSetName(std::string_view text) {
    if (text == "-") {
        return std::string();
    }
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (++i >= text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
            case 't':
                name += '\t';
                break;
            case 'n':
                name += '\n';
                break;
            case '\\':
                name += '\\';
                break;
            case 'x': {
                const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    return std::nullopt;
                }
                // High digit times 16 plus low: "\xE9" gives 14*16+9 = 233; i moves onto the low
                // digit and the loop's increment then steps past it.
                name += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return name;
}

// Splits on every tab and keeps empty fields: "a\t\tb" gives three fields and a line without a tab
// gives one, so a doubled or trailing tab changes the count parseLine checks.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

// Why the line is refused, or empty.
std::string parseLine(std::string_view line, std::uint64_t volumeCount, SetEntry& entry) {
    const std::vector<std::string_view> fields = splitTabs(line);
    if (fields.size() != kFields) {
        return "expected " + std::to_string(kFields) + " fields separated by tabs, found " +
               std::to_string(fields.size());
    }
    const std::optional<std::uint64_t> volume = parseDecimal(fields[0]);
    // Volumes are numbered from 1: with 8 volumes only 1 to 8 pass, and 0 is refused.
    if (!volume || *volume == 0 || *volume > volumeCount) {
        return "the volume number '" + std::string(fields[0]) + "' is not one of the card's 1 to " +
               std::to_string(volumeCount);
    }
    entry.volume = *volume;
    const std::optional<SetEntry::State> state = parseState(fields[1]);
    if (!state) {
        return "the state '" + std::string(fields[1]) + "' is not disk, other or gone";
    }
    entry.state = *state;
    const std::optional<std::string> name = unescapedSetName(fields[2]);
    if (!name) {
        return "the name '" + std::string(fields[2]) +
               R"(' has a backslash that is not \t, \n, \\ or \xHH)";
    }
    entry.name = *name;
    const std::optional<std::uint64_t> size = parseDecimal(fields[3]);
    if (!size) {
        return "the size '" + std::string(fields[3]) + "' is not a number of bytes";
    }
    entry.size = *size;
    entry.sha256 = std::string(fields[4]);
    if (!isSha256Text(entry.sha256)) {
        return "the SHA-256 '" + entry.sha256 + "' is not 64 hex digits";
    }
    // Folds upper-case hex digits so the stored hash is lowercase whatever case the line used.
    for (char& c : entry.sha256) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    entry.date = std::string(fields[5]);
    entry.file = std::string(fields[6]);
    if (!isInsideSet(entry.file)) {
        return "the file '" + entry.file + "' is not a name inside the folder";
    }
    // Only a gone volume may have its file under removed/; isInsideSet accepts both a plain name
    // and removed/NAME, and this narrows that by state.
    if (entry.state != SetEntry::State::Gone &&
        entry.file.rfind(std::string(kRemovedFolder) + "/", 0) == 0) {
        return "the file '" + entry.file + "' is in " + kRemovedFolder + "/, where only gone " +
               "volumes are";
    }
    return {};
}

// firstLine selects the manifest rules (header, no duplicate volumes, a complete last line,
// non-empty text); without it the text is read as a journal. Line numbers in messages count from 1
// and include the header.
Parsed<SetEntries> parseLines(std::string_view text, const std::string& fileName,
                              std::uint64_t volumeCount, bool firstLine) {
    using Result = Parsed<SetEntries>;
    SetEntries entries;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            // A journal's last line that was being written when the run ended is not one.
            if (!firstLine) {
                break;
            }
            return Result::failure(fileName + ":" + std::to_string(number + 1) +
                                   ": the last line has no end");
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++number;
        const std::string where = fileName + ":" + std::to_string(number) + ": ";
        // The header is compared whole and skipped, so it never reaches parseLine; a manifest
        // holding only the header yields an empty map.
        if (firstLine && number == 1) {
            if (line != kManifestFirstLine) {
                return Result::failure(where + "the first line is not '" + kManifestFirstLine +
                                       "'");
            }
            continue;
        }
        SetEntry entry;
        if (std::string why = parseLine(line, volumeCount, entry); !why.empty()) {
            return Result::failure(where + why);
        }
        if (firstLine && entries.count(entry.volume) != 0) {
            return Result::failure(where + "a second line for volume " +
                                   std::to_string(entry.volume));
        }
        // In the journal, the later line of a volume is the one that stands.
        entries[entry.volume] = std::move(entry);
    }
    // For a manifest only empty text gets here with number 0; an empty journal is an empty map,
    // not an error.
    if (firstLine && number == 0) {
        return Result::failure(fileName + ": empty, not a manifest");
    }
    return Result::success(std::move(entries));
}

}  // namespace

std::string exportedFileName(std::uint64_t volume, std::string_view diskName) {
    char number[32];
    // Volume 7 with no name gives "0007.dsk"; four digits is a minimum, so volume 12345 keeps all
    // five, and the 32-byte buffer holds any 64-bit value.
    std::snprintf(number, sizeof number, "%04llu", static_cast<unsigned long long>(volume));
    std::string name = number;
    if (!diskName.empty()) {
        name += '-';
        name += fileSafeDiskName(diskName);
    }
    name += ".dsk";
    return name;
}

// The reverse of unescapedSetName; a byte below 0x20 or from 0x7F up becomes \x and two upper-case
// digits, so 0xE9 is written "\xE9".
std::string escapedSetName(std::string_view name) {
    if (name.empty()) {
        return "-";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\\') {
            text += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7F || (name == "-")) {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        } else {
            text += c;
        }
    }
    return text;
}

// Fields follow the order parseLine reads them; only the name is escaped, so a tab or newline
// inside it cannot split the line.
std::string setLine(const SetEntry& entry) {
    std::string line = std::to_string(entry.volume);
    for (const std::string& field :
         {std::string(stateText(entry.state)), escapedSetName(entry.name),
          std::to_string(entry.size), entry.sha256, entry.date, entry.file}) {
        line += '\t';
        line += field;
    }
    line += '\n';
    return line;
}

Parsed<SetEntries> parseManifest(std::string_view text, const std::string& fileName,
                                 std::uint64_t volumeCount) {
    return parseLines(text, fileName, volumeCount, true);
}

Parsed<SetEntries> parseJournal(std::string_view text, const std::string& fileName,
                                std::uint64_t volumeCount) {
    return parseLines(text, fileName, volumeCount, false);
}

// Strips one leading removed/ and then demands a single path component: not empty, not . or ..,
// with no slash and no NUL. "removed/x.dsk" passes; "removed/", "a/b" and "removed/removed/x" do
// not.
bool isInsideSet(std::string_view file) {
    const std::string removed = std::string(kRemovedFolder) + "/";
    if (file.substr(0, removed.size()) == removed) {
        file.remove_prefix(removed.size());
    }
    return !file.empty() && file != "." && file != ".." &&
           file.find('/') == std::string_view::npos && file.find('\0') == std::string_view::npos;
}

// UTC to the second with a trailing Z, the 20-character form YYYY-MM-DDTHH:MM:SSZ, which fits the
// 32-byte buffer.
std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace quillfen
