// leadingNumberValue on any text (the input read as UTF-8).
// Properties: never NaN; a text that starts with an ASCII digit is never negative; a text
// without any ASCII digit gives 0; and the value is the one strtod gives for the number at
// the start of the text, found by a separate plain scan.
#include "fuzz.h"
#include "text.h"
#include "transfer/transfer.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

std::size_t digitsAt(const std::string& s, std::size_t i) {
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') {
        ++n;
    }
    return n;
}

// The number the header describes: blanks, an optional sign, digits with an optional
// fraction (at least one digit in all), and an exponent only when digits follow its e.
// Empty when the text does not start with one.
std::string numberAtStart(const std::string& s) {
    std::size_t i = s.find_first_not_of(" \t\n\r");
    if (i == std::string::npos) {
        return {};
    }
    const std::size_t start = i;
    if (s[i] == '+' || s[i] == '-') {
        ++i;
    }
    const std::size_t whole = digitsAt(s, i);
    i += whole;
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        fraction = digitsAt(s, i + 1);
        i += 1 + fraction;
    }
    if (whole + fraction == 0) {
        return {};
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
            ++j;
        }
        if (const std::size_t exponent = digitsAt(s, j); exponent > 0) {
            i = j + exponent;
        }
    }
    return s.substr(start, i - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = quillfen::fuzz::decodeText(data, size, false);
    const double value = quillfen::transfer::leadingNumberValue(text);

    FUZZ_CHECK(!std::isnan(value));
    if (!text.isEmpty() && isAsciiDigit(text.front())) {
        FUZZ_CHECK(value >= 0 && !std::signbit(value));
    }
    bool anyDigit = false;
    for (QChar c : text) {
        anyDigit = anyDigit || isAsciiDigit(c);
    }
    if (!anyDigit) {
        FUZZ_CHECK(value == 0);
    }

    // Non-ASCII characters cannot be part of the number; '?' stands in for them.
    std::string ascii;
    ascii.reserve(std::size_t(text.size()));
    for (QChar c : text) {
        ascii.push_back(c.unicode() < 0x80 ? char(c.unicode()) : '?');
    }
    const std::string number = numberAtStart(ascii);
    // The C locale is in force, so strtod reads '.' as the decimal point; it rounds
    // correctly, gives +-HUGE_VAL (infinity) on overflow and 0 or a subnormal on underflow.
    const double expected = number.empty() ? 0.0 : std::strtod(number.c_str(), nullptr);
    if (value != expected || std::signbit(value) != std::signbit(expected)) {
        std::fprintf(stderr,
                     "number of %zu characters '%.80s': leadingNumberValue %.17g, "
                     "strtod %.17g\n",
                     number.size(), number.c_str(), value, expected);
        FUZZ_CHECK(value == expected && std::signbit(value) == std::signbit(expected));
    }
    return 0;
}
