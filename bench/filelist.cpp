// Filling the file list: FileList::setPath against a plain read and the same natural sort.
#include "app/browsing.h"
#include "comparison.h"
#include "platform/qtplatform.h"
#include "scratch.h"
#include "transfer/listing.h"
#include "windowsupport.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

namespace quillfen::bench {
namespace {

// Each size is registered for both benchmarks; only 100000 gets a target.
constexpr int kSizes[] = {1000, 10000, 100000};

// A directory of count files, half of them disk files, made once per size and kept for the
// run, so both sides read the same entries in the same order.
const ScratchDirectory& filledDirectory(int count) {
    // Each directory is kept in memory until exit and is filled before any timing loop, so
    // creating its files is timed by neither benchmark.
    static std::map<int, std::unique_ptr<ScratchDirectory>> made;
    std::unique_ptr<ScratchDirectory>& directory = made[count];
    if (!directory) {
        directory = std::make_unique<ScratchDirectory>(numbered("files", count));
        // Even numbers make "Game N.DSK" and odd numbers "notesN.txt": 6 gives "Game 3.DSK" and 7
        // gives "notes3.txt". So count/2 names match *.dsk.
        for (int number = 0; number < count; ++number) {
            // Mixed case and numbers of mixed width, as real names have.
            const std::string name = number % 2 == 0 ? numbered("Game ", number / 2, ".DSK")
                                                     : numbered("notes", number / 2, ".txt");
            const std::string path = directory->path() + "/" + name;
            // O_EXCL fails on an existing name, and any failure aborts, because both sides must
            // read the same entries.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(path.c_str());
                std::abort();
            }
            ::close(fd);
        }
    }
    return *directory;
}

void FileList_Window(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const QString path = QString::fromStdString(filledDirectory(count).path());
    // The list at its size in the window, in a window of its own.
    QWidget window;
    // A fixed window and list geometry give the same visible rows on every run.
    window.setFixedSize(608, 416);
    QtPlatform platform;
    auto* list = new FileList(platform, &window);
    list->setGeometry(408, 48, 185, 227);
    // The lower-case pattern has to match the upper-case .DSK names.
    list->setPattern(QStringLiteral("*.dsk"));
    showAndSettle(window);
    for (auto _ : state) {
        // Laying out the items and processing events inside the loop keeps work that is still
        // pending after setPath within the timed iteration.
        list->setPath(path);
        list->doItemsLayout();
        QCoreApplication::processEvents();
    }
    // Half of the files are disk files, so the list should hold count/2 rows.
    if (list->model()->rowCount() != count / 2) {
        state.SkipWithError("the list does not hold the expected number of files");
    }
}

void FileList_ReadAndSort(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string path = filledDirectory(count).path();
    qsizetype found = 0;
    for (auto _ : state) {
        QStringList names;
        DIR* directory = ::opendir(path.c_str());
        if (directory == nullptr) {
            state.SkipWithError("cannot read the directory");
            break;
        }
        while (const dirent* entry = ::readdir(directory)) {
            // Hidden names and anything but regular files are skipped, and the suffix is compared
            // without regard to case, so this read keeps the same names as the *.dsk pattern.
            if (entry->d_name[0] == '.' || entry->d_type != DT_REG) {
                continue;
            }
            const std::size_t length = std::strlen(entry->d_name);
            if (length >= 4 && ::strcasecmp(entry->d_name + length - 4, ".dsk") == 0) {
                // QFile::decodeName turns the 8-bit name into a QString the way Qt decodes file
                // names.
                names.append(QFile::decodeName(entry->d_name));
            }
        }
        ::closedir(directory);
        listing::naturalSort(names);
        found = names.size();
        // DoNotOptimize keeps the compiler from dropping the read and sort as unused.
        benchmark::DoNotOptimize(names.data());
    }
    // found holds the count from the last iteration.
    if (found != count / 2) {
        state.SkipWithError("the read did not find the expected number of files");
    }
}

// The lambda runs during static initialisation, so the benchmarks and comparisons exist before
// main calls runBenchmarks; the bool exists only to make it run.
const bool registered = [] {
    auto* window = benchmark::RegisterBenchmark("FileList/Window", FileList_Window);
    auto* plain = benchmark::RegisterBenchmark("FileList/ReadAndSort", FileList_ReadAndSort);
    for (const int size : kSizes) {
        window->Arg(size);
        plain->Arg(size);
        // The names match those that the benchmark library gives each Arg, such as
        // "FileList/Window/1000". A target of 2.0 lets the window take at most twice as long as
        // the plain read.
        compare({numbered("file list ", size), numbered("FileList/Window/", size),
                 numbered("FileList/ReadAndSort/", size), size == 100000 ? 2.0 : 0.0});
    }
    window->Unit(benchmark::kMillisecond);
    plain->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
