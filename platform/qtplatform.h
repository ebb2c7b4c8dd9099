/*
 * Declares the desktop Platform and its settings store. QSettingsStore reads and writes values by
 * section and key and keeps a text, problem_, that whyUnsaved hands back. QtPlatform answers every
 * Platform call: messages, launches, background tool runs, drives and a watch on mounts, directory
 * reads and probes, the program directory, ending the program and the settings store. It holds a
 * fixed program directory, its own settings store, the mount callback with its table and notifier,
 * and one background tool.
 */
#pragma once

#include "backgroundtool.h"
#include "launcher.h"
#include "platform.h"

#include <QSocketNotifier>

#include <memory>

namespace quillfen {

class QSettingsStore final : public SettingsStore {
public:
    // Organization and application are both "Quillfen": ~/.config/Quillfen/Quillfen.conf.
    std::optional<QString> read(const QString& section, const QString& key) override;
    bool write(const QString& section, const QString& key, const QString& value) override;
    // Returns problem_ as it stands, by value, so the caller's text does not change with later
    // writes.
    QString whyUnsaved() const override { return problem_; }

private:
    QString problem_;
};

class QtPlatform final : public Platform {
public:
    QtPlatform();
    // For tests: a program directory other than the executable's.
    explicit QtPlatform(const QString& programDirectory);
    // Copying is deleted, so exactly one object owns the mount notifier and the background run.
    QtPlatform(const QtPlatform&) = delete;
    QtPlatform& operator=(const QtPlatform&) = delete;
    ~QtPlatform() override;

    MessageAnswer showMessage(const Message& message) override;
    LaunchResult launch(const QString& program, const QStringList& arguments, const QString& title,
                        LaunchFailure failedAtOnce) override;
    void runToolInBackground(const QString& tool, const QStringList& arguments,
                             std::function<void(std::optional<QByteArray>)> done) override;
    void endBackgroundTool(std::function<void()> ended) override;
    // The process of the background run, -1 when none is alive.
    pid_t backgroundProcess() const { return background_.runningProcess(); }
    QList<Drive> drives() override;
    void watchMounts(std::function<void()> changed) override;
    QString workingDirectory() override;
    DirectoryRead readDirectory(const QString& path) override;
    QString probeFile(const QString& path) override;
    QString probeDirectory(const QString& path) override;
    QString programDirectory() override;
    // Declared [[noreturn]]: code after a call to it is never reached.
    [[noreturn]] void endProgram(int status) override;
    SettingsStore& settings() override;

private:
    FixedDirectory programDirectory_;
    QSettingsStore settings_;
    std::function<void()> mountsChanged_;
    // Starts at -1, the usual value for no descriptor.
    int mountTable_ = -1;
    // Members are destroyed in reverse order of declaration, so background_ ends before this
    // notifier and the settings store.
    std::unique_ptr<QSocketNotifier> mountWatch_;
    // Ended with the program.
    BackgroundTool background_;
};

}  // namespace quillfen
