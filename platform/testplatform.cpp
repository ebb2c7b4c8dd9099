/*
 * A platform for tests that records what the program asks for and answers from scripted fields.
 * Settings live in a map keyed "section/key". Directory reads and probes go to the real file
 * system helpers.
 */
#include "testplatform.h"

#include "drives.h"
#include "filesystem.h"
#include "launcher.h"

namespace quillfen {

std::optional<QString> MemorySettingsStore::read(const QString& section, const QString& key) {
    // Section and key are joined by '/', so ("a", "b/c") and ("a/b", "c") both land on "a/b/c".
    const auto found = values.constFind(section + u'/' + key);
    if (found == values.cend()) {
        return std::nullopt;
    }
    return *found;
}

bool MemorySettingsStore::write(const QString& section, const QString& key, const QString& value) {
    // The attempt is recorded before failWrites is checked, so a refused write still shows in
    // writes while values keeps its old entry.
    writes.append(section + u'/' + key + u'=' + value);
    if (failWrites) {
        return false;
    }
    values.insert(section + u'/' + key, value);
    return true;
}

MessageAnswer TestPlatform::showMessage(const Message& message) {
    messages.append(message);
    if (message.buttons == MessageButtons::Ok) {
        return MessageAnswer::Ok;
    }
    // Ok-only messages take no queued answer. Every other message takes the next answer, or No
    // when the queue is empty.
    return answers.isEmpty() ? MessageAnswer::No : answers.dequeue();
}

LaunchResult TestPlatform::launch(const QString& program, const QStringList& arguments,
                                  const QString& title, LaunchFailure failedAtOnce) {
    launches.append({program, arguments, title, failedAtOnce});
    events.append(QStringLiteral("launch ") + program);
    // The launch is recorded even when launchForReal is set; launchResult is then not used.
    return launchForReal ? launchInTerminal(program, arguments, title, failedAtOnce) : launchResult;
}

void TestPlatform::changeMounts(const QList<Drive>& drives) {
    driveList = drives;
    // Before any watchMounts call, only driveList changes.
    if (mountWatcher) {
        mountWatcher();
    }
}

DirectoryRead TestPlatform::readDirectory(const QString& path) {
    directoryReads.append(path);
    return filesystem::readDirectory(path);
}

QString TestPlatform::probeFile(const QString& path) {
    return filesystem::probeFile(path);
}

QString TestPlatform::probeDirectory(const QString& path) {
    return filesystem::probeDirectory(path);
}

void TestPlatform::endProgram(int status) {
    // Only the first status is kept. The call returns, unlike the real one, so the test goes on
    // running.
    if (!endStatus) {
        endStatus = status;
    }
}

}  // namespace quillfen
