#include "qtplatform.h"

#include "filesystem.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QStorageInfo>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    settings->setValue(section + u'/' + key, value);
    settings->sync();
    // A file that did not parse is replaced whole by the write, so only access counts.
    return settings->status() != QSettings::AccessError;
}

TerminalCommand terminalCommand(const QString& terminal, const QString& program,
                                const QStringList& arguments) {
    // The tool and its arguments are positional parameters of a fixed script.
    static const QString keepOpen = QStringLiteral(
        "\"$@\"\n"
        "status=$?\n"
        "printf '\\n%s' 'Press Enter to close this window.'\n"
        "read -r reply\n"
        "exit \"$status\"\n");
    QStringList terminalArguments = {QStringLiteral("-e"),
                                     QStringLiteral("/bin/sh"),
                                     QStringLiteral("-c"),
                                     keepOpen,
                                     QStringLiteral("quillfen-tool"),
                                     program};
    terminalArguments += arguments;
    return {terminal, terminalArguments};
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
    // The terminal would start even for a missing tool, so check it first to report why.
    const QByteArray encoded = QFile::encodeName(program);
    if (::access(encoded.constData(), X_OK) != 0) {
        return {false, QString::fromLocal8Bit(std::strerror(errno))};
    }
    if (filesystem::probeFile(program).isEmpty()) {
        return {false, QApplication::translate("QtPlatform", "Not a regular file")};
    }
    QString terminal = QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator"));
    if (terminal.isEmpty()) {
        terminal = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    }
    QProcess process;
    if (terminal.isEmpty()) {
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    } else {
        const TerminalCommand command = terminalCommand(terminal, program, arguments);
        process.setProgram(command.program);
        process.setArguments(command.arguments);
    }
    if (!process.startDetached()) {
        return {false, process.errorString()};
    }
    return {true, {}};
}

QList<Drive> QtPlatform::drives() {
    QList<Drive> drives;
    for (const QStorageInfo& storage : QStorageInfo::mountedVolumes()) {
        if (!storage.isValid() || !storage.isReady()) {
            continue;
        }
        const filesystem::MountFacts facts{storage.rootPath(),
                                           QString::fromLocal8Bit(storage.device()),
                                           QString::fromLatin1(storage.fileSystemType()),
                                           storage.isReadOnly(), storage.bytesTotal()};
        if (!filesystem::isDriveMount(facts)) {
            continue;
        }
        const bool seen = std::any_of(drives.cbegin(), drives.cend(),
                                      [&](const Drive& drive) { return drive.root == facts.root; });
        if (!seen) {
            drives.append({facts.root, storage.name()});
        }
    }
    std::sort(drives.begin(), drives.end(),
              [](const Drive& a, const Drive& b) { return a.root < b.root; });
    return drives;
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
