// Start-up as the user sees it, on a real X display: from starting the process to its window
// mapped, and the memory the process then holds while idle. Quillfen, with a user's stored
// settings, against a bare window with the same controls and entries in a process of its own;
// Quillfen also with a card of 9999 volumes configured, so that its listing of the card runs.
#include "comparison.h"
#include "platform/qtplatform.h"
#include "platform/testplatform.h"
#include "scratch.h"
#include "shownwindow.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace quillfen::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Starts of each program, taking turns with the other.
constexpr int kStarts = 30;

// How long a window is left idle before its memory is read: painted and settled.
constexpr auto kIdle = std::chrono::milliseconds(500);

// Watches the X display for top-level windows being mapped.
class MapWatcher {
public:
    MapWatcher() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_) != 0) {
            return;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, screen->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
        ok_ = true;
    }
    ~MapWatcher() { xcb_disconnect(connection_); }
    MapWatcher(const MapWatcher&) = delete;
    MapWatcher& operator=(const MapWatcher&) = delete;

    bool ok() const { return ok_; }

    void forgetEarlierEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            std::free(event);
        }
    }

    // Waits until a window that is not a popup is mapped; false after the timeout.
    bool waitForMap(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool mapped =
                    (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                    reinterpret_cast<xcb_map_notify_event_t*>(event)->override_redirect == 0;
                std::free(event);
                if (mapped) {
                    return true;
                }
            }
            pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&descriptor, 1, 10);
        }
        return false;
    }

private:
    xcb_connection_t* connection_;
    bool ok_ = false;
};

// The resident memory of a process in MiB, from /proc.
double residentMebibytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0;
}

// A user's place: a directory of disk images as working directory, and stored settings that
// open it, in a settings directory of its own.
struct Place {
    ScratchDirectory scratch{"mapped"};
    QString root = QString::fromStdString(scratch.path());
    QString images = root + QStringLiteral("/images");
    QString configHome = root + QStringLiteral("/config");
    QString shownFile = root + QStringLiteral("/shown");
    // Sparse: 9999 empty volumes of 400 KiB, on the disk of the scratch directory.
    QString card = root + QStringLiteral("/card.img");

    Place() {
        QFile image(card);
        if (image.open(QIODevice::WriteOnly)) {
            image.resize(qint64(9999) * 409600);
        }
        QDir(images).mkpath(QStringLiteral("old"));
        for (int number = 1; number <= 12; ++number) {
            QFile(images + QStringLiteral("/GAME%1.dsk").arg(number)).open(QIODevice::WriteOnly);
            QFile(images + QStringLiteral("/notes%1.txt").arg(number)).open(QIODevice::WriteOnly);
        }
        QSettings stored(configHome + QStringLiteral("/Quillfen/Quillfen.conf"),
                         QSettings::IniFormat);
        const auto set = [&](const QString& name, const QString& value) {
            stored.setValue(name + u'/' + name, value);
        };
        set(QStringLiteral("CF Volume Limit"), QStringLiteral("100"));
        set(QStringLiteral("Drive List Box"), QStringLiteral("/"));
        set(QStringLiteral("Directory List Box"), images);
        set(QStringLiteral("File Type List Box"), QStringLiteral("*.dsk"));
    }
};

Place& place() {
    static Place made;
    return made;
}

struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the program in the place, with the settings there and on the X display, and these
// variables besides.
bool spawn(Child& child, const std::vector<std::string>& command,
           const std::vector<std::string>& variables) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        if (text.rfind("QT_QPA_PLATFORM=", 0) != 0 && text.rfind("XDG_CONFIG_HOME=", 0) != 0) {
            environment.push_back(text);
        }
    }
    environment.push_back("XDG_CONFIG_HOME=" + place().configHome.toStdString());
    environment.insert(environment.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    for (std::string& text : environment) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, place().images.toLocal8Bit().constData());
    const int failed =
        posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0;
}

void measure(benchmark::State& state, const std::vector<std::string>& command,
             const std::vector<std::string>& variables = {}) {
    MapWatcher watcher;
    if (!watcher.ok()) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    double memory = 0;
    for (auto _ : state) {
        watcher.forgetEarlierEvents();
        Child child;
        const auto start = Clock::now();
        if (!spawn(child, command, variables)) {
            state.SkipWithError("cannot start the program");
            break;
        }
        if (!watcher.waitForMap(std::chrono::seconds(20))) {
            state.SkipWithError("no window was mapped");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ::usleep(std::chrono::duration_cast<std::chrono::microseconds>(kIdle).count());
        memory += residentMebibytes(child.pid);
    }
    state.counters["rss_mib"] = benchmark::Counter(memory, benchmark::Counter::kAvgIterations);
}

void Mapped_Quillfen(benchmark::State& state) {
    measure(state, {QUILLFEN_BENCH_PROGRAM});
}

void Mapped_QuillfenWithCard(benchmark::State& state) {
    measure(state, {QUILLFEN_BENCH_PROGRAM}, {"QUILLFEN_CARD=" + place().card.toStdString()});
}

void Mapped_BareWindow(benchmark::State& state) {
    measure(state, {QUILLFEN_BENCH_BARE_WINDOW, place().shownFile.toStdString()});
}

// What Quillfen shows in the place, for the bare window to show the same.
bool describeQuillfen() {
    qputenv("XDG_CONFIG_HOME", place().configHome.toLocal8Bit());
    QtPlatform machine;
    TestPlatform platform;
    platform.driveList = machine.drives();
    platform.workingDir = place().images;
    platform.programDir = QFileInfo(QStringLiteral(QUILLFEN_BENCH_PROGRAM)).absolutePath();
    QSettingsStore settings;
    platform.store = &settings;
    Form1 form(platform);
    return form.Form_Load() && writeShown(whatTheWindowShows(form), place().shownFile);
}

}  // namespace
}  // namespace quillfen::bench

int main(int argc, char** argv) {
    using namespace quillfen::bench;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "%s needs an X display: run it under xvfb-run\n", argv[0]);
        return 1;
    }
    qunsetenv("QT_QPA_PLATFORM");
    QApplication application(argc, argv);
    if (!describeQuillfen()) {
        std::fprintf(stderr, "%s: Quillfen did not load in its place\n", argv[0]);
        return 1;
    }
    for (auto* registered :
         {benchmark::RegisterBenchmark("Mapped/Quillfen", Mapped_Quillfen),
          benchmark::RegisterBenchmark("Mapped/QuillfenWithCard", Mapped_QuillfenWithCard),
          benchmark::RegisterBenchmark("Mapped/BareWindow", Mapped_BareWindow)}) {
        // One start per repetition: with random interleaving the two programs take turns
        // start by start, and the median of many single starts shrugs off a slow one.
        registered->UseManualTime()
            ->Iterations(1)
            ->Repetitions(kStarts)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    const std::string runs = "/iterations:1/repeats:" + std::to_string(kStarts) + "/manual_time";
    compare(
        {"start-up, window mapped", "Mapped/Quillfen" + runs, "Mapped/BareWindow" + runs, 1.10});
    compare({"idle memory, window mapped", "Mapped/Quillfen" + runs, "Mapped/BareWindow" + runs,
             1.05, "rss_mib"});
    compare({"start-up, card configured", "Mapped/QuillfenWithCard" + runs,
             "Mapped/BareWindow" + runs, 1.10});
    compare({"idle memory, card configured", "Mapped/QuillfenWithCard" + runs,
             "Mapped/BareWindow" + runs, 1.05, "rss_mib"});
    return runBenchmarks(argc, argv);
}
