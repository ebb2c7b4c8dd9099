/*
 * Builds the scratch drive a measured window works on and fills a TestPlatform with its paths and
 * stored settings. QuietPlace must be constructed before prepare is called, and showAndSettle is
 * then used on the loaded window.
 */
#include "windowsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QWindow>

namespace quillfen::bench {
namespace {

// Creates an empty file, or aborts the run, so that no benchmark measures a window over an
// incomplete drive.
void touch(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(path));
        std::abort();
    }
}

}  // namespace

// drive_ is built from scratch_'s path, which works because scratch_ is declared first in the
// class and so is constructed first.
QuietPlace::QuietPlace() : scratch_("window"), drive_(QString::fromStdString(scratch_.path())) {
    QDir(drive_).mkpath(QStringLiteral("images/old"));
    QDir(drive_).mkpath(QStringLiteral("programs"));
    // Twelve disk images sit beside twelve text files, so the *.dsk filter set in prepare has
    // files to leave out.
    for (int number = 1; number <= 12; ++number) {
        touch(images() + QStringLiteral("/GAME%1.dsk").arg(number));
        touch(images() + QStringLiteral("/notes%1.txt").arg(number));
    }
    touch(drive_ + QStringLiteral("/programs/volpull.exe"));
    touch(drive_ + QStringLiteral("/programs/volpush.exe"));
}

void QuietPlace::prepare(TestPlatform& platform) const {
    platform.driveList = {{drive_, QStringLiteral("CARDS")}};
    platform.programDir = drive_ + QStringLiteral("/programs");
    platform.workingDir = drive_;
    // Section and key are the same text in the store.
    const auto set = [&](const QString& name, const QString& value) {
        // Each value goes under the key "name/name", e.g. "CF Volume Limit/CF Volume Limit".
        platform.memoryStore.values.insert(name + u'/' + name, value);
    };
    set(QStringLiteral("CF Volume Limit"), QStringLiteral("100"));
    set(QStringLiteral("Drive List Box"), drive_);
    set(QStringLiteral("Directory List Box"), images());
    set(QStringLiteral("File Type List Box"), QStringLiteral("*.dsk"));
}

void showAndSettle(QWidget& window) {
    window.show();
    QCoreApplication::processEvents();
    // Each round handles events for at most 10 ms, so the wait is bounded even if the window is
    // never exposed; the final call runs the paint that exposure queued.
    for (int round = 0;
         round < 100 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCoreApplication::processEvents();
}

}  // namespace quillfen::bench
