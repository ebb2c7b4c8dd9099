// Natural order of 100,000 file names: the file list's QCollator sort keys against the
// hand-written comparison (digit runs by value, case folded by code unit) it replaced.
#include "app/listing.h"
#include "comparison.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <algorithm>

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

bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

qsizetype digitRunEnd(QStringView text, qsizetype from) {
    while (from < text.size() && isDigit(text[from])) {
        ++from;
    }
    return from;
}

qsizetype skipZeros(QStringView text, qsizetype from, qsizetype end) {
    while (from < end && text[from] == u'0') {
        ++from;
    }
    return from;
}

int handWrittenCompare(QStringView a, QStringView b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const qsizetype endA = digitRunEnd(a, i);
            const qsizetype endB = digitRunEnd(b, j);
            const qsizetype startA = skipZeros(a, i, endA);
            const qsizetype startB = skipZeros(b, j, endB);
            if (endA - startA != endB - startB) {
                return endA - startA < endB - startB ? -1 : 1;
            }
            for (qsizetype k = 0; k < endA - startA; ++k) {
                if (a[startA + k] != b[startB + k]) {
                    return a[startA + k] < b[startB + k] ? -1 : 1;
                }
            }
            i = endA;
            j = endB;
            continue;
        }
        const char16_t foldedA = a[i].toCaseFolded().unicode();
        const char16_t foldedB = b[j].toCaseFolded().unicode();
        if (foldedA != foldedB) {
            return foldedA < foldedB ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? 1 : -1;
    }
    return a.compare(b);
}

void NaturalOrder_Collator(benchmark::State& state) {
    const QStringList names = shuffledNames();
    for (auto _ : state) {
        QStringList sorted = names;
        listing::naturalSort(sorted);
        benchmark::DoNotOptimize(sorted.data());
    }
}

void NaturalOrder_HandWritten(benchmark::State& state) {
    const QStringList names = shuffledNames();
    for (auto _ : state) {
        QStringList sorted = names;
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString& a, const QString& b) { return handWrittenCompare(a, b) < 0; });
        benchmark::DoNotOptimize(sorted.data());
    }
}

const bool registered = [] {
    benchmark::RegisterBenchmark("NaturalOrder/Collator", NaturalOrder_Collator)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("NaturalOrder/HandWritten", NaturalOrder_HandWritten)
        ->Unit(benchmark::kMillisecond);
    compare({"natural order 100000", "NaturalOrder/Collator", "NaturalOrder/HandWritten", 0.0});
    return true;
}();

}  // namespace
}  // namespace quillfen::bench
