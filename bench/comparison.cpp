/*
 * Runs Google Benchmark and then prints a table of ratios for the comparisons registered through
 * compare. RecordingReporter keeps one Result per run name, preferring the median aggregate over
 * single repetitions. runBenchmarks looks up each comparison's measured and baseline names and
 * writes a row with the measured value, the baseline, the ratio, the target and a verdict.
 * Comparisons must be registered before runBenchmarks runs, as bench/filelist.cpp does during
 * static initialisation.
 */
#include "comparison.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace quillfen::bench {
namespace {

std::vector<Comparison>& comparisons() {
    // A function-local static is built on first use, so registrations made from static
    // initialisers in other files find it whatever the order of initialisation.
    static std::vector<Comparison> list;
    return list;
}

struct Result {
    double seconds = 0;
    std::map<std::string, double> counters;
    bool failed = false;
    // fromMedian marks that the median is stored, so later single runs of the same name do not
    // overwrite it.
    bool fromMedian = false;
};

// The console output as usual, while keeping each benchmark's time per iteration.
class RecordingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates carry the repetitions' name; the median stands for the benchmark.
            Result& result = results[run.run_name.str()];
            if (run.error_occurred) {
                // A single failed run marks the whole name failed, and any comparison that uses it
                // then shows "not measured".
                result.failed = true;
                continue;
            }
            // The adjusted time is in the run's unit. For example, 12.5 in milliseconds divided by
            // a multiplier of 1e3 gives 0.0125 s.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto keep = [&] {
                result.seconds = seconds;
                for (const auto& [name, counter] : run.counters) {
                    result.counters[name] = counter.value;
                }
            };
            // Among aggregates only the median is kept. Without repetitions, each single run
            // overwrites the one before, so the last run stands.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    keep();
                    result.fromMedian = true;
                }
            } else if (!result.fromMedian) {
                keep();
            }
        }
        // The console output is passed on unchanged after recording.
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, Result> results;
};

// The unit is chosen so that the number is at least 1: 0.0125 s prints as "12.500 ms".
std::string readableTime(double seconds) {
    char text[32];
    if (seconds >= 1) {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    } else if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    } else if (seconds >= 1e-6) {
        std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    }
    return text;
}

std::string readableMebibytes(double mebibytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", mebibytes);
    return text;
}

std::string row(const std::string& figure, const std::string& measured, const std::string& baseline,
                const std::string& ratio, const std::string& target, const std::string& verdict) {
    char text[256];
    // Fixed field widths line the columns up; snprintf cuts a row off at 255 characters.
    std::snprintf(text, sizeof text, "%-30s %14s %14s %8s %8s  %s\n", figure.c_str(),
                  measured.c_str(), baseline.c_str(), ratio.c_str(), target.c_str(),
                  verdict.c_str());
    return text;
}

}  // namespace

void compare(Comparison comparison) {
    comparisons().push_back(std::move(comparison));
}

int runBenchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown arguments end the run with status 2 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::string table;
    bool failed = false;
    for (const Comparison& comparison : comparisons()) {
        const auto measured = reporter.results.find(comparison.measured);
        const auto baseline = reporter.results.find(comparison.baseline);
        if (measured == reporter.results.end() || baseline == reporter.results.end()) {
            continue;  // left out by a filter
        }
        // A comparison without a target shows "-" in the target column.
        char target[16] = "-";
        if (comparison.target > 0) {
            std::snprintf(target, sizeof target, "<= %.2f", comparison.target);
        }
        // A baseline of zero would make the ratio a division by zero, so the row is marked not
        // measured instead.
        if (measured->second.failed || baseline->second.failed || baseline->second.seconds <= 0) {
            failed = true;
            table += row(comparison.figure, "-", "-", "-", target, "not measured");
            continue;
        }
        double measuredValue = measured->second.seconds;
        double baselineValue = baseline->second.seconds;
        std::string measuredText = readableTime(measuredValue);
        std::string baselineText = readableTime(baselineValue);
        if (!comparison.counter.empty()) {
            // operator[] reads a counter that a benchmark lacks as 0, and a zero baseline then
            // marks the row not measured.
            measuredValue = measured->second.counters[comparison.counter];
            baselineValue = baseline->second.counters[comparison.counter];
            measuredText = readableMebibytes(measuredValue);
            baselineText = readableMebibytes(baselineValue);
        }
        if (baselineValue <= 0) {
            failed = true;
            table += row(comparison.figure, "-", "-", "-", target, "not measured");
            continue;
        }
        // For example, 30 ms measured against a 20 ms baseline gives 1.50, which is within a
        // target of 2.0.
        const double ratio = measuredValue / baselineValue;
        char ratioText[16];
        std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
        // A ratio over the target prints OVER TARGET but leaves failed unset; only unmeasured rows
        // change the exit status.
        const std::string verdict = comparison.target <= 0       ? "no target"
                                    : ratio <= comparison.target ? "within target"
                                                                 : "OVER TARGET";
        table += row(comparison.figure, measuredText, baselineText, ratioText, target, verdict);
    }
    if (!table.empty()) {
        // The header is printed only when at least one row was produced.
        const std::string header = row("figure", "measured", "baseline", "ratio", "target", "");
        std::printf("\n%s%s", header.c_str(), table.c_str());
        if (const char* path = std::getenv("QUILLFEN_BENCH_TABLE"); path != nullptr && *path) {
            // Only the rows are appended, without the header, so several runs can collect rows in
            // one file. A file that cannot be opened is skipped without a message.
            if (std::FILE* file = std::fopen(path, "a")) {
                std::fputs(table.c_str(), file);
                std::fclose(file);
            }
        }
    }
    return failed ? 1 : 0;
}

}  // namespace quillfen::bench
