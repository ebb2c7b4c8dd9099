#pragma once

#include "transfer/choices.h"

#include <QList>
#include <QString>

// Limit texts, as chosen or stored by hand, and the number of volume entries each gives: one
// table for the rule, the window, and the start-up that restores a stored limit.
struct StoredLimit {
    const char* name;
    QString text;
    int entries;
};

inline QList<StoredLimit> storedLimits() {
    constexpr int bound = quillfen::transfer::kVolumeEntryBound;
    return {
        {"default", "30", 30},
        {"leading blank", " 30", 30},
        {"highest choice", "300", 300},
        {"stored by hand", "1000", 1000},
        {"one", "1", 1},
        {"fraction rounds down", "12.9", 12},
        {"half", "12.5", 12},
        {"just below one", "0.99", 0},
        {"zero", "0", 0},
        {"negative", "-5", 0},
        {"no number", "abc", 0},
        {"empty", "", 0},
        {"just below the bound", "9998.7", 9998},
        {"the bound", "9999", bound},
        {"above the bound", "10000", bound},
        {"overflowing", "1e400", bound},
        {"negative overflow", "-1e400", 0},
        {"ten thousand digits", QString(10000, u'7'), bound},
    };
}
