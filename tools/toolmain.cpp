/*
 * Runs volpull.exe and volpush.exe. runGuarded holds the stop signals, opens any closed standard
 * stream and turns exceptions into a status. runCommand parses the options with getopt_long and
 * refuses combinations that do not fit. It then dispatches to a card command, a volume listing, an
 * export, an import, the list of import sets or a single copy. Each run that touches the card goes
 * in the same order: load the settings, choose a card if none is set, refuse what can be refused
 * against the card that locateCard finds before openCard may ask anything, then open the card,
 * lock it and do the work. Every failure goes through fail, which clears the shared ProgressLine
 * before it writes one escaped line to standard error.
 */
#include "toolmain.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "card.h"
#include "cardchooser.h"
#include "carddiscovery.h"
#include "cardexport.h"
#include "cardimport.h"
#include "cardlock.h"
#include "cardprecheck.h"
#include "grantrequest.h"
#include "helpers.h"
#include "printable.h"
#include "pulloutput.h"
#include "replacedvolumes.h"
#include "sourcefile.h"
#include "standardstreams.h"
#include "stopsignals.h"
#include "volumecatalogue.h"
#include "volumecopy.h"
#include "volumeheader.h"

#ifndef QUILLFEN_VERSION
// Used only in the --version line, when the build defines no version.
#define QUILLFEN_VERSION "unknown"
#endif

namespace quillfen {
namespace {

enum class Tool { Pull, Push };

const char* toolName(Tool tool) {
    return tool == Tool::Pull ? "volpull.exe" : "volpush.exe";
}

// The tool as a shell finds it: its name alone when the first program of that name on PATH is
// this very one (as the installed package's links are), else the absolute path of this one.
std::string commandName(Tool tool) {
    std::string name = toolName(tool);
    char exe[PATH_MAX];
    // One byte is left free in exe, and the returned length builds ownPath, since readlink does
    // not end the text with a NUL; if readlink or stat fails, the bare name is used.
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    struct stat self {};
    if (length <= 0 || ::stat("/proc/self/exe", &self) != 0) {
        return name;
    }
    const std::string ownPath(exe, static_cast<std::size_t>(length));
    const char* searchPath = std::getenv("PATH");
    std::string_view directories = searchPath != nullptr ? searchPath : "";
    while (!directories.empty()) {
        const std::size_t colon = directories.find(':');
        const std::string_view directory = directories.substr(0, colon);
        // When there is no colon, the last entry is taken and the view emptied, which ends the
        // loop.
        directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
        // A relative entry finds something else in every other directory.
        if (directory.empty() || directory.front() != '/') {
            continue;
        }
        const std::string candidate = std::string(directory) + "/" + name;
        struct stat found {};
        if (::stat(candidate.c_str(), &found) != 0 || !S_ISREG(found.st_mode) ||
            ::access(candidate.c_str(), X_OK) != 0) {
            continue;
        }
        // stat follows links, so a PATH entry that is a link to this binary has the same device
        // and inode, and the bare name is enough.
        if (found.st_dev == self.st_dev && found.st_ino == self.st_ino) {
            return name;
        }
        break;  // the shell would run another program of that name
    }
    // The first match on PATH is another program, or there is none, so the absolute path of this
    // binary is given as one shell word.
    return shellWord(ownPath);
}

// A command line of the tool that runs as printed when pasted into bash.
std::string commandLine(Tool tool, std::initializer_list<std::string_view> arguments) {
    // Static, so the readlink and PATH walk run once per process, on the first message that needs
    // a command line.
    static const std::string pull = commandName(Tool::Pull);
    static const std::string push = commandName(Tool::Push);
    std::string line = tool == Tool::Pull ? pull : push;
    for (const std::string_view argument : arguments) {
        line += ' ';
        line += shellWord(argument);
    }
    return line;
}

// Where a message sends its reader for the options.
std::string helpHint(Tool tool) {
    return "try: " + commandLine(tool, {"--help"});
}

void printHelp(Tool tool) {
    // When configPath is empty, the help shows the $XDG_CONFIG_HOME placeholder instead of a path.
    const std::string configPath = cardConfigPath(Environment::fromProcess());
    const char* name = toolName(tool);
    if (tool == Tool::Pull) {
        std::printf(
            "Usage: %s VOLUME FILE\n"
            "       %s --export DIR [FROM-TO]\n"
            "       %s --list-volumes[=tsv] [--no-ask] [FROM-TO]\n"
            "       %s --list-cards | --choose-card | --grant-card | --forget-card\n"
            "Copy volume VOLUME of the CF card into the disk file FILE.\n"
            "\n"
            "FILE gets its new content only once the whole volume is read and on disk;\n"
            "if anything fails or the copy is interrupted, FILE keeps its old content.\n"
            "\n"
            "With --export, every volume that is not empty (or those of FROM-TO) is written\n"
            "into the folder DIR as NNNN-NAME.dsk, after its number and its disk, with\n"
            "DIR/MANIFEST.tsv last. Run again, it writes only what changed: a disk that moved\n"
            "is renamed, a volume emptied since is listed as gone and its file moved into\n"
            "DIR/removed/. An interrupted export goes on where it stopped.\n",
            name, name, name, name);
    } else {
        std::printf(
            "Usage: %s FILE VOLUME\n"
            "       %s --import DIR [FROM-TO] [--yes]\n"
            "       %s --list-import-sets\n"
            "       %s --list-volumes[=tsv] [--no-ask] [FROM-TO]\n"
            "       %s --list-cards | --choose-card | --grant-card | --forget-card\n"
            "Copy the disk file FILE into volume VOLUME of the CF card.\n"
            "\n"
            "FILE may not be larger than a volume; the rest of a volume that FILE does not\n"
            "fill is written with zeros. The volume is read back and compared afterwards.\n"
            "Before it is written, the volume it replaces is kept in\n"
            "$XDG_STATE_HOME/Quillfen/replaced/ (~/.local/state/Quillfen/replaced/), unless\n"
            "it is empty; the newest 50 files are kept, 64 MiB at most.\n"
            "\n"
            "With --import, a folder that --export wrote goes back: every file is checked\n"
            "against its SHA-256 first, the volumes that differ are shown and, once agreed\n"
            "to, written and verified. What they held is kept as a set of its own in\n"
            "$XDG_STATE_HOME/Quillfen/replaced/import-DATE/, which --import puts back in turn;\n"
            "sets are never removed by the tools (rm -r one that is no longer needed).\n",
            name, name, name, name, name);
    }
    // The text shared by both tools. The %s before the -h line takes the tool's own options, so
    // each tool lists only what it accepts.
    std::printf(
        "\n"
        "VOLUME is a whole number from 1; volume n holds the bytes (n-1)*S to n*S of the\n"
        "card, where S is the volume size.\n"
        "\n"
        "The card (a block device such as /dev/sdb, or an image file) and S are set in\n"
        "  %s\n"
        "with lines 'card = /dev/sdb' and 'volume_size = 409600' (K and M suffixes allowed),\n"
        "or with the environment variables %s and %s, which win.\n"
        "The default volume size is %llu bytes.\n"
        "\n"
        "Options:\n"
        "      --list-volumes[=tsv]  list what each volume holds (all of them, or FROM-TO):\n"
        "                     a disk's name, its sectors used, protected; empty; or not a\n"
        "                     disk. With =tsv: number, state, name, used, sectors, flags,\n"
        "                     separated by tabs\n"
        "      --no-ask       with --list-volumes: fail rather than ask anything (which\n"
        "                     card it is, or a password for udisks2)\n"
        "      --list-cards   list the disks that could be the card, and exit\n"
        "      --choose-card  list them, ask which one is the card, write it to card.conf\n"
        "                     and exit; a copy asks the same when no card is set and\n"
        "                     standard input is a terminal\n"
        "      --grant-card   have an administrator agree once that you may open the\n"
        "                     card's reader without a password from now on\n"
        "      --forget-card  take that back\n"
        "%s"
        "  -h, --help         show this help and exit\n"
        "      --version      show the version and exit\n"
        "\n"
        "Exit status: 0 copied; 2 bad command line or volume number, or a folder or\n"
        "manifest that cannot be used; 3 card not configured or not usable; 4 FILE refused\n"
        "(a file of a set larger than a volume, a card smaller than the set), or a read or\n"
        "write error (no room); 5 the volume read back differs, or a file of a set differs\n"
        "from its SHA-256; 128 + N interrupted by signal N, such as 130 for SIGINT\n"
        "(Ctrl-C), 131 for SIGQUIT (Ctrl-\\), 143 for SIGTERM or 129 for SIGHUP.\n"
        "\n"
        "The whole manual: man %s\n",
        configPath.empty() ? "$XDG_CONFIG_HOME/Quillfen/card.conf" : printable(configPath).c_str(),
        std::string(kCardVariable).c_str(), std::string(kVolumeSizeVariable).c_str(),
        static_cast<unsigned long long>(kDefaultVolumeSize),
        tool == Tool::Push
            ? "      --no-keep      do not keep the volume that the push replaces\n"
              "      --import DIR   put the set in DIR back on the card (see above)\n"
              "      --yes          with --import: write without asking\n"
              "      --list-import-sets  list the sets that imports kept, with their sizes\n"
            : "      --export DIR   write the card's volumes into DIR (see above)\n",
        name);
}

// A size in bytes as people read it, in the decimal units of the rate: 409.6 kB.
std::string shortSize(std::uint64_t bytes) {
    // Below 1000 the count is shown exact, without a decimal.
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
    auto value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The loop divides while the value would print as 1000.0 or more with one decimal. The bound
    // 999.95 catches 999960 bytes, which would round to "1000.0 kB"; it shows as "1.0 MB". 409600
    // gives "409.6 kB". TB is the last unit, so larger sizes stay in TB.
    for (value /= 1000; value >= 999.95 && unit + 1 < std::size(kUnits); value /= 1000) {
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// A duration as m:ss, or h:mm:ss from an hour on.
std::string clockTime(double seconds) {
    // Rounded to the nearest second: 59.6 s shows as 1:00, and 3725 s as 1:02:05.
    const auto whole = static_cast<unsigned long long>(std::llround(seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    }
    return text;
}

// The columns of the terminal on standard output, read at each draw as it may be resized.
std::size_t terminalWidth() {
    winsize size{};
    // 80 columns when standard output is not a terminal, or when it reports a width of zero.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// How far a running copy is, with its rate, its time and the time left, redrawn in place on a
// terminal: one line, never wider than the terminal, so that it never wraps.
class ProgressLine {
public:
    // Decided once. Without a terminal on standard output every update returns at once, and clear
    // finds nothing shown.
    ProgressLine() : enabled_(::isatty(STDOUT_FILENO) == 1) {}

    void update(CopyPhase phase, std::uint64_t done, std::uint64_t total) {
        if (!enabled_) {
            return;
        }
        const auto now = Clock::now();
        // A new phase restarts the clock, so the rate and time left while verifying are measured
        // from the start of verifying, not from the copy.
        if (!shown_ || phase != phase_) {
            phase_ = phase;
            phaseStart_ = now;
        } else if (now - lastDrawn_ < std::chrono::milliseconds(250) && done < total) {
            return;
        }
        const double seconds = std::chrono::duration<double>(now - phaseStart_).count();
        // A zero total counts as complete. The product is 64-bit: 204800 of 409600 gives 50.
        const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
        char head[32];
        std::snprintf(head, sizeof head, "%-9s %3u%%",
                      phase == CopyPhase::Copy ? "Copying" : "Verifying", percent);
        std::string line = std::string(head) + "  " + shortSize(done) + " of " + shortSize(total);
        // The rate is shown only once bytes have moved and time has passed, which keeps the
        // division by seconds and by rate away from zero.
        if (done > 0 && seconds > 0) {
            const double rate = static_cast<double>(done) / seconds;
            char rateText[32];
            std::snprintf(rateText, sizeof rateText, "  %.1f MB/s", rate / 1e6);
            line += rateText;
            line += "  " + clockTime(seconds) + " taken, " +
                    clockTime(static_cast<double>(total - done) / rate) + " left";
        }
        draw(line);
        lastDrawn_ = now;
    }

    // The whole card's export or import: volumes and bytes done, the rate, the time taken and
    // the time left.
    void updateSet(const SetProgress& set) {
        if (!enabled_) {
            return;
        }
        const auto now = Clock::now();
        // The clock starts at the first draw and no phase resets it, so the rate covers the whole
        // set. After clear, shown_ is false and the clock restarts.
        if (!shown_) {
            phaseStart_ = now;
        } else if (now - lastDrawn_ < std::chrono::milliseconds(250) &&
                   set.volumesDone < set.volumesTotal) {
            return;
        }
        const double seconds = std::chrono::duration<double>(now - phaseStart_).count();
        std::string line = "Volume " + std::to_string(set.volumesDone) + " of " +
                           std::to_string(set.volumesTotal) + "  " + shortSize(set.bytesDone) +
                           " of " + shortSize(set.bytesTotal);
        if (set.bytesDone > 0 && seconds > 0) {
            const double rate = static_cast<double>(set.bytesDone) / seconds;
            char rateText[32];
            std::snprintf(rateText, sizeof rateText, "  %.1f MB/s", rate / 1e6);
            line += rateText;
            line += "  " + clockTime(seconds) + " taken, " +
                    clockTime(static_cast<double>(set.bytesTotal - set.bytesDone) / rate) + " left";
        }
        draw(line);
        lastDrawn_ = now;
    }

    // Leaves the line empty for the message that ends the run.
    void clear() {
        if (shown_) {
            // Overwrites the drawn width with spaces and returns the cursor to column 0, so the
            // next message starts on a clean line.
            std::printf("\r%*s\r", static_cast<int>(drawn_), "");
            flushStandardOutput();
            // After this, the next update counts as a first draw and restarts its phase clock.
            shown_ = false;
            drawn_ = 0;
        }
    }

private:
    void draw(std::string line) {
        // The last column left free: a character there makes some terminals wrap at once.
        line.resize(std::min(line.size(), terminalWidth() - 1));
        // \r returns to the start of the line. The padding covers what a longer previous line
        // left: a 60-character line after a 70-character one adds 10 spaces.
        std::printf("\r%s%*s", line.c_str(),
                    static_cast<int>(drawn_ > line.size() ? drawn_ - line.size() : 0), "");
        drawn_ = line.size();
        // Flushed at once because no newline is written, and buffered text would otherwise stay
        // unseen.
        flushStandardOutput();
        shown_ = true;
    }

    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    std::size_t drawn_ = 0;  // the width of the line on the terminal
    CopyPhase phase_ = CopyPhase::Copy;
    // The start of the current phase (update) or of the whole set (updateSet); the rate and times
    // are measured from it.
    Clock::time_point phaseStart_;
    // The time of the last draw, compared against the 250 ms throttle.
    Clock::time_point lastDrawn_;
};

// Messages carry file names and card.conf lines: shown escaped, they cannot drive the terminal.
// A command that ends the message is already quoted for the shell and safe to show.
void warn(Tool tool, const std::string& message, const std::string& command = {}) {
    // Standard output is flushed first, so that what it still holds appears before this message
    // and not after it.
    flushStandardOutput();
    // Only the message is escaped. The command is appended as given, because callers build it with
    // commandLine.
    std::fprintf(stderr, "%s: %s%s\n", toolName(tool), printable(message).c_str(), command.c_str());
    std::fflush(stderr);
}

std::string outputErrorText(int error) {
    // An error of 0 gives the bare text, with no reason after it.
    return "cannot write to standard output" +
           (error == 0 ? std::string() : ": " + errorText(error));
}

int fail(Tool tool, ProgressLine& progress, int exitCode, const std::string& message,
         const std::string& command = {}) {
    // Cleared first; otherwise the message would start after the last characters of the progress
    // line, on the same line.
    progress.clear();
    warn(tool, message, command);
    return exitCode;
}

enum class CardCommand { None, List, Choose, Grant, Forget };

// The option as typed, for messages; None gives an empty string.
const char* optionName(CardCommand command) {
    switch (command) {
        case CardCommand::List:
            return "--list-cards";
        case CardCommand::Choose:
            return "--choose-card";
        case CardCommand::Grant:
            return "--grant-card";
        case CardCommand::Forget:
            return "--forget-card";
        case CardCommand::None:
            break;
    }
    return "";
}

int listCards(const CardSettings& settings) {
    std::vector<CandidateCard> cards = findCandidateCards("/", settings.volumeSize);
    // Each candidate gets its grant note before the list is printed.
    for (CandidateCard& card : cards) {
        card.grantNote = grantNote(card.devicePath);
    }
    if (cards.empty()) {
        std::printf("%s\n", printable(noCandidateText(settings)).c_str());
    } else {
        std::printf("Cards found, with volumes of %s:\n%s",
                    counted(settings.volumeSize, "byte", "bytes").c_str(),
                    describeCandidates(cards).c_str());
    }
    // The grant warnings follow whether or not any card was found.
    for (const std::string& warning : grantWarnings()) {
        std::printf("warning: %s\n", printable(warning).c_str());
    }
    flushStandardOutput();
    return kExitOk;
}

// Without a terminal nobody can answer; the message shows what could be chosen.
int failWithoutCard(Tool tool, ProgressLine& progress, const CardSettings& settings) {
    const std::vector<CandidateCard> cards = findCandidateCards("/", settings.volumeSize);
    if (cards.empty()) {
        return fail(tool, progress, kExitConfig,
                    "no card is configured. " + noCandidateText(settings));
    }
    // The header, the list and the closing advice all go to standard error, so nothing of the
    // failure reaches standard output.
    warn(tool, "no card is configured. Cards found:");
    std::fputs(describeCandidates(cards).c_str(), stderr);
    return fail(tool, progress, kExitConfig,
                howToSetCard(settings) + " Or choose one in a terminal with: ",
                commandLine(tool, {"--choose-card"}));
}

// --grant-card and --forget-card, for the card that card.conf (or QUILLFEN_CARD) names.
int changeGrant(Tool tool, ProgressLine& progress, const CardSettings& settings,
                CardCommand command) {
    // Grant and forget both stop here without a configured card, before any request is made.
    if (settings.card.empty()) {
        return fail(tool, progress, kExitConfig,
                    "no card is configured. Nothing was changed; choose one first with: ",
                    commandLine(tool, {"--choose-card"}));
    }
    const bool grant = command == CardCommand::Grant;
    if (grant) {
        // Refused here without a question; cardgrant checks all of it again as root.
        struct stat st {};
        // stat follows links, so a configured path that links to a block device passes.
        if (::stat(settings.card.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
            return fail(tool, progress, kExitConfig,
                        "the card " + settings.card + " (set in " + settings.cardSource +
                            ") is not a block device that is there now, so there is no card "
                            "reader to grant. Nothing was changed.");
        }
        bool offered = false;
        // The card counts as offered when some candidate stats to the same st_rdev, so /dev/sdb
        // and a link to it name the same reader.
        for (const CandidateCard& card : findCandidateCards("/", 1)) {
            struct stat candidate {};
            // Once offered is true, the short-circuit skips the remaining stat calls.
            offered = offered || (::stat(card.devicePath.c_str(), &candidate) == 0 &&
                                  candidate.st_rdev == st.st_rdev);
        }
        if (!offered) {
            return fail(tool, progress, kExitConfig,
                        "the card " + settings.card + " (set in " + settings.cardSource +
                            ") is not a disk that could be a card (see --list-cards), so it is "
                            "not granted. Nothing was changed.");
        }
    }
    // Forget needs only a configured path; the checks above apply to grant alone.
    return requestGrantChange(toolName(tool), grant ? "grant" : "forget", settings.card);
}

struct CommandLine {
    CardCommand cardCommand = CardCommand::None;
    bool listVolumes = false;
    // Tsv only when --list-volumes=tsv was given.
    CatalogueFormat catalogueFormat = CatalogueFormat::People;
    bool noAsk = false;
    bool noKeep = false;
    // Set by --export. An empty argument is still a value, and CardExportRun refuses it as needing
    // a folder.
    std::optional<std::string> exportDir;
    std::optional<std::string> importDir;
    bool yes = false;
    bool listImportSets = false;
    // Arguments that are not options, in their order; a copy needs exactly two.
    std::vector<std::string> operands;
    // Holds only long options without a short form, so misplacedOption's pair check sees every
    // action and modifier.
    std::vector<std::string> options;  // by their full names, in the order given
};

// The codes getopt_long gives the long options that have no short one.
enum LongOption : int {
    // Starts above every char value, so no long-only code can collide with 'h' or with the 1 that
    // getopt_long returns for an operand.
    kVersionOption = 256,
    kListOption,
    kChooseOption,
    kGrantOption,
    kForgetOption,
    kListVolumesOption,
    kNoAskOption,
    kNoKeepOption,
    kExportOption,
    kImportOption,
    kYesOption,
    kListImportSetsOption,
};

// The last entry of nulls ends the table for getopt_long.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {"list-cards", no_argument, nullptr, kListOption},
    {"choose-card", no_argument, nullptr, kChooseOption},
    {"grant-card", no_argument, nullptr, kGrantOption},
    {"forget-card", no_argument, nullptr, kForgetOption},
    {"list-volumes", optional_argument, nullptr, kListVolumesOption},
    {"no-ask", no_argument, nullptr, kNoAskOption},
    {"no-keep", no_argument, nullptr, kNoKeepOption},
    {"export", required_argument, nullptr, kExportOption},
    {"import", required_argument, nullptr, kImportOption},
    {"yes", no_argument, nullptr, kYesOption},
    {"list-import-sets", no_argument, nullptr, kListImportSetsOption},
    {nullptr, 0, nullptr, 0},
};

// One of the options that each make the run do something else than a copy.
bool isAction(std::string_view option) {
    // --no-ask, --no-keep and --yes are modifiers of an action, so they are not listed.
    return option == "--list-cards" || option == "--choose-card" || option == "--grant-card" ||
           option == "--forget-card" || option == "--list-volumes" || option == "--export" ||
           option == "--import" || option == "--list-import-sets";
}

// Whether two options can be given together: one action at most, --no-ask with --list-volumes
// alone, and --no-keep with a copy alone.
bool goTogether(std::string_view first, std::string_view second) {
    // Two actions go together only when they are the same option given twice, such as --export
    // twice; the later argument is the one kept.
    if (isAction(first) && isAction(second)) {
        return first == second;
    }
    // Each pair is tried both ways round, so the rule holds whatever order the two options were
    // given in.
    for (const auto& [option, other] : {std::pair(first, second), std::pair(second, first)}) {
        if ((option == "--no-ask" && isAction(other) && other != "--list-volumes") ||
            (option == "--no-keep" && isAction(other)) ||
            (option == "--yes" && isAction(other) && other != "--import")) {
            return false;
        }
    }
    return true;
}

// An option given where it means nothing, said as such; empty when every option fits.
std::string misplacedOption(Tool tool, const CommandLine& line) {
    // An option of the other tool is named first, with a pointer to the tool that has it.
    if (line.exportDir && tool == Tool::Push) {
        return "--export is an option of volpull.exe; volpush.exe puts a set back with --import";
    }
    if ((line.importDir || line.listImportSets) && tool == Tool::Pull) {
        return std::string(line.importDir ? "--import" : "--list-import-sets") +
               " is an option of volpush.exe; volpull.exe writes a set with --export";
    }
    if (line.importDir && line.operands.size() > 1) {
        return "--import takes at most one range of volumes, such as 1-30";
    }
    if (line.listImportSets && !line.operands.empty()) {
        return "--list-import-sets takes no other arguments";
    }
    if (line.yes && !line.importDir) {
        return "--yes goes with --import only";
    }
    if (line.exportDir && line.operands.size() > 1) {
        return "--export takes at most one range of volumes, such as 1-30";
    }
    if (line.noKeep && tool == Tool::Pull) {
        return "--no-keep is an option of volpush.exe; a pull replaces no volume";
    }
    // Refused rather than one of them chosen by its place on the line.
    for (auto first = line.options.begin(); first != line.options.end(); ++first) {
        // Each pair is checked once, and the first clash in command-line order is the one
        // reported.
        for (auto second = first + 1; second != line.options.end(); ++second) {
            if (!goTogether(*first, *second)) {
                return *first + " and " + *second + " do not go together";
            }
        }
    }
    if (line.listVolumes && line.operands.size() > 1) {
        return "--list-volumes takes at most one range of volumes, such as 1-30";
    }
    if (line.noAsk && !line.listVolumes) {
        return "--no-ask goes with --list-volumes only";
    }
    return {};
}

// "-1": getopt_long takes it for options, but it is a VOLUME, refused with the card's range.
bool isNegativeNumber(std::string_view arg) {
    // "-" alone is not a number, since it has no digit after the dash.
    return arg.size() > 1 && arg.front() == '-' && isDecimalDigits(arg.substr(1));
}

// Options through getopt_long, so that --, abbreviations and clusters behave as in every other
// tool. "-" first in the short options: each operand comes back in its place, so that a "-1"
// is seen where it stands. Returns the exit status when the run ends here (help, version, an
// unknown option).
std::optional<int> parseCommandLine(Tool tool, int argc, char** argv, CommandLine& line,
                                    ProgressLine& progress) {
    opterr = 0;  // the messages are the tool's own
    for (;;) {
        // Read before the call, because getopt_long moves optind past the argument; the default
        // case needs it to show the whole argument.
        const int element = optind;  // the argument getopt_long looks at
        int longIndex = -1;
        const int code = ::getopt_long(argc, argv, "-h", kLongOptions, &longIndex);
        // Long-only options are recorded under their full names even when abbreviated; -h and
        // operands are not recorded. longIndex stays -1 when no long option matched.
        if (code >= kVersionOption && longIndex >= 0) {
            line.options.push_back(std::string("--") + kLongOptions[longIndex].name);
        }
        switch (code) {
            case -1:
                // After "--" (or the last argument) everything is an operand.
                for (int i = optind; i < argc; ++i) {
                    line.operands.emplace_back(argv[i]);
                }
                // nullopt tells runCommand that the run goes on.
                return std::nullopt;
            // With "-" leading the short options, each operand comes back as code 1 in its place,
            // held in optarg.
            case 1:
                line.operands.emplace_back(optarg);
                break;
            case 'h':
                printHelp(tool);
                return kExitOk;
            case kVersionOption:
                std::printf("%s (Quillfen) %s\n", toolName(tool), QUILLFEN_VERSION);
                return kExitOk;
            case kListOption:
            case kChooseOption:
            case kGrantOption:
            case kForgetOption:
                // Of several card commands, the last one given is stored; misplacedOption refuses
                // two different ones, because both were recorded.
                line.cardCommand = code == kListOption     ? CardCommand::List
                                   : code == kChooseOption ? CardCommand::Choose
                                   : code == kGrantOption  ? CardCommand::Grant
                                                           : CardCommand::Forget;
                break;
            case kListVolumesOption:
                if (optarg != nullptr && std::string_view(optarg) != "tsv") {
                    return fail(
                        tool, progress, kExitUsage,
                        "--list-volumes takes =tsv or nothing, not '" + std::string(optarg) + "'; ",
                        helpHint(tool));
                }
                line.listVolumes = true;
                // Only "tsv" can reach here as an argument, and it selects the tab-separated
                // format.
                line.catalogueFormat =
                    optarg != nullptr ? CatalogueFormat::Tsv : CatalogueFormat::People;
                break;
            case kNoAskOption:
                line.noAsk = true;
                break;
            case kNoKeepOption:
                line.noKeep = true;
                break;
            case kExportOption:
                line.exportDir = optarg;
                break;
            case kImportOption:
                line.importDir = optarg;
                break;
            case kYesOption:
                line.yes = true;
                break;
            case kListImportSetsOption:
                line.listImportSets = true;
                break;
            default:
                // Each digit of "-12" is an unknown option to getopt_long; the argument counts
                // once, when it is done with it.
                if (isNegativeNumber(argv[element])) {
                    // For "-12" the default case runs once for '1' and once for '2'. optind moves
                    // past the argument only at its last digit, so the operand is added once, in
                    // its place.
                    if (optind > element) {
                        line.operands.emplace_back(argv[element]);
                    }
                    break;
                }
                // Any other unrecognised code ends the run with kExitUsage, naming the whole
                // argument.
                return fail(tool, progress, kExitUsage,
                            "unknown option " + std::string(argv[element]) +
                                "; put -- before a file name that starts with a dash, or ",
                            helpHint(tool));
        }
    }
}

// --list-cards, --choose-card, --grant-card and --forget-card.
int runCardCommand(Tool tool, ProgressLine& progress, const CommandLine& line) {
    // Card commands take no operands, not even a range.
    if (!line.operands.empty()) {
        return fail(tool, progress, kExitUsage,
                    std::string(optionName(line.cardCommand)) + " takes no other arguments; ",
                    helpHint(tool));
    }
    const auto settings = loadCardSettings(Environment::fromProcess());
    if (!settings) {
        return fail(tool, progress, kExitConfig, settings.error);
    }
    if (line.cardCommand == CardCommand::List) {
        return listCards(*settings.value);
    }
    if (line.cardCommand == CardCommand::Grant || line.cardCommand == CardCommand::Forget) {
        return changeGrant(tool, progress, *settings.value, line.cardCommand);
    }
    // Only --choose-card is left at this point.
    const auto chosen = chooseCard(*settings.value, stdin, stdout);
    if (!chosen) {
        return fail(tool, progress, kExitConfig, chosen.error);
    }
    // The grant is offered only when someone at a terminal can answer.
    if (::isatty(STDIN_FILENO) == 1) {
        offerGrant(toolName(tool), *chosen.value, stdin, stdout);
    }
    // When the card came from the environment variable, that variable still decides the card over
    // card.conf, so the user is told so.
    if (settings.value->cardSource == kCardVariable) {
        std::printf("%s is set in this environment and still overrides it.\n",
                    std::string(kCardVariable).c_str());
        flushStandardOutput();
    }
    return kExitOk;
}

void printWaiting() {
    std::printf("Waiting for the other copy of this card to finish...\n");
    flushStandardOutput();
}

// One copy, step by step: what it needs before the card is opened, opening it, checking VOLUME
// and FILE against it, and the copy itself. Each step returns kExitOk to go on, or the status
// the run ends with, its message said.
class CopyRun {
public:
    // The operands follow the tool's order: VOLUME FILE for a pull, FILE VOLUME for a push.
    // runCommand builds a CopyRun only when there are exactly two operands.
    CopyRun(Tool tool, ProgressLine& progress, const CommandLine& line)
        : tool_(tool),
          progress_(progress),
          volumeText_(tool == Tool::Pull ? line.operands[0] : line.operands[1]),
          file_(tool == Tool::Pull ? line.operands[1] : line.operands[0]),
          access_(tool == Tool::Pull ? CardAccess::Read : CardAccess::ReadWrite),
          keepReplaced_(tool == Tool::Push && !line.noKeep) {}

    int run();

private:
    int fail(int exitCode, const std::string& message, const std::string& command = {}) {
        return quillfen::fail(tool_, progress_, exitCode, message, command);
    }
    int loadSettings();
    int chooseCardNow();
    int refuseBeforeOpening();
    int openTheCard();
    int checkVolumeAndFile();
    void announce() const;
    int keepReplacedVolume();
    int copy();
    int reportCopied();
    // The push that puts the kept volume back, for bash.
    std::string undoCommand() const {
        return commandLine(Tool::Push, {kept_.path, std::to_string(volume_)});
    }
    // Where the volume that the push replaced was kept, to be followed by undoCommand();
    // empty when nothing was kept.
    std::string keptText() const;
    // Why more kept files stay than the limits allow.
    std::string pastLimitsText() const;

    Tool tool_;
    ProgressLine& progress_;
    std::string volumeText_;
    std::string file_;
    CardAccess access_;
    bool keepReplaced_;
    // Filled by keepReplacedVolume; an empty path means nothing was kept, and no undo command is
    // offered.
    KeptVolume kept_;
    CardSettings settings_;
    Parsed<SourceFile> source_;  // a push's FILE
    // Set by openTheCard; the steps after it dereference it.
    std::optional<Card> card_;
    // Set by checkVolumeAndFile from the opened card's volume count.
    std::uint64_t volume_ = 0;
    Parsed<PullTarget> target_;  // a pull's FILE
};

int CopyRun::run() {
    // Refused before any setting is loaded or any card is looked for.
    if (file_.empty()) {
        return fail(kExitUsage, "no file name given");
    }
    // The steps run in this order, and each relies on the ones before it: openTheCard fills card_,
    // which checkVolumeAndFile and copy then use.
    for (const auto step :
         {&CopyRun::loadSettings, &CopyRun::chooseCardNow, &CopyRun::refuseBeforeOpening,
          &CopyRun::openTheCard, &CopyRun::checkVolumeAndFile, &CopyRun::copy}) {
        // Each step after a signal would do what the signal asked not to do; the copy itself
        // looks again at every chunk.
        if (const int stopped = interruptSignal(); stopped != 0) {
            // 128 plus the signal number: SIGINT (2) gives 130.
            return fail(128 + stopped, "interrupted before the copy began; nothing was copied");
        }
        if (const int status = (this->*step)(); status != kExitOk) {
            return status;
        }
    }
    // Reached only when every step, the copy included, returned kExitOk.
    return reportCopied();
}

// The card's settings for a run that reads or writes it, their warnings said.
int loadRunSettings(Tool tool, ProgressLine& progress, CardSettings& settings) {
    auto loaded = loadCardSettings(Environment::fromProcess());
    if (!loaded) {
        return fail(tool, progress, kExitConfig, loaded.error);
    }
    // Every later step reads the settings from here, so the loaded value is moved out.
    settings = std::move(*loaded.value);
    if (!settings.warning.empty()) {
        warn(tool, "warning: " + settings.warning);
    }
    for (const std::string& warning : grantWarnings()) {
        warn(tool, "warning: " + warning);
    }
    return kExitOk;
}

// With no card configured, asks which one it is when someone can answer and may be asked.
int chooseCardIfNone(Tool tool, ProgressLine& progress, CardSettings& settings,
                     CardQuestions questions) {
    if (!settings.card.empty()) {
        return kExitOk;
    }
    // With --no-ask (CardQuestions::Never) or no terminal on standard input, nobody may be asked,
    // so the run fails and lists the candidates.
    if (questions == CardQuestions::Never || ::isatty(STDIN_FILENO) != 1) {
        return failWithoutCard(tool, progress, settings);
    }
    // Ctrl-C at the question ends the tool at once, as it would any program that asks.
    const StopSignalsAsAtStart asAtStart;
    std::printf("No card is configured yet.\n");
    const auto chosen = chooseCard(settings, stdin, stdout);
    if (!chosen) {
        return fail(tool, progress, kExitConfig, chosen.error);
    }
    offerGrant(toolName(tool), *chosen.value, stdin, stdout);
    // The chosen path is used for this run at once, and cardSource names the config file so that
    // messages say where it was set.
    settings.card = *chosen.value;
    settings.cardSource = settings.configPath;
    return kExitOk;
}

int CopyRun::loadSettings() {
    if (const int status = loadRunSettings(tool_, progress_, settings_); status != kExitOk) {
        return status;
    }
    // An empty or missing FILE is refused before the card is looked for or opened.
    if (tool_ == Tool::Push) {
        // source_ is filled only for a push; later steps read source_.value only when tool_ is
        // Push.
        source_ = openSourceFile(file_);
        if (!source_) {
            return fail(kExitIo, source_.error);
        }
    }
    return kExitOk;
}

int CopyRun::chooseCardNow() {
    return chooseCardIfNone(tool_, progress_, settings_, CardQuestions::Allowed);
}

// What can be refused without the card's data is refused before udisks2 may ask for a
// password: the volume number against the size sysfs gives, and FILE.
int CopyRun::refuseBeforeOpening() {
    // locateCard only stats the card, so these checks need nothing opened. When it finds nothing,
    // the first check comes in checkVolumeAndFile, after openCard.
    if (const std::optional<Card> located = locateCard(settings_)) {
        // The volume number is checked against the located card's volume count.
        if (const auto volume = parseVolumeNumber(volumeText_, located->volumeCount()); !volume) {
            return fail(kExitUsage, volume.error);
        }
        if (tool_ == Tool::Push) {
            if (const std::string error = checkSourceFile(*source_.value, file_, *located);
                !error.empty()) {
                return fail(kExitIo, error);
            }
        } else if (const auto target = checkPullTarget(file_, *located); !target) {
            return fail(kExitIo, target.error);
        }
    }
    // A push that cannot write the device itself waits for any other copy holding the card's lock
    // first, so the wait comes before openCard can ask for a password.
    if (tool_ == Tool::Push && ::access(settings_.card.c_str(), W_OK) != 0) {
        if (const CopyResult waited = waitWhileCardLocked(settings_, printWaiting); !waited.ok()) {
            return fail(waited.exitCode, waited.message);
        }
    }
    return kExitOk;
}

int CopyRun::openTheCard() {
    auto card = openCard(settings_, access_);
    if (!card) {
        // Ctrl-C at udisks2's question for a password is an interrupt like any other.
        const int stopped = interruptSignal();
        // An open that failed with a signal pending reports 128 + N; any other failure reports
        // kExitConfig.
        return fail(stopped != 0 ? 128 + stopped : kExitConfig, card.error);
    }
    card_ = std::move(card.value);
    return kExitOk;
}

// FILE is checked before waiting for the card, so a bad one is refused at once.
int CopyRun::checkVolumeAndFile() {
    // When locateCard found nothing, this is the first check of VOLUME and FILE; otherwise it is
    // repeated against the card actually opened.
    const auto volume = parseVolumeNumber(volumeText_, card_->volumeCount());
    if (!volume) {
        return fail(kExitUsage, volume.error);
    }
    volume_ = *volume.value;
    if (tool_ == Tool::Push) {
        if (const std::string error = checkSourceFile(*source_.value, file_, *card_);
            !error.empty()) {
            return fail(kExitIo, error);
        }
        return kExitOk;
    }
    // Kept in target_, because copy hands it to pullVolume.
    target_ = checkPullTarget(file_, *card_);
    if (!target_) {
        return fail(kExitIo, target_.error);
    }
    return kExitOk;
}

void CopyRun::announce() const {
    const std::uint64_t volumeSize = card_->volumeSize();
    // With S = 409600, volume 2 starts at 409600 and ends at byte 819199.
    const std::uint64_t start = card_->volumeOffset(volume_);
    std::printf("Card:   %s, %s of %s\n", printable(card_->path()).c_str(),
                counted(card_->volumeCount(), "volume", "volumes").c_str(),
                counted(volumeSize, "byte", "bytes").c_str());
    std::printf("Volume: %llu, bytes %llu to %llu of the card\n",
                static_cast<unsigned long long>(volume_), static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(start + volumeSize - 1));
    std::printf("File:   %s\n", printable(file_).c_str());
    // A pull always writes the whole volume, so its size is the volume size.
    const std::uint64_t fileSize = tool_ == Tool::Pull ? volumeSize : source_.value->size;
    if (fileSize < volumeSize) {
        std::printf("Size:   %s, the rest of the volume is filled with zeros\n",
                    counted(fileSize, "byte", "bytes").c_str());
    } else {
        std::printf("Size:   %s\n", counted(fileSize, "byte", "bytes").c_str());
    }
    flushStandardOutput();
}

int CopyRun::copy() {
    announce();
    // Locked after the announcement and before the keep, so the volume that is kept is the one
    // this push then replaces.
    if (const CopyResult locked = lockCard(*card_, access_, printWaiting); !locked.ok()) {
        return fail(locked.exitCode, locked.message);
    }
    // Each chunk's progress from the copy is drawn on the shared progress line.
    const ProgressFn onProgress = [this](CopyPhase phase, std::uint64_t done, std::uint64_t total) {
        progress_.update(phase, done, total);
    };
    if (const int status = keepReplacedVolume(); status != kExitOk) {
        return status;
    }
    const CopyResult result = tool_ == Tool::Pull
                                  ? pullVolume(*card_, volume_, *target_.value, onProgress)
                                  : pushVolume(*card_, volume_, *source_.value, file_, onProgress);
    if (!result.ok()) {
        // When something was kept, the failure also says where, and gives the push that puts it
        // back.
        if (kept_.path.empty()) {
            return fail(result.exitCode, result.message);
        }
        return fail(result.exitCode, result.message + ". " + keptText(), undoCommand());
    }
    return kExitOk;
}

// Under the card's lock, so that what is kept is what the push replaces.
int CopyRun::keepReplacedVolume() {
    if (!keepReplaced_) {
        return kExitOk;
    }
    const std::string directory = replacedVolumesDirectory(Environment::fromProcess());
    CopyResult result;
    if (directory.empty()) {
        result =
            CopyResult{kExitIo, "neither XDG_STATE_HOME nor HOME names a directory to keep it in"};
    } else {
        // The opened FILE's device and inode go with the keep, and pastLimits.reading later
        // reports that this file was not removed.
        const struct stat& opened = source_.value->opened;
        result =
            keepVolume(*card_, volume_, directory, FileId{opened.st_dev, opened.st_ino}, kept_);
    }
    if (result.ok()) {
        return kExitOk;
    }
    const std::string volume = "volume " + std::to_string(volume_);
    // Above 128 the keep was interrupted by a signal, so the message says only that nothing was
    // written, without advising --no-keep.
    if (result.exitCode > 128) {
        return fail(result.exitCode, result.message + "; nothing was written to " + volume);
    }
    return fail(result.exitCode, "cannot keep " + volume + " before it is replaced: " +
                                     result.message + ". Nothing was written to the card; to " +
                                     "push without keeping the old volume, add --no-keep.");
}

std::string CopyRun::keptText() const {
    if (kept_.path.empty()) {
        return {};
    }
    // The text ends with "to put it back: ", for undoCommand to follow.
    return (kept_.pastLimits.any() ? pastLimitsText() + ". " : std::string()) +
           "The volume it replaced is kept in " + kept_.path + "; to put it back: ";
}

std::string CopyRun::pastLimitsText() const {
    const std::string newer = "kept files newer than the one just made";
    std::string why = newer + " were not removed";
    if (kept_.pastLimits.reading) {
        // reading: FILE itself was among the kept files and stayed. newer adds that files newer
        // than the new one stayed too.
        why = file_ + ", which this push read, was not removed" +
              (kept_.pastLimits.newer ? ", nor were " + newer : std::string());
    }
    // kMaxKeptBytes is shown in MiB by dividing by 1048576.
    return "The kept volumes pass the limit of " + std::to_string(kMaxKeptFiles) + " files and " +
           std::to_string(kMaxKeptBytes / (std::uint64_t{1024} * 1024)) + " MiB for now: " + why;
}

int CopyRun::reportCopied() {
    progress_.clear();
    const auto volume = static_cast<unsigned long long>(volume_);
    const std::uint64_t volumeSize = card_->volumeSize();
    const std::string file = printable(file_);
    if (tool_ == Tool::Pull) {
        std::printf("Copied volume %llu to %s: %s.\n", volume, file.c_str(),
                    counted(volumeSize, "byte", "bytes").c_str());
    } else if (const std::uint64_t fileSize = source_.value->size; fileSize < volumeSize) {
        std::printf("Copied %s to volume %llu and verified it: %s and %s.\n", file.c_str(), volume,
                    counted(fileSize, "byte", "bytes").c_str(),
                    counted(volumeSize - fileSize, "zero byte", "zero bytes").c_str());
    } else {
        std::printf("Copied %s to volume %llu and verified it: %s.\n", file.c_str(), volume,
                    counted(fileSize, "byte", "bytes").c_str());
    }
    if (!kept_.path.empty()) {
        const std::string path = printable(kept_.path);
        std::printf("The volume it replaced is kept in %s\nTo put it back: %s\n", path.c_str(),
                    undoCommand().c_str());
        if (kept_.pastLimits.any()) {
            std::printf("%s.\n", printable(pastLimitsText()).c_str());
        }
    } else if (kept_.wasEmpty) {
        std::printf("Volume %llu was empty before, so nothing of it was kept.\n", volume);
    }
    // The line that says so may be lost, as to a pipe whose reader is gone; the copy is not.
    if (const std::optional<int> error = standardOutputError()) {
        const std::string done =
            tool_ == Tool::Pull
                ? "volume " + std::to_string(volume) + " was copied to " + file_
                : file_ + " was copied to volume " + std::to_string(volume) + " and verified";
        // Nor is the keep: where it is must not be lost with the line that said so.
        const std::string kept = keptText();
        // Returns kExitIo even though the copy stands, and repeats the result, and the undo
        // command when there is one, on standard error.
        return fail(kExitIo,
                    outputErrorText(*error) + ". The copy itself stands: " + done + "." +
                        (kept.empty() ? "" : " " + kept),
                    kept.empty() ? std::string() : undoCommand());
    }
    return kExitOk;
}

// While alive, what is written to standard output goes to standard error instead.
class OutputToStandardError {
public:
    OutputToStandardError() {
        flushStandardOutput();
        // The old standard output is duplicated to a descriptor of 3 or above with close-on-exec.
        // If that fails, nothing is redirected, and the destructor restores nothing.
        saved_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (saved_.valid()) {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
        }
    }
    ~OutputToStandardError() {
        if (saved_.valid()) {
            // Flushed before the restore, so that what was buffered meanwhile still goes to
            // standard error.
            flushStandardOutput();
            ::dup2(saved_.get(), STDOUT_FILENO);
        }
    }
    OutputToStandardError(const OutputToStandardError&) = delete;
    OutputToStandardError& operator=(const OutputToStandardError&) = delete;

private:
    UniqueFd saved_;
};

// --list-volumes: the card opened as a pull opens it, then the first bytes of each volume.
class VolumeListing {
public:
    VolumeListing(Tool tool, ProgressLine& progress, const CommandLine& line)
        : tool_(tool),
          progress_(progress),
          rangeText_(line.operands.empty() ? std::string() : line.operands.front()),
          format_(line.catalogueFormat),
          questions_(line.noAsk ? CardQuestions::Never : CardQuestions::Allowed) {}

    int run();

private:
    int fail(int exitCode, const std::string& message) {
        return quillfen::fail(tool_, progress_, exitCode, message);
    }
    int openTheCard(std::optional<Card>& opened);

    Tool tool_;
    ProgressLine& progress_;
    std::string rangeText_;
    CatalogueFormat format_;
    CardQuestions questions_;
};

int VolumeListing::run() {
    std::optional<Card> card;
    {
        // For programs, the list alone is on standard output; what opening the card says
        // (which card it is, udisks2's question) goes with the messages.
        std::optional<OutputToStandardError> toError;
        if (format_ == CatalogueFormat::Tsv) {
            // Only for tsv; the people format keeps these lines on standard output.
            toError.emplace();
        }
        if (const int status = openTheCard(card); status != kExitOk) {
            return status;
        }
    }
    // toError is gone by now, so the list goes to the real standard output. The range is parsed
    // again against the opened card, because locateCard may have found nothing.
    const auto range = parseVolumeRange(rangeText_, card->volumeCount());
    if (!range) {
        return fail(kExitUsage, range.error);
    }
    const CopyResult listed = listVolumes(*card, *range.value, format_, stdout);
    if (!listed.ok()) {
        return fail(listed.exitCode, listed.message);
    }
    return kExitOk;
}

// The card opened and locked as for a pull; the range checked before any question.
int VolumeListing::openTheCard(std::optional<Card>& opened) {
    CardSettings settings;
    if (const int status = loadRunSettings(tool_, progress_, settings); status != kExitOk) {
        return status;
    }
    if (const int status = chooseCardIfNone(tool_, progress_, settings, questions_);
        status != kExitOk) {
        return status;
    }
    // A range past the end is refused before udisks2 may ask for a password.
    if (const std::optional<Card> located = locateCard(settings)) {
        if (const auto range = parseVolumeRange(rangeText_, located->volumeCount()); !range) {
            return fail(kExitUsage, range.error);
        }
    }
    // questions_ also reaches openCard, so with --no-ask the open fails rather than asks.
    auto card = openCard(settings, CardAccess::Read, questions_);
    if (!card) {
        return fail(kExitConfig, card.error);
    }
    if (const CopyResult locked = lockCard(*card.value, CardAccess::Read, printWaiting);
        !locked.ok()) {
        return fail(locked.exitCode, locked.message);
    }
    // Handed out only once it is opened and locked, so run lists volumes under the read lock.
    opened = std::move(card.value);
    return kExitOk;
}

// The card of an export or an import, opened and locked as a pull or a push opens it: the
// range checked before udisks2 may ask for a password, and a write that goes through udisks2
// waiting for another copy before it asks. Says which card it is once it is locked.
int openCardOfSet(Tool tool, ProgressLine& progress, CardAccess access,
                  const std::string& rangeText, std::optional<Card>& opened, VolumeRange& range) {
    CardSettings settings;
    if (const int status = loadRunSettings(tool, progress, settings); status != kExitOk) {
        return status;
    }
    if (const int status = chooseCardIfNone(tool, progress, settings, CardQuestions::Allowed);
        status != kExitOk) {
        return status;
    }
    if (const std::optional<Card> located = locateCard(settings)) {
        if (const auto parsed = parseVolumeRange(rangeText, located->volumeCount()); !parsed) {
            return fail(tool, progress, kExitUsage, parsed.error);
        }
    }
    // The same wait as a push: an import that cannot write the device waits for other copies
    // before openCard may ask for a password.
    if (access == CardAccess::ReadWrite && ::access(settings.card.c_str(), W_OK) != 0) {
        if (const CopyResult waited = waitWhileCardLocked(settings, printWaiting); !waited.ok()) {
            return fail(tool, progress, waited.exitCode, waited.message);
        }
    }
    auto card = openCard(settings, access);
    if (!card) {
        const int stopped = interruptSignal();
        return fail(tool, progress, stopped != 0 ? 128 + stopped : kExitConfig, card.error);
    }
    // Parsed again now that the opened card's count is known; only this result is handed back in
    // range.
    const auto parsed = parseVolumeRange(rangeText, card.value->volumeCount());
    if (!parsed) {
        return fail(tool, progress, kExitUsage, parsed.error);
    }
    if (const CopyResult locked = lockCard(*card.value, access, printWaiting); !locked.ok()) {
        return fail(tool, progress, locked.exitCode, locked.message);
    }
    // Printed only once the card is locked, so any message about waiting for another copy comes
    // before it.
    std::printf("Card:   %s, %s of %s\n", printable(card.value->path()).c_str(),
                counted(card.value->volumeCount(), "volume", "volumes").c_str(),
                counted(card.value->volumeSize(), "byte", "bytes").c_str());
    opened = std::move(card.value);
    range = *parsed.value;
    return kExitOk;
}

// --export DIR [FROM-TO]: the card opened and locked as for a pull, the folder checked first.
class CardExportRun {
public:
    CardExportRun(Tool tool, ProgressLine& progress, const CommandLine& line)
        : tool_(tool),
          progress_(progress),
          dirPath_(*line.exportDir),
          rangeText_(line.operands.empty() ? std::string() : line.operands.front()) {}

    int run();

private:
    int fail(int exitCode, const std::string& message) {
        return quillfen::fail(tool_, progress_, exitCode, message);
    }
    void report(const ExportSummary& summary) const;

    Tool tool_;
    ProgressLine& progress_;
    std::string dirPath_;
    std::string rangeText_;
};

int CardExportRun::run() {
    if (dirPath_.empty()) {
        // An empty --export= argument is refused.
        return fail(kExitUsage, "--export needs a folder");
    }
    // The folder is checked before the settings or the card, so a bad folder is refused before any
    // question.
    if (const CopyResult checked = checkSetFolder(dirPath_); !checked.ok()) {
        return fail(checked.exitCode, checked.message + "; nothing was exported");
    }
    std::optional<Card> card;
    VolumeRange range;
    if (const int status =
            openCardOfSet(tool_, progress_, CardAccess::Read, rangeText_, card, range);
        status != kExitOk) {
        return status;
    }
    std::printf("Export: volumes %llu to %llu into %s\n",
                static_cast<unsigned long long>(range.first),
                static_cast<unsigned long long>(range.last), printable(dirPath_).c_str());
    flushStandardOutput();
    ExportSummary summary;
    const SetProgressFn onProgress = [this](const SetProgress& set) { progress_.updateSet(set); };
    const CopyResult result = exportCard(*card, range, dirPath_, onProgress, summary);
    if (!result.ok()) {
        // When any file counts as done, the folder holds finished work, and the message says that
        // the same command goes on from there.
        const std::string resume =
            summary.written + summary.renamed + summary.unchanged + summary.resumed > 0
                ? "; the files done so far are whole, and the same command goes on from there"
                : "";
        return fail(result.exitCode, result.message + resume);
    }
    progress_.clear();
    report(summary);
    return kExitOk;
}

void CardExportRun::report(const ExportSummary& summary) const {
    std::vector<std::string> parts;
    // Counts of zero are left out; when every count is zero, the summary says "nothing".
    const auto add = [&parts](std::uint64_t count, const char* one, const char* many) {
        if (count > 0) {
            parts.push_back(counted(count, one, many));
        }
    };
    add(summary.written, "file written", "files written");
    add(summary.renamed, "file renamed", "files renamed");
    add(summary.unchanged, "file unchanged", "files unchanged");
    add(summary.resumed, "file done before the interruption", "files done before the interruption");
    add(summary.gone, "volume gone", "volumes gone");
    add(summary.moved, "file moved into removed/", "files moved into removed/");
    add(summary.empty, "empty volume skipped", "empty volumes skipped");
    std::printf("Exported into %s: %s.\n", printable(dirPath_).c_str(),
                parts.empty() ? "nothing" : joinedWithAnd(parts).c_str());
    flushStandardOutput();
}

// --import DIR [FROM-TO]: the card opened for writing and locked from the first read of the
// plan to the last volume written.
class CardImportRun {
public:
    CardImportRun(Tool tool, ProgressLine& progress, const CommandLine& line)
        : tool_(tool),
          progress_(progress),
          dirPath_(*line.importDir),
          rangeText_(line.operands.empty() ? std::string() : line.operands.front()),
          yes_(line.yes) {}

    int run();

private:
    int fail(int exitCode, const std::string& message, const std::string& command = {}) {
        return quillfen::fail(tool_, progress_, exitCode, message, command);
    }
    void showPlan(const CardImport& import) const;
    // Whether the user agreed; the exit status when the run ends here.
    std::optional<int> ask(std::size_t count);
    std::string undoCommand(const CardImport& import) const {
        return commandLine(Tool::Push, {"--import", import.keptSetPath(), "--yes"});
    }

    Tool tool_;
    ProgressLine& progress_;
    std::string dirPath_;
    std::string rangeText_;
    bool yes_;
};

void CardImportRun::showPlan(const CardImport& import) const {
    std::printf("To write, each from its file in %s:\n", printable(dirPath_).c_str());
    for (const ImportStep& step : import.steps()) {
        const std::string now = step.nowDisk ? printableDiskName(step.nowName)
                                             : std::string(step.nowEmpty ? "(empty)" : "(no disk)");
        std::printf("  volume %llu: %s now, from %s\n",
                    static_cast<unsigned long long>(step.entry.volume), now.c_str(),
                    printable(step.entry.file).c_str());
    }
    flushStandardOutput();
}

std::optional<int> CardImportRun::ask(std::size_t count) {
    // --yes skips the question; nullopt means the writes go ahead.
    if (yes_) {
        return std::nullopt;
    }
    // Without a terminal and without --yes, the run fails with kExitUsage rather than writing
    // without agreement.
    if (::isatty(STDIN_FILENO) != 1) {
        return fail(kExitUsage,
                    "standard input is not a terminal, so nobody can agree to the writes; "
                    "nothing was written. To write " +
                        (count == 1 ? std::string("this volume")
                                    : "these " + counted(count, "volume", "volumes")) +
                        ", add --yes");
    }
    // Ctrl-C at the question ends the tool at once, as it would any program that asks.
    const StopSignalsAsAtStart asAtStart;
    std::printf("Write %s? [y/N] ", counted(count, "volume", "volumes").c_str());
    flushStandardOutput();
    char answer[64] = {};
    // At end of input (Ctrl-D) the prompt's line is ended, and the empty answer counts as no.
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
        std::printf("\n");
    }
    const std::string_view given = trimmed(answer);
    // Only y, Y, yes, YES and Yes agree. Anything else, an empty answer included, writes nothing
    // and exits with 0.
    if (given != "y" && given != "Y" && given != "yes" && given != "YES" && given != "Yes") {
        std::printf("Nothing was written.\n");
        flushStandardOutput();
        return kExitOk;
    }
    return std::nullopt;
}

int CardImportRun::run() {
    if (dirPath_.empty()) {
        return fail(kExitUsage, "--import needs a folder");
    }
    if (const CopyResult checked = checkSetFolder(dirPath_); !checked.ok()) {
        return fail(checked.exitCode, checked.message + "; nothing was written");
    }
    std::optional<Card> card;
    VolumeRange range;
    if (const int status =
            openCardOfSet(tool_, progress_, CardAccess::ReadWrite, rangeText_, card, range);
        status != kExitOk) {
        return status;
    }
    // Flushed so that the card line is out before the progress line starts drawing.
    flushStandardOutput();
    const SetProgressFn onProgress = [this](const SetProgress& set) { progress_.updateSet(set); };
    CardImport import(*card, dirPath_, range);
    // Planning runs under the lock taken in openCardOfSet and fills steps with the volumes to
    // write.
    if (const CopyResult planned = import.plan(onProgress); !planned.ok()) {
        return fail(planned.exitCode, planned.message);
    }
    progress_.clear();
    // When there are no steps, nothing is asked, no kept set is made and the card is left as it
    // is.
    if (import.steps().empty()) {
        std::printf("Nothing to write: the card holds every volume of %s already.\n",
                    printable(dirPath_).c_str());
        flushStandardOutput();
        return kExitOk;
    }
    showPlan(import);
    if (const std::optional<int> status = ask(import.steps().size())) {
        return *status;
    }
    // The kept set is made only after agreement and before the first write; if it cannot be made,
    // nothing is written.
    if (const CopyResult made =
            import.makeKeptSet(replacedVolumesDirectory(Environment::fromProcess()));
        !made.ok()) {
        return fail(made.exitCode, made.message);
    }
    std::size_t done = 0;
    // done counts the steps written, and the loop below names the first done entries of steps.
    const CopyResult result = import.write(onProgress, done);
    std::vector<std::string> written;
    for (std::size_t i = 0; i < done; ++i) {
        written.push_back(std::to_string(import.steps()[i].entry.volume));
    }
    // With done at 0 the message says "no volume was written"; otherwise it names the volumes, in
    // singular or plural.
    const std::string writtenText =
        written.empty() ? std::string("no volume was written")
                        : (written.size() == 1 ? "volume " : "volumes ") + joinedWithAnd(written) +
                              (written.size() == 1 ? " was" : " were") + " written and verified";
    if (!result.ok()) {
        // Even a failure partway through names the kept set and the import that puts it back.
        return fail(result.exitCode,
                    result.message + "; " + writtenText + ". What the import replaced is kept in " +
                        import.keptSetPath() + "; to put it back: ",
                    undoCommand(import));
    }
    progress_.clear();
    std::printf("Wrote %s from %s, each verified.\n", counted(done, "volume", "volumes").c_str(),
                printable(dirPath_).c_str());
    std::printf("What the import replaced is kept in %s\nTo put it back: %s\n",
                printable(import.keptSetPath()).c_str(), undoCommand(import).c_str());
    flushStandardOutput();
    return kExitOk;
}

// --list-import-sets: the sets that imports kept, with their sizes.
int listImportSets() {
    const std::string directory = replacedVolumesDirectory(Environment::fromProcess());
    const std::vector<KeptSet> sets = listKeptSets(directory);
    if (sets.empty()) {
        std::printf("No import has kept a set in %s.\n", printable(directory).c_str());
    }
    for (const KeptSet& set : sets) {
        std::printf("%s  %s, %s\n", printable(set.path).c_str(),
                    counted(set.files, "volume", "volumes").c_str(), shortSize(set.bytes).c_str());
    }
    flushStandardOutput();
    return kExitOk;
}

// Parse the command line, dispatch to a card command or a copy; each reports for itself.
int runCommand(Tool tool, int argc, char** argv) {
    ProgressLine progress;
    CommandLine line;
    const std::optional<int> done = parseCommandLine(tool, argc, argv, line, progress);
    // A copy has exactly two operands and no card command or listing. done means parsing already
    // ended the run.
    const bool copy = !done && line.cardCommand == CardCommand::None && !line.listVolumes &&
                      line.operands.size() == 2;
    // A listing stops as a copy does, so that its end is told and its lock file goes.
    if (copy || (!done && (line.listVolumes || line.exportDir || line.importDir))) {
        // Handlers are installed only for runs that read or write the card; help, version and the
        // card commands keep the signals' earlier handling.
        installInterruptHandlers();
    }
    // Held since the first line of main: now to the handlers, or to what they did before.
    releaseStopSignals();
    // Returned only after the signals are released, so help and version also end with the hold
    // lifted.
    if (done) {
        return *done;
    }
    // Refused before any dispatch, so each run below sees only options that fit it.
    if (const std::string misplaced = misplacedOption(tool, line); !misplaced.empty()) {
        return fail(tool, progress, kExitUsage, misplaced + "; ", helpHint(tool));
    }
    // One action at most gets past misplacedOption, so this order matters only when no action is
    // given and the copy is reached.
    if (line.listVolumes) {
        return VolumeListing(tool, progress, line).run();
    }
    if (line.exportDir) {
        return CardExportRun(tool, progress, line).run();
    }
    if (line.importDir) {
        return CardImportRun(tool, progress, line).run();
    }
    if (line.listImportSets) {
        return listImportSets();
    }
    if (line.cardCommand != CardCommand::None) {
        return runCardCommand(tool, progress, line);
    }
    // Anything left without exactly two operands is a usage error that shows the tool's own
    // argument order.
    if (!copy) {
        return fail(tool, progress, kExitUsage,
                    std::string("expects two arguments: ") + toolName(tool) +
                        (tool == Tool::Pull ? " VOLUME FILE" : " FILE VOLUME") + "; ",
                    helpHint(tool));
    }
    return CopyRun(tool, progress, line).run();
}

// A command whose output was all it did fails when that output could not be written, as to a
// pipe whose reader is gone.
int run(Tool tool, int argc, char** argv) {
    const int status = runCommand(tool, argc, argv);
    // A failed run has already said why, and its status stands rather than being replaced by an
    // output error.
    if (status != kExitOk) {
        return status;
    }
    // A run that succeeded but could not write its output, such as into a pipe whose reader is
    // gone, exits with kExitIo.
    if (const std::optional<int> error = standardOutputError()) {
        warn(tool, outputErrorText(*error));
        return kExitIo;
    }
    return kExitOk;
}

int runGuarded(Tool tool, int argc, char** argv) {
    // Held from the very start; releaseStopSignals in runCommand ends the hold once the handlers
    // are in place.
    holdStopSignals();
    // Must come before anything else opens a descriptor, so the card cannot take 0, 1 or 2.
    if (const std::string error = openClosedStandardStreams(); !error.empty()) {
        std::fprintf(stderr, "%s: %s\n", toolName(tool), error.c_str());
        return kExitIo;
    }
    // An exception from anywhere in the run ends it with kExitIo and one line on standard error,
    // instead of ending the process without a message.
    try {
        return run(tool, argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", toolName(tool));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", toolName(tool), e.what());
    }
    std::fflush(stderr);
    return kExitIo;
}

}  // namespace

// The pull tool's entry point, through the same guarded path as the push tool with Tool::Pull.
int runVolPull(int argc, char** argv) {
    return runGuarded(Tool::Pull, argc, argv);
}

int runVolPush(int argc, char** argv) {
    return runGuarded(Tool::Push, argc, argv);
}

}  // namespace quillfen
