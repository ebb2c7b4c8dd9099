/*
 * Builds the results and place phrases that copy failures share: ioError uses the I/O exit code,
 * interrupted exits with 128 plus interruptSignal() so a value of 2 gives 130, and withWhatIsLeft
 * appends "; " and the extra text to the message.
 */
#include "copyresult.h"

#include <utility>

#include "stopsignals.h"

namespace quillfen {

CopyResult ioError(std::string message) {
    return CopyResult{kExitIo, std::move(message)};
}

CopyResult interrupted(std::string whatIsLeft) {
    return CopyResult{128 + interruptSignal(), "interrupted: " + std::move(whatIsLeft)};
}

CopyResult withWhatIsLeft(CopyResult result, const std::string& whatIsLeft) {
    result.message += "; " + whatIsLeft;
    return result;
}

std::string asCard(const Card& card, const struct stat& st) {
    if (card.isBackingFile(st)) {
        return "the image behind the card " + card.path() + " (a loop device)";
    }
    return "the card " + card.path() + " itself";
}

std::string cardPlace(const Card& card, std::uint64_t offset) {
    return "the card " + card.path() + " at byte " + std::to_string(offset);
}

}  // namespace quillfen
