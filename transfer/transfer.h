#pragma once

#include <QString>
#include <QStringList>

namespace quillfen::transfer {

enum class Direction { VolumeToDisk, DiskToVolume };

inline constexpr char16_t kPathSeparator = u'/';
inline constexpr auto kPullToolName = u"volpull.exe";
inline constexpr auto kPushToolName = u"volpush.exe";

// Numeric value read from the start of a text: leading blanks skipped, reading stops at the
// first character that cannot continue a number, no number gives 0.
double leadingNumberValue(QStringView text);

// Both copy buttons share this one state.
bool copyAvailable(bool volumeSelected, QStringView typedName);

QString completedName(const QString& typedName, QStringView pattern);

QString toolName(Direction direction);

// Directory and name joined with one separator, without looking at what the directory ends in.
QString joinPath(const QString& directory, const QString& name);

QString prompt(Direction direction, const QString& volume, const QString& completedName);

// The title of the tool's terminal window: the tool, the volume and the file name as shown.
QString terminalTitle(Direction direction, const QString& volume, const QString& shownName);

// What is launched: the tool's path, then its two arguments in the tool's order.
QStringList argumentList(Direction direction, const QString& programDirectory,
                         const QString& volume, const QString& directory,
                         const QString& completedName);

}  // namespace quillfen::transfer
