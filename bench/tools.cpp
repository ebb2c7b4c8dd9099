// volpull.exe and volpush.exe on a card image, against dd over the same bytes.
#include "comparison.h"
#include "scratch.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quillfen::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kVolumeMiB = 256;
constexpr std::uint64_t kVolumeBytes = kVolumeMiB * kMiB;
constexpr std::uint64_t kVolumes = 2;
constexpr int kIterations = 5;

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
        ok = ::write(fd, chunk.data(), 4 * kMiB) == static_cast<ssize_t>(4 * kMiB);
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
int run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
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

// Times one command or a sequence of them per iteration, each run after prepare().
template <typename Prepare>
void timeCommands(benchmark::State& state, const Prepare& prepare,
                  const std::vector<std::vector<std::string>>& commands) {
    if (!card().problem.empty()) {
        state.SkipWithError(card().problem.c_str());
        return;
    }
    for (auto _ : state) {
        prepare();
        const auto start = Clock::now();
        for (const auto& command : commands) {
            if (const int status = run(command); status != 0) {
                const std::string message =
                    numbered(command.front() + " ended with status ", status);
                state.SkipWithError(message.c_str());
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kVolumeBytes));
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

void Pull_Tool(benchmark::State& state) {
    timeCommands(state, preparePull, {{QUILLFEN_BENCH_VOLPULL, "1", card().pulled}});
}

void Pull_Dd(benchmark::State& state) {
    // volpull.exe flushes the file before it names it, so dd flushes too.
    timeCommands(state, preparePull,
                 {{"dd", "if=" + card().image, "of=" + card().pulled, "bs=1M", kCount, "conv=fsync",
                   "status=none"}});
}

void Push_Tool(benchmark::State& state) {
    timeCommands(state, preparePush, {{QUILLFEN_BENCH_VOLPUSH, card().source, "1"}});
}

void Push_Dd(benchmark::State& state) {
    // volpush.exe flushes the card and reads the volume back past the cache; so does dd.
    timeCommands(state, preparePush,
                 {{"dd", "if=" + card().source, "of=" + card().image, "bs=1M", kCount,
                   "conv=notrunc,fsync", "status=none"},
                  {"dd", "if=" + card().image, "of=/dev/null", "bs=1M", kCount, "iflag=direct",
                   "status=none"}});
}

const bool registered = [] {
    const struct {
        const char* name;
        void (*function)(benchmark::State&);
    } benchmarks[] = {{"Tools/Pull/volpull", Pull_Tool},
                      {"Tools/Pull/dd", Pull_Dd},
                      {"Tools/Push/volpush", Push_Tool},
                      {"Tools/Push/dd", Push_Dd}};
    for (const auto& entry : benchmarks) {
        benchmark::RegisterBenchmark(entry.name, entry.function)
            ->UseManualTime()
            ->Iterations(kIterations)
            ->Unit(benchmark::kMillisecond);
    }
    compare({"pull 256 MiB", "Tools/Pull/volpull/iterations:5/manual_time",
             "Tools/Pull/dd/iterations:5/manual_time", 1.1});
    compare({"push 256 MiB", "Tools/Push/volpush/iterations:5/manual_time",
             "Tools/Push/dd/iterations:5/manual_time", 1.1});
    return true;
}();

}  // namespace
}  // namespace quillfen::bench

int main(int argc, char** argv) {
    return quillfen::bench::runBenchmarks(argc, argv);
}
