/*
 * Turns the limit text and the file-type choice into entry counts, step targets and a file
 * pattern.
 */
#include "choices.h"

#include "transfer.h"

#include <cmath>

namespace quillfen::transfer {

int volumeCount(QStringView limitText) {
    const double limit = leadingNumberValue(limitText);
    if (!(limit >= 1)) {
        return 0;
    }
    // For example, "12.7 MB" gives 12, and an infinite value gives kVolumeEntryBound.
    return limit >= kVolumeEntryBound ? kVolumeEntryBound : int(std::floor(limit));
}

int limitAfterStep(QStringView limitText, int by, int choices) {
    const double value = leadingNumberValue(limitText);
    if (by > 0) {
        // The smallest choice above the value.
        if (!(value < choices)) {
            return 0;
        }
        // For example, with value 2.5 and 10 choices, a step up gives floor(2.5) + 1 = 3 and a
        // step down gives ceil(2.5) − 1 = 2; a value of 12 stepping down gives 10.
        return value < 1 ? 1 : int(std::floor(value)) + 1;
    }
    // The largest choice below the value.
    if (!(value > 1)) {
        return 0;
    }
    return value > choices ? choices : int(std::ceil(value)) - 1;
}

QString filePattern(const QString& fileType) {
    if (fileType == u"*.tidisk" || fileType == u"*.dsk") {
        return fileType;
    }
    return QStringLiteral("*.*");
}

}  // namespace quillfen::transfer
