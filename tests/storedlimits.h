#pragma once

#include "app/form1.h"

#include <QList>
#include <QString>

// Stored limit texts and the number of volume entries each gives, for the window's and the
// start-up's tables alike.
struct StoredLimit {
    const char* name;
    QString text;
    int entries;
};

inline QList<StoredLimit> storedLimits() {
    constexpr int bound = quillfen::Form1::kVolumeEntryBound;
    return {
        {"30", "30", 30},
        {"300", "300", 300},
        {"1000", "1000", 1000},
        {"12.9", "12.9", 12},
        {"12.5", "12.5", 12},
        {"leading blank", " 30", 30},
        {"empty", "", 0},
        {"0", "0", 0},
        {"-5", "-5", 0},
        {"abc", "abc", 0},
        {"0.5", "0.5", 0},
        {"just below the bound", "9998", 9998},
        {"the bound", "9999", bound},
        {"above the bound", "10000", bound},
        {"overflowing", "1e400", bound},
        {"ten thousand digits", QString(10000, u'7'), bound},
    };
}
