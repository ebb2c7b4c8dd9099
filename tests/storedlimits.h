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

// One step from a limit text that is no entry, and the limit it chooses (0: none, the text
// stays): the nearest entry of 1 to 300 in the step's direction, by the text's value. Up and
// the wheel turned away from the user go to smaller limits.
struct LimitStep {
    const char* name;
    QString text;
    int by;  // -1 Up, +1 Down
    int chosen;
};

inline QList<LimitStep> limitSteps() {
    return {
        {"1000 Up", "1000", -1, 300},
        {"1000 Down: no entry beyond", "1000", 1, 0},
        {"9999 Up", "9999", -1, 300},
        {"12.9 Down", "12.9", 1, 13},
        {"12.9 Up", "12.9", -1, 12},
        {"12.5 Up", "12.5", -1, 12},
        {"abc Down", "abc", 1, 1},
        {"abc Up: no entry below", "abc", -1, 0},
        {"0.5 Down", "0.5", 1, 1},
        {"-5 Down", "-5", 1, 1},
        {"leading blank, Down", " 30", 1, 31},
        {"leading blank, Up", " 30", -1, 29},
        {"trailing text, Up", "300 volumes", -1, 299},
        {"300.5 Up", "300.5", -1, 300},
        {"300.5 Down", "300.5", 1, 0},
        {"1.0 Up: no entry below", "1.0", -1, 0},
        {"1.0 Down", "1.0", 1, 2},
        {"overflowing Up", "1e400", -1, 300},
        {"negative overflow Down", "-1e400", 1, 1},
    };
}
