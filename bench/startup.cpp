// Start-up: the window built, loaded and shown, against a bare window with the same controls
// showing the same entries.
#include "app/form1.h"
#include "comparison.h"
#include "platform/testplatform.h"
#include "quillfen_version.h"
#include "shownwindow.h"
#include "windowsupport.h"

#include <benchmark/benchmark.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QStyle>
#include <QTreeView>

#include <chrono>
#include <functional>
#include <memory>

namespace quillfen::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Converts a clock duration to seconds as a double, the unit SetIterationTime takes.
double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Where the start-up time goes, shown beside the figure: building, loading, showing.
struct Phases {
    // Each phase is summed over iterations; report divides by count and gives milliseconds, so a
    // build total of 0.03 s over 10 starts shows 3 ms.
    double build = 0;
    double load = 0;
    double show = 0;
    int count = 0;

    void add(double built, double loaded, double shown) {
        build += built;
        load += loaded;
        show += shown;
        ++count;
    }
    void report(benchmark::State& state) const {
        // Without a completed iteration no counters are set, which avoids dividing by zero.
        if (count > 0) {
            state.counters["build_ms"] = build / count * 1e3;
            state.counters["load_ms"] = load / count * 1e3;
            state.counters["show_ms"] = show / count * 1e3;
        }
    }
};

// The timed span covers constructing the form, Form_Load and showing it until settled, reported as
// manual time.
void Startup_Window(benchmark::State& state) {
    QuietPlace place;
    TestPlatform platform;
    place.prepare(platform);
    Phases phases;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto form = std::make_unique<Form1>(platform);
        const auto built = Clock::now();
        const bool loaded = form->Form_Load();
        const auto ready = Clock::now();
        showAndSettle(*form);
        const auto shown = Clock::now();
        state.SetIterationTime(seconds(shown - start));
        phases.add(seconds(built - start), seconds(ready - built), seconds(shown - ready));
        // The check comes after the timing, so a failed start still records its time before the
        // benchmark stops with an error; any platform message counts as a failure.
        if (!loaded || !platform.messages.isEmpty()) {
            state.SkipWithError("the window did not start cleanly");
            break;
        }
        // The form is destroyed and pending events run outside the timed span, before the next
        // start.
        form.reset();
        QCoreApplication::processEvents();
    }
    phases.report(state);
}

// Loads the window once, outside any timing, so the bare window shows the same entries.
Shown whatTheQuietWindowShows() {
    QuietPlace place;
    TestPlatform platform;
    place.prepare(platform);
    Form1 form(platform);
    form.Form_Load();
    return whatTheWindowShows(form);
}

void Startup_BareWindow(benchmark::State& state) {
    const Shown shown = whatTheQuietWindowShows();
    Phases phases;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::unique_ptr<QWidget> window = bareWindow(shown);
        const auto built = Clock::now();
        showAndSettle(*window);
        const auto shownAt = Clock::now();
        state.SetIterationTime(seconds(shownAt - start));
        // The load phase is 0 because a bare window loads nothing.
        phases.add(seconds(built - start), 0, seconds(shownAt - built));
        window.reset();
        QCoreApplication::processEvents();
    }
    phases.report(state);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("Startup/Window", Startup_Window)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Startup/BareWindow", Startup_BareWindow)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Benchmarks using manual time are named with the /manual_time suffix, so the comparison
    // refers to them by that name.
    compare({"start-up", "Startup/Window/manual_time", "Startup/BareWindow/manual_time", 1.3});
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
