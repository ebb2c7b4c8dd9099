#pragma once

#include <QList>
#include <QString>

// When the copy buttons are available: one table for the rule and for the window's buttons.
struct CopyAvailability {
    const char* name;
    bool volumeSelected;
    QString typedName;
    bool available;
};

inline QList<CopyAvailability> copyAvailabilities() {
    return {
        {"volume and name", true, "GAMES", true}, {"volume only", true, "", false},
        {"name only", false, "GAMES", false},     {"neither", false, "", false},
        {"one character", true, "x", true},       {"a blank counts as a name", true, " ", true},
    };
}
