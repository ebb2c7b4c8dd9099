#pragma once

#include "platform.h"

#include <QMap>
#include <QQueue>

namespace quillfen {

// Scripted answers, recorded launches and messages, drives, the working directory and settings
// held in memory; directories are read from the fixture trees a test makes.
class MemorySettingsStore final : public SettingsStore {
public:
    std::optional<QString> read(const QString& section, const QString& key) override;
    bool write(const QString& section, const QString& key, const QString& value) override;

    QMap<QString, QString> values;  // "section/key" -> value
    QStringList writes;             // "section/key=value", in order
    bool failWrites = false;
};

class TestPlatform final : public Platform {
public:
    struct Launch {
        QString program;
        QStringList arguments;
        QString title;
        LaunchFailure failedAtOnce;
    };
    struct BackgroundRun {
        QString tool;
        QStringList arguments;
        std::function<void(std::optional<QByteArray>)> done;  // the test answers through it
    };

    MessageAnswer showMessage(const Message& message) override;
    LaunchResult launch(const QString& program, const QStringList& arguments, const QString& title,
                        LaunchFailure failedAtOnce) override;
    // Recorded: a test answers through `done`, whichever run is the latest.
    void runToolInBackground(const QString& tool, const QStringList& arguments,
                             std::function<void(std::optional<QByteArray>)> done) override {
        backgroundRuns.append({tool, arguments, std::move(done)});
        events.append(QStringLiteral("run ") + tool);
    }
    // Ends at once.
    void endBackgroundTool(std::function<void()> ended) override {
        events.append(QStringLiteral("end background"));
        if (ended) {
            ended();
        }
    }
    QList<Drive> drives() override {
        ++drivesRead;
        return driveList;
    }
    void watchMounts(std::function<void()> changed) override { mountWatcher = std::move(changed); }
    // A file system mounted or unmounted: the drives are these now, and the watcher is told.
    void changeMounts(const QList<Drive>& drives);
    QString workingDirectory() override { return workingDir; }
    DirectoryRead readDirectory(const QString& path) override;
    QString probeFile(const QString& path) override;
    QString probeDirectory(const QString& path) override;
    QString programDirectory() override { return programDir; }
    void endProgram(int status) override;
    SettingsStore& settings() override { return *store; }

    QQueue<MessageAnswer> answers;  // consumed by each question; No when empty
    QList<Message> messages;
    QList<Launch> launches;
    QList<BackgroundRun> backgroundRuns;
    // Background runs, their ends and launches, in order: "run TOOL", "end background",
    // "launch PROGRAM".
    QStringList events;
    LaunchResult launchResult{true, {}};
    bool launchForReal = false;  // start the program with the real launcher as well
    QList<Drive> driveList;
    int drivesRead = 0;  // times the mount table was read
    std::function<void()> mountWatcher;
    QString workingDir = QStringLiteral("/");
    QStringList directoryReads;  // every path read, in order
    QString programDir;
    std::optional<int> endStatus;
    MemorySettingsStore memoryStore;
    SettingsStore* store = &memoryStore;
};

}  // namespace quillfen
