// Building the volume list: what the window pays against making the entry texts alone.
#include "app/form1.h"
#include "comparison.h"
#include "platform/testplatform.h"
#include "windowsupport.h"

#include <benchmark/benchmark.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QListView>

#include <memory>

namespace quillfen::bench {
namespace {

constexpr int kSizes[] = {30, 300, 1000, Form1::kVolumeEntryBound};

// A loaded window, shown, so that the list view lays out and paints as on a screen.
struct VolumeWindow {
    QuietPlace place;
    TestPlatform platform;
    std::unique_ptr<Form1> form;
    QComboBox* limit = nullptr;
    QListView* list = nullptr;

    VolumeWindow() {
        place.prepare(platform);
        form = std::make_unique<Form1>(platform);
        form->Form_Load();
        limit = requireChild<QComboBox>(*form, "cmbCFVolumeLimit");
        list = requireChild<QListView>(*form, "lstCFVolume");
        showAndSettle(*form);
    }
};

// How far each round goes: the rebuild alone, with the view's layout, or with the repaint too.
enum class Depth { Build, Layout, Paint };

template <Depth depth>
void VolumeList_Rebuilt(benchmark::State& state) {
    VolumeWindow window;
    const QString text = QString::number(state.range(0));
    for (auto _ : state) {
        window.limit->setEditText(text);
        window.form->buildVolumeList();
        if constexpr (depth != Depth::Build) {
            window.list->doItemsLayout();
        }
        if constexpr (depth == Depth::Paint) {
            // Runs the repaint that the rebuild asked for.
            QCoreApplication::processEvents();
        }
    }
    QCoreApplication::processEvents();
    if (window.list->model()->rowCount() != state.range(0)) {
        state.SkipWithError("the list does not hold the expected number of entries");
    }
}

void VolumeList_Repaint(benchmark::State& state) {
    VolumeWindow window;
    window.limit->setEditText(QString::number(state.range(0)));
    window.form->buildVolumeList();
    window.list->doItemsLayout();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        window.list->viewport()->update();
        QCoreApplication::processEvents();
    }
}

void VolumeList_Texts(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        QStringList texts;
        texts.reserve(count);
        for (int number = 1; number <= count; ++number) {
            texts.append(QString::number(number));
        }
        benchmark::DoNotOptimize(texts.data());
        benchmark::ClobberMemory();
    }
}

// The figure with a target is building the list: what buildVolumeList does to take the
// entries in. The view's layout of them and a repaint of the visible rows are measured too and
// set beside the same baseline without a target: a repaint of some twenty rows costs the same
// at any size and far more than making thirty texts, in any list.
const bool registered = [] {
    const struct {
        const char* name;
        void (*function)(benchmark::State&);
        const char* figure;
        double target;
    } measured[] = {
        {"VolumeList/Build", VolumeList_Rebuilt<Depth::Build>, "volume list built ", 3.0},
        {"VolumeList/BuildAndLayout", VolumeList_Rebuilt<Depth::Layout>, "  and laid out ", 0},
        {"VolumeList/BuildLayoutAndPaint", VolumeList_Rebuilt<Depth::Paint>, "  and painted ", 0},
    };
    auto* texts = benchmark::RegisterBenchmark("VolumeList/Texts", VolumeList_Texts);
    texts->Unit(benchmark::kMicrosecond);
    for (const int size : kSizes) {
        texts->Arg(size);
    }
    for (const auto& part : measured) {
        auto* benchmark = benchmark::RegisterBenchmark(part.name, part.function);
        benchmark->Unit(benchmark::kMicrosecond);
        for (const int size : kSizes) {
            benchmark->Arg(size);
            compare({numbered(part.figure, size), numbered(std::string(part.name) + "/", size),
                     numbered("VolumeList/Texts/", size), part.target});
        }
    }
    auto* repaint = benchmark::RegisterBenchmark("VolumeList/Repaint", VolumeList_Repaint);
    repaint->Unit(benchmark::kMicrosecond);
    for (const int size : kSizes) {
        repaint->Arg(size);
    }
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
