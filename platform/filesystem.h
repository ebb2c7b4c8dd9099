#pragma once

#include "platform.h"

#include <QString>

// The file-system probes and the directory reader shared by the real platform and the test
// double.
namespace quillfen::filesystem {

QString probeFile(const QString& path);
// One pass with readdir(); only links and file systems without entry types cost a stat.
DirectoryRead readDirectory(const QString& path);
QString probeDirectory(const QString& path);

}  // namespace quillfen::filesystem
