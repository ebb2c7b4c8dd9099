// parseVolumeNumber, compared with a plain reference.
// Input: "COUNT\nTEXT": the decimal digits of the first line give the card's volume count
// (other characters there are skipped, the count saturates at 2^64-1, no digits give 0);
// without a line break the count is 300 and the whole input is the text.
// Properties: accepted exactly when the text is ASCII digits only and names a volume from 1
// to the count; an accepted value written in decimal is the text without its leading zeros;
// a refusal has no value and ends with the card's range; the message stays short however
// long the text.
#include "card/card.h"
#include "fuzz.h"

#include <limits>
#include <string>
#include <string_view>

namespace {

std::uint64_t countFrom(std::string_view line) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t count = 0;
    for (char c : line) {
        if (c < '0' || c > '9') {
            continue;
        }
        const auto digit = std::uint64_t(c - '0');
        count = count > (kMax - digit) / 10 ? kMax : count * 10 + digit;
    }
    return count;
}

// Decimal texts without leading zeros, compared as numbers of any size.
bool notGreater(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::uint64_t count = 300;
    std::string_view text = input;
    if (const std::size_t newline = input.find('\n'); newline != std::string_view::npos) {
        count = countFrom(input.substr(0, newline));
        text = input.substr(newline + 1);
    }

    const auto parsed = quillfen::parseVolumeNumber(text, count);

    const bool digitsOnly =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    std::string significant;
    if (digitsOnly) {
        const std::size_t first = text.find_first_not_of('0');
        significant = first == std::string_view::npos ? "" : std::string(text.substr(first));
    }
    const bool expectAccepted =
        digitsOnly && !significant.empty() && notGreater(significant, std::to_string(count));

    FUZZ_CHECK(bool(parsed) == expectAccepted);
    if (parsed) {
        FUZZ_CHECK(std::to_string(*parsed.value) == significant);
        FUZZ_CHECK(*parsed.value >= 1 && *parsed.value <= count);
        FUZZ_CHECK(parsed.error.empty());
        return 0;
    }
    const std::string range = count == 0
                                  ? std::string("this card holds no volume")
                                  : "valid volumes on this card are 1 to " + std::to_string(count);
    FUZZ_CHECK(std::string_view(parsed.error).ends_with(range));
    FUZZ_CHECK(parsed.error.size() <= 200);
    return 0;
}
