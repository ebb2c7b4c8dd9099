/*
 * Splits each table into lines with forEachLine, then splits each line into fields by the rule of
 * its file, and undoes octal escapes in path-like fields before filling an entry. Mountinfo fields
 * are split at single spaces and found by their place around the "-" separator. Swaps and fstab
 * fields are split at any run of blanks. Option strings stay raw and are queried through
 * hasOption.
 */
#include "mounttable.h"

#include "helpers.h"

#include <sys/sysmacros.h>

#include <charconv>

namespace quillfen::mounttable {
namespace {

// mountinfo separates its fields by exactly one blank: two blanks in a row hold an empty field
// (a file system mounted with an empty source).
std::vector<std::string_view> fieldsOfMountInfoLine(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        // Example: "a  b" splits into "a", "" and "b", so the empty field keeps its place and
        // later indexes still line up.
        const std::size_t end = line.find(' ');
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(end + 1);
    }
}

std::optional<unsigned> parseNumber(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check turns away trailing bytes: "8x" parses 8 but leaves "x", so the result is
    // nullopt.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<dev_t> parseDevice(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<unsigned> major = parseNumber(field.substr(0, colon));
    const std::optional<unsigned> minor = parseNumber(field.substr(colon + 1));
    // Example: "8:3" gives makedev(8, 3), while "0:0" gives nullopt.
    if (!major || !minor || (*major == 0 && *minor == 0)) {
        return std::nullopt;
    }
    return makedev(*major, *minor);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// /proc/swaps and fstab separate their fields by any run of blanks.
std::vector<std::string_view> blankSeparatedFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && !isBlank(line[at])) {
            ++at;
        }
        if (at > start) {
            fields.push_back(line.substr(start, at - start));
        }
    }
    return fields;
}

}  // namespace

std::string unescapedField(std::string_view field) {
    std::string bytes;
    bytes.reserve(field.size());
    const auto isOctal = [&](std::size_t at) {
        return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three octal digits make at most 0777; the kernel writes bytes only, up to \377.
        if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3) &&
            field[i + 1] <= '3') {
            // Example: "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a space; "\477" fails the <= '3'
            // test and is copied as its four bytes.
            bytes += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                       (field[i + 3] - '0'));
            i += 3;
        } else {
            bytes += field[i];
        }
    }
    return bytes;
}

bool hasOption(std::string_view options, std::string_view option) {
    while (true) {
        const std::size_t end = options.find(',');
        // Items are compared whole: "ro" matches "rw,ro" but not "rootcontext=x", and an empty
        // list matches only an empty option.
        if (options.substr(0, end) == option) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        options.remove_prefix(end + 1);
    }
}

bool MountInfoEntry::readOnly() const {
    return hasOption(options, "ro") || hasOption(superOptions, "ro");
}

std::vector<MountInfoEntry> parseMountInfo(std::string_view table) {
    std::vector<MountInfoEntry> entries;
    forEachLine(table, [&entries](std::string_view line) {
        const std::vector<std::string_view> fields = fieldsOfMountInfoLine(line);
        // The optional fields end at a lone "-", which comes after the sixth field.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        // A line without "-" leaves separator at fields.size(), and a line with nothing after "-"
        // has no type; both are skipped.
        if (separator + 1 >= fields.size()) {
            return;
        }
        MountInfoEntry entry;
        entry.device = parseDevice(fields[2]);
        entry.root = unescapedField(fields[3]);
        entry.mountPoint = unescapedField(fields[4]);
        entry.options = std::string(fields[5]);
        entry.fileSystemType = unescapedField(fields[separator + 1]);
        // Source and super options can be missing from the end of a short line, and then they stay
        // empty.
        if (separator + 2 < fields.size()) {
            entry.source = unescapedField(fields[separator + 2]);
        }
        if (separator + 3 < fields.size()) {
            entry.superOptions = std::string(fields[separator + 3]);
        }
        entries.push_back(std::move(entry));
    });
    return entries;
}

std::vector<SwapEntry> parseSwaps(std::string_view table) {
    std::vector<SwapEntry> entries;
    bool heading = true;
    forEachLine(table, [&](std::string_view line) {
        // The first line is dropped as the heading, whatever it holds.
        if (heading) {
            heading = false;
            return;
        }
        const std::vector<std::string_view> fields = blankSeparatedFields(line);
        if (fields.size() < 2) {
            return;
        }
        // Example: "/swapfile file 1048572 0 -2" gives the path /swapfile with isFile true.
        entries.push_back(SwapEntry{unescapedField(fields[0]), fields[1] == "file"});
    });
    return entries;
}

std::vector<FstabEntry> parseFstab(std::string_view table) {
    std::vector<FstabEntry> entries;
    forEachLine(table, [&](std::string_view line) {
        const std::vector<std::string_view> fields = blankSeparatedFields(line);
        // A line is a comment only when its first field starts with '#'; lines with fewer than
        // three fields, blank ones included, are skipped.
        if (fields.size() < 3 || fields[0].starts_with('#')) {
            return;
        }
        FstabEntry entry;
        entry.source = unescapedField(fields[0]);
        entry.mountPoint = unescapedField(fields[1]);
        entry.fileSystemType = unescapedField(fields[2]);
        const std::size_t equals = entry.source.find('=');
        // equals > 0 rules out "=x", and a source starting with '/' stays a path even when it
        // holds '=', as in "/srv/a=b".
        if (equals != std::string::npos && equals > 0 && !entry.source.starts_with('/')) {
            entry.tag = entry.source.substr(0, equals);
            std::string_view value = std::string_view(entry.source).substr(equals + 1);
            // Example: LABEL="data" gives tag LABEL and tagValue data; a lone quote, or two quotes
            // that differ, is kept as written.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            entry.tagValue = std::string(value);
        }
        entries.push_back(std::move(entry));
    });
    return entries;
}

}  // namespace quillfen::mounttable
