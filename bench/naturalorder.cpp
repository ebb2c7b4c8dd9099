// Natural order of 100,000 file names: the file list's own comparison (digit runs by value,
// case folded) against QCollator in numeric mode with a sort key made once per name.
#include "comparison.h"
#include "transfer/listing.h"

#include <benchmark/benchmark.h>

#include <QCollator>
#include <QRandomGenerator>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillfen::bench {
namespace {

constexpr int kNames = 100000;

QStringList shuffledNames() {
    QStringList names;
    names.reserve(kNames);
    QRandomGenerator random(7);
    for (int number = 0; number < kNames; ++number) {
        // Mixed case, numbers of mixed width and a few accents, as real names have.
        const char* stem = number % 3 == 0 ? "Game " : number % 3 == 1 ? "disk_" : "Éditeur-";
        names.append(QString::fromUtf8(stem) + QString::number(random.bounded(5000)) +
                     QStringView(number % 2 == 0 ? u".DSK" : u".tidisk").toString());
    }
    return names;
}

void NaturalOrder_Collator(benchmark::State& state) {
    const QStringList names = shuffledNames();
    QCollator collator(QLocale(QLocale::English));
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    for (auto _ : state) {
        std::vector<std::pair<QCollatorSortKey, qsizetype>> keys;
        keys.reserve(names.size());
        for (qsizetype i = 0; i < names.size(); ++i) {
            keys.emplace_back(collator.sortKey(names.at(i)), i);
        }
        std::sort(keys.begin(), keys.end(),
                  [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
        QStringList sorted;
        sorted.reserve(names.size());
        for (const auto& key : keys) {
            sorted.append(names.at(key.second));
        }
        benchmark::DoNotOptimize(sorted.data());
    }
}

void NaturalOrder_HandWritten(benchmark::State& state) {
    const QStringList names = shuffledNames();
    for (auto _ : state) {
        QStringList sorted = names;
        listing::naturalSort(sorted);
        benchmark::DoNotOptimize(sorted.data());
    }
}

const bool registered = [] {
    benchmark::RegisterBenchmark("NaturalOrder/Collator", NaturalOrder_Collator)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("NaturalOrder/HandWritten", NaturalOrder_HandWritten)
        ->Unit(benchmark::kMillisecond);
    compare({"natural order 100000", "NaturalOrder/HandWritten", "NaturalOrder/Collator", 0.0});
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
