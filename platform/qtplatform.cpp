#include "qtplatform.h"

#include "filenames.h"
#include "filesystem.h"
#include "launcher.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QStorageInfo>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace quillfen {

namespace {

// A settings object per use: its status then tells of this use alone.
std::unique_ptr<QSettings> openSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Quillfen"), QStringLiteral("Quillfen"));
}

}  // namespace

// The settings file is UTF-8 text and cannot hold a byte of a file name that is not UTF-8
// (QSettings would write U+FFFD instead). Values are therefore stored as the window shows them,
// with such a byte as \xff and a backslash as \\, and read back to the very bytes.
std::optional<QString> QSettingsStore::read(const QString& section, const QString& key) {
    const QVariant value = openSettings()->value(section + u'/' + key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    // An unquoted value with commas, written by hand, reads as a list.
    if (value.typeId() == QMetaType::QStringList) {
        return filenames::fromShown(value.toStringList().join(u','));
    }
    return filenames::fromShown(value.toString());
}

bool QSettingsStore::write(const QString& section, const QString& key, const QString& value) {
    const std::unique_ptr<QSettings> settings = openSettings();
    const QString name = section + u'/' + key;
    const QString storable = filenames::shown(value);
    // Every start writes back values it has just read; the file already holding them, a
    // rewrite and its flush to disk would change nothing but the start-up time.
    const QVariant stored = settings->value(name);
    if (settings->status() == QSettings::NoError && stored.typeId() == QMetaType::QString &&
        stored.toString() == storable) {
        return true;
    }
    settings->setValue(name, storable);
    settings->sync();
    // A file that did not parse is replaced whole by the write, so only access counts.
    return settings->status() != QSettings::AccessError;
}

MessageAnswer QtPlatform::showMessage(const Message& message) {
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(message.title);
    // Prompts separate their lines with CR alone, which a label would not break on.
    box.setText(QString(message.text).replace(u'\r', u'\n'));
    box.setTextFormat(Qt::PlainText);
    switch (message.icon) {
        case MessageIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case MessageIcon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case MessageIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case MessageIcon::Critical:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    if (message.buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    const int answer = box.exec();
    if (message.buttons == MessageButtons::Ok) {
        return MessageAnswer::Ok;
    }
    return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

LaunchResult QtPlatform::launch(const QString& program, const QStringList& arguments) {
    return launchInTerminal(program, arguments);
}

QList<Drive> QtPlatform::drives() {
    QList<filesystem::MountFacts> mounts;
    for (const QStorageInfo& storage : QStorageInfo::mountedVolumes()) {
        if (storage.isValid() && storage.isReady()) {
            mounts.append({storage.rootPath(), QString::fromLocal8Bit(storage.device()),
                           QString::fromLatin1(storage.fileSystemType()), storage.isReadOnly(),
                           storage.bytesTotal(), storage.name()});
        }
    }
    return filesystem::drivesFrom(mounts);
}

QString QtPlatform::workingDirectory() {
    // QDir would lose the bytes of a name that is not UTF-8.
    char* working = ::getcwd(nullptr, 0);
    if (working == nullptr) {
        return QDir::currentPath();
    }
    QString path = filenames::decode(working);
    std::free(working);
    return path;
}

DirectoryRead QtPlatform::readDirectory(const QString& path) {
    return filesystem::readDirectory(path);
}

QString QtPlatform::probeFile(const QString& path) {
    return filesystem::probeFile(path);
}

QString QtPlatform::probeDirectory(const QString& path) {
    return filesystem::probeDirectory(path);
}

QString QtPlatform::probeVolumeLabel(const QString& path) {
    return filesystem::volumeLabel(drives(), path);
}

QString QtPlatform::programDirectory() {
    // As the working directory: the exact bytes, which QCoreApplication would not keep.
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0 || length == ssize_t(sizeof executable)) {
        return QCoreApplication::applicationDirPath();
    }
    const QString path = filenames::decode(QByteArrayView(executable, length));
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.first(slash);
}

void QtPlatform::endProgram(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

SettingsStore& QtPlatform::settings() {
    return settings_;
}

}  // namespace quillfen
