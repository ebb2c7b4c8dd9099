#pragma once

#include <string>

// Each figure is reported beside the baseline it was measured against in the same run.
namespace quillfen::bench {

struct Comparison {
    std::string figure;    // as the table names it
    std::string measured;  // benchmark name of the program's own path
    std::string baseline;  // benchmark name of the plain work it is compared with
    double target = 0;     // highest acceptable ratio; 0 when the figure has none
    // A user counter of both benchmarks (in MiB) to compare instead of their time.
    std::string counter = {};
};

void compare(Comparison comparison);

// Text followed by a number. Appending, unlike "text" + std::to_string(n), keeps GCC 12 from
// a false -Wrestrict warning at -O3.
inline std::string numbered(std::string text, long long number, const char* after = "") {
    text += std::to_string(number);
    text += after;
    return text;
}

// Runs the benchmarks chosen on the command line, then prints the ratios. When the
// environment names a file in QUILLFEN_BENCH_TABLE, the rows are appended to it as well.
// Returns the exit status: 1 when a benchmark failed.
int runBenchmarks(int& argc, char** argv);

}  // namespace quillfen::bench
