// Showing the candidate cards, asking which one is the card, and keeping the answer in
// card.conf.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "carddiscovery.h"

namespace quillfen {

// The candidates numbered from 1, a few lines each.
std::string describeCandidates(const std::vector<CandidateCard>& cards);

// Says that no card was found and how to name one by hand.
std::string noCandidateText(const CardSettings& settings);

// Asks on out for a number from 1 to count and reads the answers from in until one is
// valid; nullopt at the end of input. Returns the index from 0.
std::optional<std::size_t> askForCard(std::size_t count, std::FILE* in, std::FILE* out);

// Sets "card = PATH" in the card.conf at configPath: replaces its card line, or adds one,
// and keeps every other line. Creates the file and its directories when missing. Returns
// an error message, or an empty string.
std::string writeCardSetting(const std::string& configPath, const std::string& card);

// Lists the machine's candidates on out, asks which one is the card and writes it to
// card.conf. The chosen card's stable path, or a message when none was chosen.
Parsed<std::string> chooseCard(const CardSettings& settings, std::FILE* in, std::FILE* out);

}  // namespace quillfen
