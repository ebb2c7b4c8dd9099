#include "qtplatform.h"

#include "filesystem.h"
#include "launcher.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QStorageInfo>

#include <cstdio>
#include <memory>

namespace quillfen {

namespace {

// A settings object per use: its status then tells of this use alone.
std::unique_ptr<QSettings> openSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Quillfen"), QStringLiteral("Quillfen"));
}

}  // namespace

std::optional<QString> QSettingsStore::read(const QString& section, const QString& key) {
    const QVariant value = openSettings()->value(section + u'/' + key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    // An unquoted value with commas, written by hand, reads as a list.
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList().join(u',');
    }
    return value.toString();
}

bool QSettingsStore::write(const QString& section, const QString& key, const QString& value) {
    const std::unique_ptr<QSettings> settings = openSettings();
    const QString name = section + u'/' + key;
    // Every start writes back values it has just read; the file already holding them, a
    // rewrite and its flush to disk would change nothing but the start-up time.
    const QVariant stored = settings->value(name);
    if (settings->status() == QSettings::NoError && stored.typeId() == QMetaType::QString &&
        stored.toString() == value) {
        return true;
    }
    settings->setValue(name, value);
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
    return QDir::currentPath();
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
    return QCoreApplication::applicationDirPath();
}

void QtPlatform::endProgram(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

SettingsStore& QtPlatform::settings() {
    return settings_;
}

}  // namespace quillfen
