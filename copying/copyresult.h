// What every part of a copy shares: its chunk, its progress, what it ends with, and the texts
// that each of its messages words alike.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "basictypes.h"
#include "card.h"

namespace quillfen {

// Bytes moved per system call: large enough to keep a card reader and a disk streaming.
inline constexpr std::size_t kCopyChunkBytes = std::size_t{4} * 1024 * 1024;

enum class CopyPhase { Copy, Verify };

// Called after every chunk; done counts the bytes of the current phase.
using ProgressFn = std::function<void(CopyPhase phase, std::uint64_t done, std::uint64_t total)>;

struct CopyResult {
    int exitCode = kExitOk;
    std::string message;  // the error, when exitCode is not kExitOk

    bool ok() const { return exitCode == kExitOk; }
};

CopyResult ioError(std::string message);

// For a stop signal that came during the copy; whatIsLeft says what it left as it was.
CopyResult interrupted(std::string whatIsLeft);

// The same message, with what a failure left as it was after it.
CopyResult withWhatIsLeft(CopyResult result, const std::string& whatIsLeft);

// How a message names a file that turned out to hold the card's data.
std::string asCard(const Card& card, const struct stat& st);

// "the card PATH at byte N".
std::string cardPlace(const Card& card, std::uint64_t offset);

}  // namespace quillfen
