#include "choices.h"

#include "transfer.h"

#include <cmath>

namespace quillfen::transfer {

int volumeCount(QStringView limitText) {
    const double limit = leadingNumberValue(limitText);
    if (!(limit >= 1)) {
        return 0;
    }
    return limit >= kVolumeEntryBound ? kVolumeEntryBound : int(std::floor(limit));
}

QString filePattern(const QString& fileType) {
    if (fileType == u"*.tidisk" || fileType == u"*.dsk") {
        return fileType;
    }
    return QStringLiteral("*.*");
}

}  // namespace quillfen::transfer
