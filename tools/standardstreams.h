// The standard streams of the tools, made safe before anything else is opened.
#pragma once

#include <string>

namespace quillfen {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. Otherwise the next
// file opened, the card, would take its number, and every message meant for the terminal
// would be written into the card. Returns an error message, or an empty string.
std::string openClosedStandardStreams();

}  // namespace quillfen
