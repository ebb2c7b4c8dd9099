// volpull.exe and volpush.exe on a card image, against dd over the same bytes: a volume of
// 256 MiB from a disk, where the copy itself counts, and one of the real size, 400 KiB, warm
// in memory, where the tools' own start counts; the push that keeps what it replaces against
// the same work by hand; --list-volumes over 300 volumes against dd reading the same 300
// sectors; --export of the whole card into a folder that holds it already, cold, against dd of
// the same bytes piped through sha256sum, on 300 volumes of 400 KiB and 16 of 16 MiB; and the
// bare start against /bin/true.
#include "comparison.h"
#include "scratch.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillfen::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kVolumeMiB = 256;
constexpr std::uint64_t kVolumeBytes = kVolumeMiB * kMiB;
constexpr std::uint64_t kVolumes = 2;
constexpr int kPairs = 9;
// A volume of the size the window's users copy; single runs take milliseconds and vary with
// the machine's load, so many more turns.
constexpr std::uint64_t kSmallVolumeBytes = 400 * 1024;
constexpr std::uint64_t kSmallVolumes = 4;
constexpr int kSmallPairs = 40;
// As many volumes as the window offers at most.
constexpr std::uint64_t kCatalogueVolumes = 300;

// Data that no file system can store as holes or compress away.
bool fillFile(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<std::uint64_t> chunk(4 * kMiB / sizeof(std::uint64_t));
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < bytes; done += 4 * kMiB) {
        for (std::uint64_t& word : chunk) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            word = seed;
        }
        const std::uint64_t length = std::min<std::uint64_t>(4 * kMiB, bytes - done);
        ok = ::write(fd, chunk.data(), length) == static_cast<ssize_t>(length);
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Leaves the bytes only on the disk, so every run starts from the same cold cache.
void dropCache(const std::string& path, std::uint64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, static_cast<off_t>(length), POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Runs a program with the benchmark's environment, its output thrown away; the exit status.
// Leading words of the form NAME=value are added to the environment of that run alone, as a
// shell does, without a program of its own in between.
int run(const std::vector<std::string>& command) {
    std::vector<std::string> assignments;
    std::size_t first = 0;
    while (first < command.size() && command[first].find('=') != std::string::npos) {
        assignments.push_back(command[first++]);
    }
    std::vector<char*> environment;
    for (std::string& assignment : assignments) {
        environment.push_back(assignment.data());
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool overridden =
            std::any_of(assignments.begin(), assignments.end(), [&](const std::string& assignment) {
                return assignment.starts_with(name) && assignment[name.size()] == '=';
            });
        if (!overridden) {
            environment.push_back(*variable);
        }
    }
    environment.push_back(nullptr);
    std::vector<char*> argv;
    for (std::size_t word = first; word < command.size(); ++word) {
        argv.push_back(const_cast<char*>(command[word].c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error =
        ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A card image of two volumes of 256 MiB and a disk file of one volume, made once.
struct Card {
    ScratchDirectory directory{"card"};
    std::string image = directory.path() + "/card.img";
    std::string source = directory.path() + "/source.dsk";
    std::string pulled = directory.path() + "/pulled.dsk";
    std::string problem;

    Card() {
        struct statvfs space {};
        if (directory.inMemory()) {
            problem = directory.path() + " is held in memory; set QUILLFEN_BENCH_DIR to a disk";
        } else if (::statvfs(directory.path().c_str(), &space) != 0 ||
                   space.f_bavail * space.f_frsize < (kVolumes + 2) * kVolumeBytes) {
            problem = "not enough free space in " + directory.path();
        } else if (!fillFile(image, kVolumes * kVolumeBytes, 0x9e3779b97f4a7c15u) ||
                   !fillFile(source, kVolumeBytes, 0xd1b54a32d192ed03u)) {
            problem = "cannot write the card image in " + directory.path();
        }
        const std::string config = directory.path() + "/config";
        ::mkdir(config.c_str(), 0700);
        // The tools read the card from the environment, never from the user's card.conf.
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("QUILLFEN_CARD", image.c_str(), 1);
        ::setenv("QUILLFEN_VOLUME_SIZE", numbered("", kVolumeMiB, "M").c_str(), 1);
        ::unsetenv("QUILLFEN_TEST_NO_TMPFILE");
    }
};

Card& card() {
    static Card made;
    return made;
}

// A card of four volumes of 400 KiB and a disk file of one, in memory where the machine has a
// file system there: what is measured is the tools' own work around a copy, not the disk.
struct SmallCard {
    ScratchDirectory directory{"small-card", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""};
    std::string image = directory.path() + "/card.img";
    std::string source = directory.path() + "/source.dsk";
    std::string pulled = directory.path() + "/pulled.dsk";
    std::string state = directory.path() + "/state";
    std::string kept = directory.path() + "/kept.dsk";
    std::string problem;

    SmallCard() {
        if (!fillFile(image, kSmallVolumes * kSmallVolumeBytes, 0x9e3779b97f4a7c15u) ||
            !fillFile(source, kSmallVolumeBytes, 0xd1b54a32d192ed03u)) {
            problem = "cannot write the small card image in " + directory.path();
        }
    }

    // The tool's run with this card set in its environment.
    std::vector<std::string> tool(std::vector<std::string> words) const {
        // Never the user's card.conf.
        words.insert(words.begin(), {"XDG_CONFIG_HOME=" + directory.path(),
                                     "XDG_STATE_HOME=" + state, "QUILLFEN_CARD=" + image,
                                     numbered("QUILLFEN_VOLUME_SIZE=", kSmallVolumeBytes)});
        return words;
    }
};

// A card of 300 volumes of 400 KiB, each beginning with a disk's header, where the window's
// users keep their disks; on a disk, as a card is, and read from it cold.
struct CatalogueCard {
    ScratchDirectory directory{"catalogue-card"};
    std::string image = directory.path() + "/card.img";
    std::string problem;

    CatalogueCard() {
        if (!fillFile(image, kCatalogueVolumes * kSmallVolumeBytes, 0x2545f4914f6cdd1du)) {
            problem = "cannot write the catalogue card in " + directory.path();
            return;
        }
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        for (std::uint64_t volume = 0; fd >= 0 && volume < kCatalogueVolumes; ++volume) {
            std::string header = numbered("DISK", volume);
            header.resize(10, ' ');
            header += std::string{'\x05', '\xa0', '\x09'} + "DSK";
            header.resize(56, '\0');
            header += std::string(45, '\xff');
            header.resize(256, '\0');
            if (::pwrite(fd, header.data(), header.size(),
                         static_cast<off_t>(volume * kSmallVolumeBytes)) != 256) {
                problem = "cannot write the catalogue card in " + directory.path();
            }
        }
        if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
            problem = "cannot write the catalogue card in " + directory.path();
        }
    }
};

// A card of 16 volumes of 16 MiB, of disks as the catalogue card's, on a disk.
constexpr std::uint64_t kLargeVolumes = 16;
constexpr std::uint64_t kLargeVolumeBytes = 16 * kMiB;

struct LargeCard {
    ScratchDirectory directory{"large-card"};
    std::string image = directory.path() + "/card.img";
    std::string problem;

    LargeCard() {
        if (!fillFile(image, kLargeVolumes * kLargeVolumeBytes, 0x6a09e667f3bcc909u)) {
            problem = "cannot write the large card in " + directory.path();
        }
    }
};

LargeCard& largeCard() {
    static LargeCard made;
    return made;
}

CatalogueCard& catalogueCard() {
    static CatalogueCard made;
    return made;
}

SmallCard& smallCard() {
    static SmallCard made;
    return made;
}

using Command = std::vector<std::string>;
using Commands = std::vector<Command>;

// The runs of a tool and of its baseline, taken in turns.
struct Pairs {
    std::vector<double> tool;
    std::vector<double> baseline;
    std::string error;
};

// Seconds the commands take one after the other, after prepare(); negative on a failure.
double timeCommands(void (*prepare)(), const Commands& commands, std::string& error) {
    prepare();
    const auto start = Clock::now();
    for (const Command& command : commands) {
        if (const int status = run(command); status != 0) {
            error = numbered(command.front() + " ended with status ", status);
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Taking turns, the tool and dd meet the same disk, the same writeback of other programs and
// the same host; which goes first alternates, so neither always follows the other. Single runs
// on a shared disk vary a lot, so the figure is the median of the turns.
Pairs measurePairs(void (*prepare)(), const Commands& tool, const Commands& baseline,
                   const std::string& problem, int count) {
    Pairs pairs;
    if (!problem.empty()) {
        pairs.error = problem;
        return pairs;
    }
    // One run of each first, not counted: the first pull after the card was made took three
    // times as long as the next, and the first turn is always the tool's.
    timeCommands(prepare, tool, pairs.error);
    timeCommands(prepare, baseline, pairs.error);
    for (int pair = 0; pair < count && pairs.error.empty(); ++pair) {
        for (int turn = 0; turn < 2 && pairs.error.empty(); ++turn) {
            const bool toolTurn = (pair + turn) % 2 == 0;
            const double seconds = timeCommands(prepare, toolTurn ? tool : baseline, pairs.error);
            (toolTurn ? pairs.tool : pairs.baseline).push_back(seconds);
        }
    }
    return pairs;
}

// Hands one measured run to each repetition, so that the library's median is the figure.
void replay(benchmark::State& state, const Pairs& pairs, const std::vector<double>& times,
            std::uint64_t bytes) {
    static std::map<const std::vector<double>*, std::size_t> next;
    if (!pairs.error.empty()) {
        state.SkipWithError(pairs.error.c_str());
        return;
    }
    std::size_t& index = next[&times];
    for (auto _ : state) {
        state.SetIterationTime(times.at(index % times.size()));
        ++index;
    }
    if (bytes > 0) {
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    }
}

// Before a pull: no output file yet, and the volume not in the cache.
void preparePull() {
    ::unlink(card().pulled.c_str());
    ::sync();
    dropCache(card().image, kVolumeBytes);
}

// Before a push: neither the disk file nor the volume in the cache.
void preparePush() {
    ::sync();
    dropCache(card().source, kVolumeBytes);
    dropCache(card().image, kVolumeBytes);
}

const std::string kCount = numbered("count=", kVolumeMiB);

const Pairs& pulls() {
    // volpull.exe flushes the file before it names it, so dd flushes too.
    static const Pairs pairs =
        measurePairs(preparePull, {{QUILLFEN_BENCH_VOLPULL, "1", card().pulled}},
                     {{"dd", "if=" + card().image, "of=" + card().pulled, "bs=1M", kCount,
                       "conv=fsync", "status=none"}},
                     card().problem, kPairs);
    return pairs;
}

const Pairs& pushes() {
    // volpush.exe flushes the card and reads the volume back past the cache; so does dd.
    static const Pairs pairs =
        measurePairs(preparePush, {{QUILLFEN_BENCH_VOLPUSH, "--no-keep", card().source, "1"}},
                     {{"dd", "if=" + card().source, "of=" + card().image, "bs=1M", kCount,
                       "conv=notrunc,fsync", "status=none"},
                      {"dd", "if=" + card().image, "of=/dev/null", "bs=1M", kCount, "iflag=direct",
                       "status=none"}},
                     card().problem, kPairs);
    return pairs;
}

// Before a small pull: no output file yet; the card stays warm in the cache.
void prepareSmallPull() {
    ::unlink(smallCard().pulled.c_str());
}

void prepareNothing() {}

const std::string kSmallBlock = numbered("bs=", kSmallVolumeBytes);

const Pairs& smallPulls() {
    // Volume 3, as a user would pick one that is neither first nor last.
    static const Pairs pairs = measurePairs(
        prepareSmallPull, {smallCard().tool({QUILLFEN_BENCH_VOLPULL, "3", smallCard().pulled})},
        {{"dd", "if=" + smallCard().image, "of=" + smallCard().pulled, kSmallBlock, "skip=2",
          "count=1", "conv=fsync", "status=none"}},
        smallCard().problem, kSmallPairs);
    return pairs;
}

const Pairs& smallPushes() {
    // The push writes, flushes and compares what it reads back; dd writes and flushes, cmp
    // compares the volume with the file.
    static const Pairs pairs = measurePairs(
        prepareNothing,
        {smallCard().tool({QUILLFEN_BENCH_VOLPUSH, "--no-keep", smallCard().source, "3"})},
        {{"dd", "if=" + smallCard().source, "of=" + smallCard().image, kSmallBlock, "seek=2",
          "count=1", "conv=notrunc,fsync", "status=none"},
         {"cmp", "--silent", numbered("--bytes=", kSmallVolumeBytes),
          numbered("--ignore-initial=0:", 2 * kSmallVolumeBytes), smallCard().source,
          smallCard().image}},
        smallCard().problem, kSmallPairs);
    return pairs;
}

const Pairs& smallPushesKeeping() {
    // The push keeps the volume it replaces, durable before it writes, then writes, flushes and
    // compares; by hand: dd of the old volume into a file, flushed, then dd and cmp as above.
    static const Pairs pairs = measurePairs(
        prepareNothing, {smallCard().tool({QUILLFEN_BENCH_VOLPUSH, smallCard().source, "3"})},
        {{"dd", "if=" + smallCard().image, "of=" + smallCard().kept, kSmallBlock, "skip=2",
          "count=1", "conv=fsync", "status=none"},
         {"dd", "if=" + smallCard().source, "of=" + smallCard().image, kSmallBlock, "seek=2",
          "count=1", "conv=notrunc,fsync", "status=none"},
         {"cmp", "--silent", numbered("--bytes=", kSmallVolumeBytes),
          numbered("--ignore-initial=0:", 2 * kSmallVolumeBytes), smallCard().source,
          smallCard().image}},
        smallCard().problem, kSmallPairs);
    return pairs;
}

// Before the catalogue: no volume of the card in the cache.
void prepareCatalogue() {
    dropCache(catalogueCard().image, kCatalogueVolumes * kSmallVolumeBytes);
}

// The first sector of each volume, read by dd one after the other as the list reads them.
Commands sectorReads() {
    Commands commands;
    for (std::uint64_t volume = 0; volume < kCatalogueVolumes; ++volume) {
        commands.push_back({"dd", "if=" + catalogueCard().image, "of=/dev/null", "bs=256",
                            "count=1", "iflag=skip_bytes",
                            numbered("skip=", volume * kSmallVolumeBytes), "status=none"});
    }
    return commands;
}

const Pairs& catalogues() {
    static const Pairs pairs = measurePairs(prepareCatalogue,
                                            {{"XDG_CONFIG_HOME=" + catalogueCard().directory.path(),
                                              "QUILLFEN_CARD=" + catalogueCard().image,
                                              numbered("QUILLFEN_VOLUME_SIZE=", kSmallVolumeBytes),
                                              QUILLFEN_BENCH_VOLPULL, "--list-volumes"}},
                                            sectorReads(), catalogueCard().problem, kSmallPairs);
    return pairs;
}

// Before an export: no volume of the card in the cache, nor of the files already there (which
// it does not read).
// As root the whole page cache goes too, the folder's manifest with it; for anyone else the
// card alone is dropped, and the manifest, a few kilobytes, may stay warm.
void dropAllCaches() {
    if (::geteuid() != 0) {
        return;
    }
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "3", 1);
        ::close(fd);
    }
}

void prepareSmallExport() {
    dropCache(catalogueCard().image, kCatalogueVolumes * kSmallVolumeBytes);
    dropAllCaches();
}

void prepareLargeExport() {
    dropCache(largeCard().image, kLargeVolumes * kLargeVolumeBytes);
    dropAllCaches();
}

// The export into a folder of its own, which the first, uncounted, run fills; every counted run
// finds every file unchanged, and reads and hashes the whole card once, as dd | sha256sum does.
Command exportCommand(const std::string& directory, const std::string& image,
                      std::uint64_t volumeBytes) {
    const std::string folder = directory + "/export";
    ::mkdir(folder.c_str(), 0700);
    return {"XDG_CONFIG_HOME=" + directory,
            "QUILLFEN_CARD=" + image,
            numbered("QUILLFEN_VOLUME_SIZE=", volumeBytes),
            QUILLFEN_BENCH_VOLPULL,
            "--export",
            folder};
}

Command hashedRead(const std::string& image) {
    return {"sh", "-c", "dd if=\"$1\" bs=4M status=none | sha256sum >/dev/null", "sh", image};
}

const Pairs& smallExports() {
    static const Pairs pairs = measurePairs(
        prepareSmallExport,
        {exportCommand(catalogueCard().directory.path(), catalogueCard().image, kSmallVolumeBytes)},
        {hashedRead(catalogueCard().image)}, catalogueCard().problem, kPairs);
    return pairs;
}

const Pairs& largeExports() {
    static const Pairs pairs = measurePairs(
        prepareLargeExport,
        {exportCommand(largeCard().directory.path(), largeCard().image, kLargeVolumeBytes)},
        {hashedRead(largeCard().image)}, largeCard().problem, kPairs);
    return pairs;
}

const Pairs& bareStarts() {
    static const Pairs pairs = measurePairs(prepareNothing, {{QUILLFEN_BENCH_VOLPULL, "--version"}},
                                            {{"/bin/true"}}, std::string(), kSmallPairs);
    return pairs;
}

// A C++ program that does nothing, against /bin/true: what the C++ runtime alone costs.
const Pairs& runtimeStarts() {
    static const Pairs pairs = measurePairs(prepareNothing, {{QUILLFEN_BENCH_CXX_START}},
                                            {{"/bin/true"}}, std::string(), kSmallPairs);
    return pairs;
}

// The tools' start against that program's, taking turns as well.
const Pairs& startsOverRuntime() {
    static const Pairs pairs =
        measurePairs(prepareNothing, {{QUILLFEN_BENCH_VOLPULL, "--version"}},
                     {{QUILLFEN_BENCH_CXX_START}}, std::string(), kSmallPairs);
    return pairs;
}

const bool registered = [] {
    // Each measurement gives two benchmarks, the tool's runs and the baseline's.
    const struct {
        const char* tool;
        const char* baseline;
        const Pairs& (*pairs)();
        std::uint64_t bytes;  // per run, or 0
        int repetitions;
    } measurements[] = {
        {"Tools/Pull/volpull", "Tools/Pull/dd", pulls, kVolumeBytes, kPairs},
        {"Tools/Push/volpush", "Tools/Push/dd", pushes, kVolumeBytes, kPairs},
        {"Tools/Pull400K/volpull", "Tools/Pull400K/dd", smallPulls, kSmallVolumeBytes, kSmallPairs},
        {"Tools/Push400K/volpush", "Tools/Push400K/dd+cmp", smallPushes, kSmallVolumeBytes,
         kSmallPairs},
        {"Tools/PushKeeping400K/volpush", "Tools/PushKeeping400K/dd+dd+cmp", smallPushesKeeping,
         kSmallVolumeBytes, kSmallPairs},
        {"Tools/ListVolumes300/volpull", "Tools/ListVolumes300/dd", catalogues, 0, kSmallPairs},
        {"Tools/ExportUnchanged300x400K/volpull", "Tools/ExportUnchanged300x400K/dd|sha256sum",
         smallExports, kCatalogueVolumes * kSmallVolumeBytes, kPairs},
        {"Tools/ExportUnchanged16x16M/volpull", "Tools/ExportUnchanged16x16M/dd|sha256sum",
         largeExports, kLargeVolumes * kLargeVolumeBytes, kPairs},
        {"Tools/Start/volpull--version", "Tools/Start/true", bareStarts, 0, kSmallPairs},
        {"Tools/Start/c++runtime", "Tools/Start/true,again", runtimeStarts, 0, kSmallPairs},
        {"Tools/StartOverRuntime/volpull--version", "Tools/StartOverRuntime/c++runtime",
         startsOverRuntime, 0, kSmallPairs}};
    for (const auto& measurement : measurements) {
        for (const bool toolSide : {true, false}) {
            const auto pairs = measurement.pairs;
            const std::uint64_t bytes = measurement.bytes;
            benchmark::RegisterBenchmark(
                toolSide ? measurement.tool : measurement.baseline,
                [pairs, bytes, toolSide](benchmark::State& state) {
                    replay(state, pairs(), toolSide ? pairs().tool : pairs().baseline, bytes);
                })
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(measurement.repetitions)
                ->Unit(benchmark::kMillisecond);
        }
    }
    const std::string suffix = numbered("/iterations:1/repeats:", kPairs, "/manual_time");
    const std::string smallSuffix = numbered("/iterations:1/repeats:", kSmallPairs, "/manual_time");
    compare({"pull 256 MiB", "Tools/Pull/volpull" + suffix, "Tools/Pull/dd" + suffix, 1.1});
    compare({"push 256 MiB", "Tools/Push/volpush" + suffix, "Tools/Push/dd" + suffix, 1.1});
    compare({"pull 400 KiB", "Tools/Pull400K/volpull" + smallSuffix,
             "Tools/Pull400K/dd" + smallSuffix, 1.2});
    compare({"push 400 KiB", "Tools/Push400K/volpush" + smallSuffix,
             "Tools/Push400K/dd+cmp" + smallSuffix, 1.2});
    compare({"push 400 KiB, keeping", "Tools/PushKeeping400K/volpush" + smallSuffix,
             "Tools/PushKeeping400K/dd+dd+cmp" + smallSuffix, 1.2});
    compare({"--list-volumes, 300", "Tools/ListVolumes300/volpull" + smallSuffix,
             "Tools/ListVolumes300/dd" + smallSuffix, 1.2});
    compare({"--export unchanged, 300x400K", "Tools/ExportUnchanged300x400K/volpull" + suffix,
             "Tools/ExportUnchanged300x400K/dd|sha256sum" + suffix, 1.0});
    compare({"--export unchanged, 16x16M", "Tools/ExportUnchanged16x16M/volpull" + suffix,
             "Tools/ExportUnchanged16x16M/dd|sha256sum" + suffix, 1.0});
    compare({"tool start-up", "Tools/Start/volpull--version" + smallSuffix,
             "Tools/Start/true" + smallSuffix, 2.0});
    // The floor under the tools' start: a C++ program that does nothing. The tools load the
    // C++ runtime as it does and nothing else; the rest of their start is their own.
    compare({"  C++ runtime alone", "Tools/Start/c++runtime" + smallSuffix,
             "Tools/Start/true,again" + smallSuffix, 0});
    compare({"  tool over the C++ runtime", "Tools/StartOverRuntime/volpull--version" + smallSuffix,
             "Tools/StartOverRuntime/c++runtime" + smallSuffix, 0});
    return true;
}();

}  // namespace
}  // namespace quillfen::bench

int main(int argc, char** argv) {
    return quillfen::bench::runBenchmarks(argc, argv);
}
