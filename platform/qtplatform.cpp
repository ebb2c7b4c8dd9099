#include "qtplatform.h"

#include "drives.h"
#include "filenames.h"
#include "filesystem.h"
#include "launcher.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QSettings>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>

namespace quillfen {

namespace {

// A settings object per use: its status then tells of this use alone.
std::unique_ptr<QSettings> openSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Quillfen"), QStringLiteral("Quillfen"));
}

// Four entries need a few hundred bytes: a file far larger is not the program's and would
// stall the window at every read.
constexpr qint64 kLargestSettingsFile = qint64(1024) * 1024;

// Why the settings file is not read or written, or empty text when it may be. QSettings reads
// its file whole as soon as it is made, so the path is found from the organization's file,
// which lies in the same directory and is not this one.
QString settingsFileProblem() {
    const QString directory = QFileInfo(QSettings(QSettings::NativeFormat, QSettings::UserScope,
                                                  QStringLiteral("Quillfen"))
                                            .fileName())
                                  .path();
    const QString path = directory + QStringLiteral("/Quillfen/Quillfen.conf");
    struct stat info {};
    if (::stat(filenames::encode(path).constData(), &info) != 0) {
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        return QCoreApplication::translate("quillfen::QSettingsStore",
                                           "The settings file %1 is not a regular file.")
            .arg(filenames::shown(path));
    }
    if (info.st_size > kLargestSettingsFile) {
        return QCoreApplication::translate("quillfen::QSettingsStore",
                                           "The settings file %1 is larger than 1 MiB.")
            .arg(filenames::shown(path));
    }
    return {};
}

}  // namespace

// The settings file is UTF-8 text and cannot hold a byte of a file name that is not UTF-8
// (QSettings would write U+FFFD instead). Values are therefore stored as the window shows them,
// with such a byte as \xff and a backslash as \\, and read back to the very bytes.
std::optional<QString> QSettingsStore::read(const QString& section, const QString& key) {
    // Such a file is taken as one that cannot be read: every entry has its default.
    if (!settingsFileProblem().isEmpty()) {
        return std::nullopt;
    }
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
    problem_ = settingsFileProblem();
    if (!problem_.isEmpty()) {
        return false;
    }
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

LaunchResult QtPlatform::launch(const QString& program, const QStringList& arguments,
                                const QString& title, LaunchFailure failedAtOnce) {
    // A file system lazily unmounted, or a directory renamed, leaves the path to another one.
    if (QFileInfo(program).path() == programDirectory_.path()) {
        const QString changed = programDirectory_.changed();
        if (!changed.isEmpty()) {
            return {false, changed};
        }
    }
    return launchInTerminal(program, arguments, title, failedAtOnce);
}

namespace {

constexpr const char* kMountTable = "/proc/self/mountinfo";

QByteArray mountTable() {
    QFile table(QString::fromLatin1(kMountTable));
    if (!table.open(QIODevice::ReadOnly)) {
        return {};
    }
    // A proc file tells no size: read until its end.
    return table.readAll();
}

// udev names the links of /dev/disk/by-label with \xNN for bytes it does not keep.
QByteArray unescapedLinkName(const QByteArray& name) {
    QByteArray bytes;
    for (qsizetype i = 0; i < name.size(); ++i) {
        bool ok = false;
        const int value = name.mid(i + 2, 2).toInt(&ok, 16);
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && ok) {
            bytes += char(value);
            i += 3;
        } else {
            bytes += name[i];
        }
    }
    return bytes;
}

// The labels that udev links in /dev/disk/by-label, by the device each link resolves to.
QHash<QByteArray, QByteArray> labelsOfDevices() {
    QHash<QByteArray, QByteArray> labels;
    DIR* directory = ::opendir("/dev/disk/by-label");
    if (directory == nullptr) {
        return labels;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char device[PATH_MAX];
        const QByteArray link = QByteArray("/dev/disk/by-label/") + entry->d_name;
        if (::realpath(link.constData(), device) != nullptr) {
            labels.insert(device, unescapedLinkName(entry->d_name));
        }
    }
    ::closedir(directory);
    return labels;
}

// The label as udev links it, else as the file system itself tells it (where udev does not
// run, or has not linked it yet).
QString labelOf(const drives::MountFacts& mount,
                const QHash<QByteArray, QByteArray>& labelsOfDevices) {
    char device[PATH_MAX];
    if (::realpath(filenames::encode(mount.device).constData(), device) != nullptr) {
        const auto linked = labelsOfDevices.constFind(device);
        if (linked != labelsOfDevices.cend()) {
            return filenames::decode(*linked);
        }
    }
    const int root = ::open(filenames::encode(mount.root).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (root < 0) {
        return {};
    }
    std::array<char, FSLABEL_MAX + 1> label{};
    const bool told = ::ioctl(root, FS_IOC_GETFSLABEL, label.data()) == 0;
    ::close(root);
    return told ? filenames::decode(label.data()) : QString();
}

}  // namespace

namespace {

// Read once: /proc/self/exe names the file as it is now, which may be another path later.
QString executableDirectory() {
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

}  // namespace

QtPlatform::QtPlatform() : programDirectory_(executableDirectory()) {}

QtPlatform::QtPlatform(const QString& programDirectory) : programDirectory_(programDirectory) {}

QtPlatform::~QtPlatform() {
    background_.endNow();
    mountWatch_.reset();
    if (mountTable_ >= 0) {
        ::close(mountTable_);
    }
}

void QtPlatform::runToolInBackground(const QString& tool, const QStringList& arguments,
                                     std::function<void(std::optional<QByteArray>)> done) {
    // A file system lazily unmounted, or a directory renamed: nothing runs from what is at the
    // path now, nor from what it was, which a copy would not start from either.
    if (!programDirectory_.changed().isEmpty() || programDirectory_.descriptor() < 0) {
        background_.endNow();
        done(std::nullopt);
        return;
    }
    QList<QByteArray> encoded;
    for (const QString& argument : arguments) {
        encoded.append(filenames::encode(argument));
    }
    background_.run(programDirectory_.descriptor(), filenames::encode(tool), encoded,
                    std::move(done));
}

void QtPlatform::endBackgroundTool(std::function<void()> ended) {
    background_.end(std::move(ended));
}

QList<Drive> QtPlatform::drives() {
    QList<drives::MountFacts> mounts = drives::mountsFromMountInfo(mountTable());
    const QHash<QByteArray, QByteArray> labels = labelsOfDevices();
    for (drives::MountFacts& mount : mounts) {
        if (drives::isPseudoFileSystem(mount.fileSystemType)) {
            continue;
        }
        struct statvfs size {};
        mount.ready = ::statvfs(filenames::encode(mount.root).constData(), &size) == 0;
        if (mount.ready) {
            mount.bytesTotal = qint64(size.f_blocks) * qint64(size.f_frsize);
            mount.label = labelOf(mount, labels);
        }
    }
    return drives::drivesFrom(mounts);
}

void QtPlatform::watchMounts(std::function<void()> changed) {
    mountsChanged_ = std::move(changed);
    if (!mountsChanged_ || mountWatch_) {
        return;
    }
    // The kernel marks the table with POLLPRI whenever a mount comes or goes.
    mountTable_ = ::open(kMountTable, O_RDONLY | O_CLOEXEC);
    if (mountTable_ < 0) {
        return;  // the drive list is still read afresh each time it drops down
    }
    mountWatch_ = std::make_unique<QSocketNotifier>(mountTable_, QSocketNotifier::Exception);
    QObject::connect(mountWatch_.get(), &QSocketNotifier::activated, mountWatch_.get(), [this] {
        if (mountsChanged_) {
            mountsChanged_();
        }
    });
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

QString QtPlatform::programDirectory() {
    return programDirectory_.path();
}

void QtPlatform::endProgram(int status) {
    background_.endNow();
    std::fflush(nullptr);
    ::_exit(status);
}

SettingsStore& QtPlatform::settings() {
    return settings_;
}

}  // namespace quillfen
