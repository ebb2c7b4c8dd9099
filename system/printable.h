// Texts from outside (file names, card.conf lines, what the system reports) made safe to show
// on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace quillfen {

// The text with every control byte written as an escape (\x1b, \r, \n, \t, \0, \x7f, and the
// C1 controls as their two bytes \xc2\x9b), every byte that is not part of valid UTF-8 as
// \xNN, and a backslash as \\, so the result cannot move the cursor or change the terminal and
// reads back unambiguously. Valid UTF-8 characters other than controls are kept as they are.
std::string printable(std::string_view text);

// The text as one word that bash reads back as exactly these bytes: as it is when it holds
// nothing the shell treats specially, else in single quotes, and in bash's $'...' form when it
// holds a byte that printable() would escape, so that what is printed is still safe to show.
std::string shellWord(std::string_view text);

}  // namespace quillfen
