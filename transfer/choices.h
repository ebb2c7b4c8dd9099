#pragma once

#include <QString>

// What the choices of the two combos mean: the limit gives the number of volume entries, the
// file type gives the file list's pattern.
namespace quillfen::transfer {

// The most volume entries the list holds, whatever limit is stored.
inline constexpr int kVolumeEntryBound = 9999;

// Entries 1 to the leading-number value of the limit text, rounded down; none below 1, and at
// most kVolumeEntryBound.
int volumeCount(QStringView limitText);

// The limit a step goes to from a limit text that is none of the choices 1 to `choices`: the
// nearest choice beyond the text's leading-number value in the step's direction (by > 0 is
// towards larger limits), or 0 when there is none that way.
int limitAfterStep(QStringView limitText, int by, int choices);

// "*.tidisk" and "*.dsk" as they stand; any other text, "All files" among them, lists every file.
QString filePattern(const QString& fileType);

}  // namespace quillfen::transfer
