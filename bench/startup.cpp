// Start-up: the window built, loaded and shown, against a bare window with the same controls
// showing the same entries.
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

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Where the start-up time goes, shown beside the figure: building, loading, showing.
struct Phases {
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
        if (count > 0) {
            state.counters["build_ms"] = build / count * 1e3;
            state.counters["load_ms"] = load / count * 1e3;
            state.counters["show_ms"] = show / count * 1e3;
        }
    }
};

// The window's own unit: fifteen twips to the pixel.
QRect twips(int left, int top, int width, int height) {
    return {left / 15, top / 15, width / 15, height / 15};
}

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
        if (!loaded || !platform.messages.isEmpty()) {
            state.SkipWithError("the window did not start cleanly");
            break;
        }
        form.reset();
        QCoreApplication::processEvents();
    }
    phases.report(state);
}

// What the loaded window shows, read once outside the timing, so that the bare window can show
// the same entries with nothing of the program behind them.
struct Shown {
    qreal pointSize = 0;
    int volumes = 0;
    QString limitText;
    QStringList drives;
    int drive = -1;
    QList<QPair<int, QString>> directories;  // depth and text, in the order shown
    QStringList files;
    QString fileType;
};

Shown whatTheWindowShows() {
    QuietPlace place;
    TestPlatform platform;
    place.prepare(platform);
    Form1 form(platform);
    form.Form_Load();
    Shown shown;
    shown.pointSize = form.font().pointSizeF();
    shown.volumes = requireChild<QListView>(form, "lstCFVolume")->model()->rowCount();
    shown.limitText = requireChild<QComboBox>(form, "cmbCFVolumeLimit")->currentText();
    auto* drives = requireChild<QComboBox>(form, "lstDriveList");
    for (int i = 0; i < drives->count(); ++i) {
        shown.drives.append(drives->itemText(i));
    }
    shown.drive = drives->currentIndex();
    const QAbstractItemModel* tree = requireChild<QTreeView>(form, "lstDirectoryList")->model();
    const std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent,
                                                                  int depth) {
        for (int row = 0; row < tree->rowCount(parent); ++row) {
            const QModelIndex index = tree->index(row, 0, parent);
            shown.directories.append({depth, index.data().toString()});
            walk(index, depth + 1);
        }
    };
    walk({}, 0);
    const QAbstractItemModel* files = requireChild<QListView>(form, "lstFileList")->model();
    for (int row = 0; row < files->rowCount(); ++row) {
        shown.files.append(files->index(row, 0).data().toString());
    }
    shown.fileType = requireChild<QComboBox>(form, "lstFileType")->currentText();
    return shown;
}

// The same kinds and number of controls at the same places, holding the same entries, built
// straight from what the window showed: no settings, probes, directory reads or handlers.
std::unique_ptr<QWidget> bareWindow(const Shown& shown) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Quillfen"));
    window->setFixedSize(608, 416);
    QFont font = window->font();
    font.setPointSizeF(shown.pointSize);
    window->setFont(font);
    QWidget* parent = window.get();
    (new QFrame(parent))->setGeometry(twips(3120, 360, 5895, 5175));

    auto* volumes = new QListView(parent);
    QStringList volumeTexts;
    for (int number = 1; number <= shown.volumes; ++number) {
        volumeTexts.append(QString::number(number));
    }
    volumes->setModel(new QStringListModel(volumeTexts, volumes));
    volumes->setUniformItemSizes(true);
    volumes->setGeometry(twips(120, 360, 615, 4350));

    auto* drives = new QComboBox(parent);
    drives->addItems(shown.drives);
    drives->setCurrentIndex(shown.drive);
    drives->setGeometry(twips(3240, 3840, 2655, 315));

    auto* directories = new QTreeView(parent);
    auto* tree = new QStandardItemModel(directories);
    const QIcon icon = directories->style()->standardIcon(QStyle::SP_DirOpenIcon);
    QList<QStandardItem*> parents = {tree->invisibleRootItem()};
    for (const auto& [depth, text] : shown.directories) {
        auto* item = new QStandardItem(icon, text);
        parents.resize(depth + 1);
        parents.last()->appendRow(item);
        parents.append(item);
    }
    directories->setModel(tree);
    directories->setHeaderHidden(true);
    directories->expandAll();
    directories->setGeometry(twips(3240, 720, 2655, 3015));

    auto* files = new QListView(parent);
    files->setModel(new QStringListModel(shown.files, files));
    files->setUniformItemSizes(true);
    files->setGeometry(twips(6120, 720, 2775, 3405));

    (new QLineEdit(parent))->setGeometry(twips(6120, 4410, 2775, 285));
    auto* fileType = new QComboBox(parent);
    fileType->setEditable(true);
    fileType->addItems(
        {QStringLiteral("*.tidisk"), QStringLiteral("*.dsk"), QStringLiteral("All files")});
    fileType->setEditText(shown.fileType);
    fileType->setGeometry(twips(6120, 5040, 2775, 315));
    (new QPushButton(QStringLiteral("  --> --> --> --> -->    Copy CF Volume to Disk"), parent))
        ->setGeometry(twips(1200, 1440, 1455, 735));
    (new QPushButton(QStringLiteral(" <-- <-- <-- <-- <--    Copy Disk to CF Volume"), parent))
        ->setGeometry(twips(1200, 2640, 1455, 735));
    auto* limit = new QComboBox(parent);
    limit->setEditable(true);
    QStringList choices;
    for (int number = 1; number <= Form1::kLimitChoices; ++number) {
        choices.append(QString::number(number));
    }
    limit->setModel(new QStringListModel(choices, limit));
    limit->setEditText(shown.limitText);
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
    const Shown shown = whatTheWindowShows();
    Phases phases;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::unique_ptr<QWidget> window = bareWindow(shown);
        const auto built = Clock::now();
        showAndSettle(*window);
        const auto shownAt = Clock::now();
        state.SetIterationTime(seconds(shownAt - start));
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
    compare({"start-up", "Startup/Window/manual_time", "Startup/BareWindow/manual_time", 1.3});
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
