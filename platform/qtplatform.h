#pragma once

#include "launcher.h"
#include "platform.h"

#include <QProcess>
#include <QSocketNotifier>

#include <memory>

namespace quillfen {

class QSettingsStore final : public SettingsStore {
public:
    // Organization and application are both "Quillfen": ~/.config/Quillfen/Quillfen.conf.
    std::optional<QString> read(const QString& section, const QString& key) override;
    bool write(const QString& section, const QString& key, const QString& value) override;
};

class QtPlatform final : public Platform {
public:
    QtPlatform() = default;
    QtPlatform(const QtPlatform&) = delete;
    QtPlatform& operator=(const QtPlatform&) = delete;
    ~QtPlatform() override;

    MessageAnswer showMessage(const Message& message) override;
    LaunchResult launch(const QString& program, const QStringList& arguments,
                        const QString& title) override;
    void runInBackground(const QString& program, const QStringList& arguments,
                         std::function<void(std::optional<QByteArray>)> done) override;
    QList<Drive> drives() override;
    void watchMounts(std::function<void()> changed) override;
    QString workingDirectory() override;
    DirectoryRead readDirectory(const QString& path) override;
    QString probeFile(const QString& path) override;
    QString probeDirectory(const QString& path) override;
    bool isDriveRoot(const QString& path) override;
    QString programDirectory() override;
    [[noreturn]] void endProgram(int status) override;
    SettingsStore& settings() override;

private:
    QSettingsStore settings_;
    std::function<void()> mountsChanged_;
    int mountTable_ = -1;
    std::unique_ptr<QSocketNotifier> mountWatch_;
    // Still running; ended with the program.
    QList<QProcess*> background_;
};

}  // namespace quillfen
