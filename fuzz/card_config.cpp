// parseCardConfig on any text, compared with a plain reference of the rules in the tools'
// README: key = value lines, # comments and blank lines, no NUL byte, the keys card (an absolute
// path) and volume_size (a whole number from 1 with an optional K or M), each at most once.
// Properties: parsing the same text twice gives the same result; an accepted config has an
// absolute card path and a volume size from 1 that fits an off_t; a refusal names the file and
// a line of the text; and acceptance, the values and the line of the refusal agree with the
// reference.
#include "card/card.h"
#include "fuzz.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFileName = "card.conf";
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

std::string_view stripBlanks(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::optional<std::uint64_t> referenceSize(std::string_view text) {
    std::uint64_t unit = 1;
    if (text.ends_with('K') || text.ends_with('k')) {
        unit = 1024;
    } else if (text.ends_with('M') || text.ends_with('m')) {
        unit = 1024 * 1024;
    }
    if (unit != 1) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t first = text.find_first_not_of('0');
    if (first == std::string_view::npos) {
        return std::nullopt;  // zero bytes
    }
    text.remove_prefix(first);
    // Offsets are off_t, so the size in bytes must fit one.
    const std::string limit = std::to_string(kMaxBytes / unit);
    if (text.size() > limit.size() || (text.size() == limit.size() && text > limit)) {
        return std::nullopt;
    }
    return std::stoull(std::string(text)) * unit;
}

struct Reference {
    std::size_t errorLine = 0;  // 0: accepted
    std::optional<std::string> card;
    std::optional<std::uint64_t> volumeSize;
};

Reference referenceParse(std::string_view text) {
    // A UTF-8 byte order mark, as some editors write, is not part of the first line.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    Reference result;
    bool cardSeen = false;
    bool sizeSeen = false;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++lineNumber;
        const std::size_t end = text.find('\n', pos);
        const std::size_t length = end == std::string_view::npos ? text.size() - pos : end - pos;
        const std::string_view line = stripBlanks(text.substr(pos, length));
        pos += length + 1;
        // A NUL byte would cut a path short: the line is refused, a comment too.
        if (line.find('\0') != std::string_view::npos) {
            return Reference{lineNumber, {}, {}};
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t equals = line.find('=');
        const std::string_view key = stripBlanks(line.substr(0, equals));
        const std::string_view value =
            equals == std::string_view::npos ? "" : stripBlanks(line.substr(equals + 1));
        bool good = equals != std::string_view::npos;
        if (good && key == "card") {
            good = !cardSeen && !value.empty() && value[0] == '/';
            cardSeen = true;
            result.card = std::string(value);
        } else if (good && key == "volume_size") {
            result.volumeSize = referenceSize(value);
            good = !sizeSeen && result.volumeSize.has_value();
            sizeSeen = true;
        } else {
            good = false;
        }
        if (!good) {
            return Reference{lineNumber, {}, {}};
        }
    }
    return result;
}

// The N of an error "card.conf:N: ...", or 0.
std::size_t errorLineOf(const std::string& error) {
    const std::string prefix = std::string(kFileName) + ":";
    if (!error.starts_with(prefix)) {
        return 0;
    }
    std::size_t line = 0;
    std::size_t i = prefix.size();
    for (; i < error.size() && error[i] >= '0' && error[i] <= '9' && i < prefix.size() + 18; ++i) {
        line = line * 10 + std::size_t(error[i] - '0');
    }
    return error.compare(i, 2, ": ") == 0 ? line : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = quillfen::parseCardConfig(text, kFileName);
    const auto again = quillfen::parseCardConfig(text, kFileName);

    FUZZ_CHECK(bool(parsed) == bool(again));
    FUZZ_CHECK(parsed.error == again.error);
    if (parsed) {
        FUZZ_CHECK(parsed.value->card == again.value->card);
        FUZZ_CHECK(parsed.value->volumeSize == again.value->volumeSize);
    }

    const Reference reference = referenceParse(text);
    if (parsed) {
        const quillfen::CardConfig& config = *parsed.value;
        FUZZ_CHECK(parsed.error.empty());
        FUZZ_CHECK(!config.card || config.card->starts_with('/'));
        FUZZ_CHECK(!config.volumeSize ||
                   (*config.volumeSize >= 1 && *config.volumeSize <= kMaxBytes));
        FUZZ_CHECK(reference.errorLine == 0);
        FUZZ_CHECK(config.card == reference.card);
        FUZZ_CHECK(config.volumeSize == reference.volumeSize);
        return 0;
    }
    const std::size_t line = errorLineOf(parsed.error);
    std::size_t lines = 1;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    FUZZ_CHECK(line >= 1 && line <= lines);
    FUZZ_CHECK(line == reference.errorLine);
    return 0;
}
