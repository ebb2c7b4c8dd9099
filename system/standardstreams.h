// The standard streams of the tools, made safe before anything else is opened.
#pragma once

#include <optional>
#include <string>

namespace quillfen {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. Otherwise the next
// file opened, the card, would take its number, and every message meant for the terminal
// would be written into the card. Returns an error message, or an empty string.
std::string openClosedStandardStreams();

// Flushes standard output, noting the first write to it that failed: stdio keeps no errno,
// and drops what it could not write.
void flushStandardOutput();

// Whether a write to standard output failed in this run, after a last flush: nullopt when
// all went out, else the errno of the failure (0 when stdio alone knows that it failed).
std::optional<int> standardOutputError();

}  // namespace quillfen
