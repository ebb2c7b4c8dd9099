/*
 * Turns settings entries into the store's section and key, and writes the volume limit as a number
 * text.
 */
#include "storedsettings.h"

#include "transfer/transfer.h"

#include <cmath>

namespace quillfen::settings {

QString limitText(double value) {
    constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
    // Whole values below 2^53 print with no point (30.0 gives "30"). Anything else uses 17
    // significant digits (1e20 gives "1e+20").
    if (std::isfinite(value) && value == std::trunc(value) &&
        std::abs(value) < kExactIntegerLimit) {
        return QString::number(static_cast<qint64>(value));
    }
    return QString::number(value, 'g', 17);
}

bool StoredSettings::writeVolumeLimit(QStringView comboText) {
    return write(kVolumeLimit, limitText(transfer::leadingNumberValue(comboText)));
}

QString StoredSettings::read(const Entry& entry) const {
    const QString name = entry.name.toString();
    // Section and key are both the entry's name.
    if (const std::optional<QString> value = store_.read(name, name)) {
        return *value;
    }
    // A stored empty value is returned as it is; the fallback is used only when the entry is
    // absent.
    return entry.fallback ? entry.fallback->toString() : QString();
}

bool StoredSettings::write(const Entry& entry, const QString& value) {
    const QString name = entry.name.toString();
    return store_.write(name, name, value);
}

}  // namespace quillfen::settings
