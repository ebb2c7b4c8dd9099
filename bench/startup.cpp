// Start-up: the window built, loaded and shown, against a bare window with the same controls.
#include "app/form1.h"
#include "comparison.h"
#include "platform/testplatform.h"
#include "quillfen_version.h"
#include "windowsupport.h"

#include <benchmark/benchmark.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTreeView>

#include <chrono>
#include <memory>

namespace quillfen::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The window's own unit: fifteen twips to the pixel.
QRect twips(int left, int top, int width, int height) {
    return {left / 15, top / 15, width / 15, height / 15};
}

void Startup_Window(benchmark::State& state) {
    QuietPlace place;
    TestPlatform platform;
    place.prepare(platform);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto form = std::make_unique<Form1>(platform);
        const bool loaded = form->Form_Load();
        showAndSettle(*form);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!loaded || !platform.messages.isEmpty()) {
            state.SkipWithError("the window did not start cleanly");
            break;
        }
        form.reset();
        QCoreApplication::processEvents();
    }
}

// The same kinds and number of controls at the same places, with nothing behind them.
std::unique_ptr<QWidget> bareWindow() {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Quillfen"));
    window->setFixedSize(608, 416);
    QWidget* parent = window.get();

    (new QFrame(parent))->setGeometry(twips(3120, 360, 5895, 5175));
    (new QListView(parent))->setGeometry(twips(120, 360, 615, 4350));
    (new QComboBox(parent))->setGeometry(twips(3240, 3840, 2655, 315));
    (new QTreeView(parent))->setGeometry(twips(3240, 720, 2655, 3015));
    (new QListView(parent))->setGeometry(twips(6120, 720, 2775, 3405));
    (new QLineEdit(parent))->setGeometry(twips(6120, 4410, 2775, 285));
    auto* fileType = new QComboBox(parent);
    fileType->setEditable(true);
    fileType->setGeometry(twips(6120, 5040, 2775, 315));
    (new QPushButton(QStringLiteral("  --> --> --> --> -->    Copy CF Volume to Disk"), parent))
        ->setGeometry(twips(1200, 1440, 1455, 735));
    (new QPushButton(QStringLiteral(" <-- <-- <-- <-- <--    Copy Disk to CF Volume"), parent))
        ->setGeometry(twips(1200, 2640, 1455, 735));
    auto* limit = new QComboBox(parent);
    limit->setEditable(true);
    limit->setGeometry(twips(120, 5160, 735, 315));
    (new QPushButton(QStringLiteral("Exit"), parent))->setGeometry(twips(7800, 5640, 1215, 495));
    (new QPushButton(QStringLiteral("Refresh List"), parent))
        ->setGeometry(twips(7800, 450, 1095, 255));

    const struct {
        const char* caption;
        QRect geometry;
    } labels[] = {
        {"CF volume:", twips(120, 120, 1215, 255)},
        {"Limit list of CF volumes to:", twips(120, 4920, 2055, 255)},
        {"Look in:", twips(3240, 480, 735, 255)},
        {"Current disk files:", twips(6120, 480, 1575, 255)},
        {"Disk file name:", twips(6120, 4200, 1215, 255)},
        {"Files of type:", twips(6120, 4800, 1095, 255)},
        {"Quillfen version " QUILLFEN_VERSION, twips(3120, 5640, 2415, 255)},
        {QUILLFEN_CONTACT, twips(3120, 5880, 2415, 255)},
    };
    for (const auto& label : labels) {
        (new QLabel(QString::fromLatin1(label.caption), parent))->setGeometry(label.geometry);
    }
    return window;
}

void Startup_BareWindow(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        std::unique_ptr<QWidget> window = bareWindow();
        showAndSettle(*window);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        window.reset();
        QCoreApplication::processEvents();
    }
}

const bool registered = [] {
    benchmark::RegisterBenchmark("Startup/Window", Startup_Window)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Startup/BareWindow", Startup_BareWindow)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    compare({"start-up", "Startup/Window/manual_time", "Startup/BareWindow/manual_time", 1.3});
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
