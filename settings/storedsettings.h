#pragma once

#include "platform/platform.h"

#include <QString>

namespace quillfen::settings {

// One stored entry: its section and key are the same text in the store.
struct Entry {
    QStringView name;
    std::optional<QStringView> fallback;  // returned when the entry is absent
};

inline constexpr Entry kVolumeLimit{u"CF Volume Limit", u"30"};
inline constexpr Entry kDrive{u"Drive List Box", std::nullopt};
inline constexpr Entry kDirectory{u"Directory List Box", std::nullopt};
inline constexpr Entry kFileType{u"File Type List Box", u"*.tidisk"};

// The stored form of the limit: the leading-number value, a whole number without a point.
QString limitText(double value);

// Reads and writes the four entries in their stored forms.
class StoredSettings {
public:
    explicit StoredSettings(SettingsStore& store) : store_(store) {}

    QString volumeLimit() const { return read(kVolumeLimit); }
    QString drive() const { return read(kDrive); }
    QString directory() const { return read(kDirectory); }
    QString fileType() const { return read(kFileType); }

    // Each write says whether the value was saved.
    bool writeVolumeLimit(QStringView comboText);
    bool writeDrive(const QString& drive) { return write(kDrive, drive); }
    bool writeDirectory(const QString& directory) { return write(kDirectory, directory); }
    bool writeFileType(const QString& fileType) { return write(kFileType, fileType); }

private:
    QString read(const Entry& entry) const;
    bool write(const Entry& entry, const QString& value);

    SettingsStore& store_;
};

}  // namespace quillfen::settings
