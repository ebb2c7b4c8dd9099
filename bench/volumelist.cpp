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

void VolumeList_Window(benchmark::State& state) {
    VolumeWindow window;
    const QString text = QString::number(state.range(0));
    for (auto _ : state) {
        window.limit->setEditText(text);
        window.form->buildVolumeList();
        window.list->doItemsLayout();
        // Runs the repaint that the rebuild asked for.
        QCoreApplication::processEvents();
    }
    if (window.list->model()->rowCount() != state.range(0)) {
        state.SkipWithError("the list does not hold the expected number of entries");
    }
}

// Where the window's time goes, without a figure of their own: the rebuild alone, the rebuild
// with the layout, and the repaint alone.
void VolumeList_Rebuild(benchmark::State& state) {
    VolumeWindow window;
    const QString text = QString::number(state.range(0));
    for (auto _ : state) {
        window.limit->setEditText(text);
        window.form->buildVolumeList();
    }
    QCoreApplication::processEvents();
}

void VolumeList_RebuildAndLayout(benchmark::State& state) {
    VolumeWindow window;
    const QString text = QString::number(state.range(0));
    for (auto _ : state) {
        window.limit->setEditText(text);
        window.form->buildVolumeList();
        window.list->doItemsLayout();
    }
    QCoreApplication::processEvents();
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

const bool registered = [] {
    auto* window = benchmark::RegisterBenchmark("VolumeList/Window", VolumeList_Window);
    auto* texts = benchmark::RegisterBenchmark("VolumeList/Texts", VolumeList_Texts);
    for (const int size : kSizes) {
        window->Arg(size);
        texts->Arg(size);
        compare({numbered("volume list ", size), numbered("VolumeList/Window/", size),
                 numbered("VolumeList/Texts/", size), 3.0});
    }
    window->Unit(benchmark::kMicrosecond);
    texts->Unit(benchmark::kMicrosecond);
    const struct {
        const char* name;
        void (*function)(benchmark::State&);
    } parts[] = {{"VolumeList/Part/Rebuild", VolumeList_Rebuild},
                 {"VolumeList/Part/RebuildAndLayout", VolumeList_RebuildAndLayout},
                 {"VolumeList/Part/Repaint", VolumeList_Repaint}};
    for (const auto& part : parts) {
        auto* benchmark = benchmark::RegisterBenchmark(part.name, part.function);
        for (const int size : kSizes) {
            benchmark->Arg(size);
        }
        benchmark->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
