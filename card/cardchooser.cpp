/*
 * Lists the removable disks that could be the card, asks on a terminal stream which one it is, and
 * records the answer as a "card = PATH" line in card.conf. chooseCard drives the whole flow:
 * findCandidateCards supplies the list, describeCandidates numbers it from 1, askForCard turns the
 * typed number into an index from 0, and writeCardSetting rewrites the file through withCardLine
 * so that every other line survives. Failures come back as message strings, and an empty string
 * means success.
 */
#include "cardchooser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "helpers.h"
#include "printable.h"

namespace quillfen {
namespace {

std::string joinedMountPoints(const std::vector<std::string>& points) {
    std::vector<std::string> shown;
    shown.reserve(points.size());
    for (const std::string& point : points) {
        shown.push_back(printable(point));
    }
    return joinedWithAnd(shown);
}

// Shows two decimals below 1 GB so that small sizes do not print as 0.0. For example, 500000000
// bytes gives "0.50 GB" and 32000000000 bytes gives "32.0 GB".
std::string sizeText(std::uint64_t bytes) {
    const double gigabytes = static_cast<double>(bytes) / 1e9;
    char text[64];
    std::snprintf(text, sizeof text, gigabytes < 1 ? "%.2f GB" : "%.1f GB", gigabytes);
    return counted(bytes, "byte", "bytes") + " (" + text + ")";
}

// "partition sdb1 "CF_CARD", mounted at /media/anna/CF_CARD"
std::string fileSystemLine(std::string what, const std::string& label,
                           const std::vector<std::string>& mountPoints) {
    if (!label.empty()) {
        what += " \"" + printable(label) + "\"";
    }
    // Mount state is always appended, even when there is no label. For example, with no label and
    // no mounts the result is "partition sdb1, not mounted".
    what +=
        mountPoints.empty() ? ", not mounted" : ", mounted at " + joinedMountPoints(mountPoints);
    return what;
}

// Only the text before the first '=' is compared, after trimming. "  card = /dev/sdb" matches,
// while "#card=x" and "cards = x" do not, so a commented-out card setting is kept as it is.
bool isCardLine(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') {
        return false;
    }
    const std::size_t equals = line.find('=');
    return equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "card";
}

// mkdir -p, with new directories private as the XDG base directories ask.
std::string makeDirectories(const std::string& dir) {
    // umask is process-wide, so it is narrowed only for the create call, which makes new
    // directories 0700. It is restored before the error check so that a failure cannot leave the
    // mask at 077.
    const mode_t mask = ::umask(077);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    ::umask(mask);
    if (error) {
        return "cannot create the directory " + dir + ": " + error.message();
    }
    return {};
}

// card.conf's text with "card = CARD" in place of its first card line, without any other card
// line, or added at its end; every other line is kept as it was.
std::string withCardLine(std::string_view old, const std::string& card) {
    const std::string setting = "card = " + card + "\n";
    std::string text;
    bool written = false;
    // Each slice keeps its own '\n', so the output reproduces the input's line breaks. For
    // example, "a=1\ncard=x\ncard=y" becomes "a=1\ncard = NEW\n": the second card line is dropped
    // and the unterminated last line no longer matters.
    for (std::string_view rest = old; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        if (!isCardLine(line)) {
            text += line;
            // line is never empty here, because rest was non-empty. A final line without '\n' gets
            // one, so the text always ends in a newline.
            if (line.back() != '\n') {
                text += '\n';
            }
        } else if (!written) {
            text += setting;
            written = true;
        }
    }
    if (!written) {
        text += setting;
    }
    return text;
}

}  // namespace

std::string describeCandidates(const std::vector<CandidateCard>& cards) {
    std::string text;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const CandidateCard& card = cards[i];
        const std::string number = std::to_string(i + 1) + ". ";
        // The indent lines continuation text up under the path. For "1. " it is 5 spaces (2
        // leading plus 3), and for "10. " it is 6.
        const std::string indent(number.size() + 2, ' ');
        text += "  " + number + printable(card.stablePath);
        // The kernel device path is shown in parentheses only when the stable path differs from
        // it, for example when it is a /dev/disk/by-id link.
        if (card.stablePath != card.devicePath) {
            text += "  (" + printable(card.devicePath) + ")";
        }
        text += "\n" + indent;
        std::string name = printable(card.vendor);
        if (!card.model.empty()) {
            // Appended piece by piece: GCC's -Wrestrict misfires on "..." + string at -O3.
            if (!name.empty()) {
                name += ' ';
            }
            name += printable(card.model);
        }
        if (!name.empty()) {
            text += name + ", ";
        }
        text +=
            sizeText(card.sizeBytes) + ", " + counted(card.volumeCount, "volume", "volumes") + "\n";
        if (!card.label.empty() || !card.mountPoints.empty()) {
            text +=
                indent +
                fileSystemLine("a file system on the whole card", card.label, card.mountPoints) +
                "\n";
        }
        for (const CardPartition& partition : card.partitions) {
            text += indent +
                    fileSystemLine("partition " + printable(partition.name), partition.label,
                                   partition.mountPoints) +
                    "\n";
        }
        if (card.readOnly) {
            text += indent + "read-only (write-protected)\n";
        }
        if (!card.grantNote.empty()) {
            text += indent + printable(card.grantNote) + "\n";
        }
    }
    return text;
}

std::string noCandidateText(const CardSettings& settings) {
    return "No card was found: no removable disk or card reader holds a card. Put the card in "
           "its reader and try again. A card can also be named by hand, as a device such as "
           "/dev/sdb or as an image file of a card. " +
           howToSetCard(settings);
}

std::optional<std::size_t> askForCard(std::size_t count, std::FILE* in, std::FILE* out) {
    // Only the prompt wording varies: "1" for one card, and "1 to 3" for three.
    const std::string range = count == 1 ? std::string("1") : "1 to " + std::to_string(count);
    for (;;) {
        std::fprintf(out,
                     "Which one is the card? Type its number (%s) and Enter, or Ctrl-D to stop: ",
                     range.c_str());
        std::fflush(out);
        const std::optional<std::string> line = readLine(in);
        // At end of input a newline is printed so that the caller's next message does not start
        // after the prompt.
        if (!line) {
            std::fputc('\n', out);
            std::fflush(out);
            return std::nullopt;
        }
        const std::string_view answer = trimmed(*line);
        // The answer is 1-based and converted to 0-based. With count 3, "2" returns 1, while "0",
        // "4" or non-digits print a message and prompt again.
        if (const auto number = parseDecimal(answer); number && *number >= 1 && *number <= count) {
            return static_cast<std::size_t>(*number - 1);
        }
        std::fprintf(out, "There is no card number '%s'.\n", printable(answer).c_str());
    }
}

std::string writeCardSetting(const std::string& configPath, const std::string& card) {
    // A line break would split the setting, leaving text after it as a separate line of card.conf.
    if (card.find('\n') != std::string::npos) {
        return "cannot write a card name with a line break into " + configPath;
    }
    // Write through a link, as an editor would, so that a linked card.conf stays linked.
    const std::string target = resolvedPath(configPath);
    const std::size_t slash = target.rfind('/');
    // A file directly under the root, such as "/card.conf", has its slash at 0, so its directory
    // is "/" and not the empty string.
    const std::string dir = slash == 0 ? std::string("/") : target.substr(0, slash);
    if (std::string error = makeDirectories(dir); !error.empty()) {
        return error;
    }
    const SmallFile old = readSmallFile(target, kMaxCardConfigBytes);
    switch (old.status) {
        case SmallFile::Status::Read:
        case SmallFile::Status::Missing:
            break;
        case SmallFile::Status::NotRegular:
            return "cannot read " + configPath + ": not a regular file";
        case SmallFile::Status::TooLarge:
            return configPath + " is too large for a settings file";
        case SmallFile::Status::Failed:
            return "cannot read " + configPath + ": " + errorText(old.error);
    }
    // A file that already exists keeps its permission bits. A new file gets 0666 less the umask,
    // for example 0644 under umask 022.
    const mode_t mode = old.read() ? old.mode : 0666 & ~currentUmask();
    const ReplacedFile replaced =
        replaceFile(dir, target.substr(slash + 1), withCardLine(old.text, card), mode);
    // An error together with renamed set means the new text is already in place and only the
    // directory flush failed, so that case gets its own message.
    if (replaced.error != 0 && !replaced.renamed) {
        return "cannot write " + configPath + ": " + errorText(replaced.error);
    }
    if (replaced.error != 0) {
        return configPath +
               " was written, but its directory could not be flushed: " + errorText(replaced.error);
    }
    return {};
}

Parsed<std::string> chooseCard(const CardSettings& settings, std::FILE* in, std::FILE* out) {
    using Result = Parsed<std::string>;
    // The chooser always looks at the real machine, from "/", and only at disks of at least one
    // volume.
    const std::vector<CandidateCard> cards = findCandidateCards("/", settings.volumeSize);
    if (cards.empty()) {
        return Result::failure("there is nothing to choose from. " + noCandidateText(settings));
    }
    // This check comes after the candidate search, so a machine with no card reports that first.
    if (settings.configPath.empty()) {
        return Result::failure(
            "there is no card.conf to keep the choice in: neither XDG_CONFIG_HOME nor HOME "
            "names an absolute directory. " +
            howToSetCard(settings));
    }
    std::fprintf(out, "Cards found, with volumes of %s:\n%s",
                 counted(settings.volumeSize, "byte", "bytes").c_str(),
                 describeCandidates(cards).c_str());
    const auto chosen = askForCard(cards.size(), in, out);
    if (!chosen) {
        return Result::failure("no card was chosen; " + settings.configPath +
                               " was left as it was");
    }
    // The stable path is the by-id link when one exists, which is kept rather than a kernel name
    // such as /dev/sdb.
    const std::string& card = cards[*chosen].stablePath;
    if (std::string error = writeCardSetting(settings.configPath, card); !error.empty()) {
        return Result::failure(error);
    }
    std::fprintf(out, "Wrote 'card = %s' to %s.\n", printable(card).c_str(),
                 printable(settings.configPath).c_str());
    std::fflush(out);
    return Result::success(card);
}

}  // namespace quillfen
