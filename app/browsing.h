#pragma once

#include "plaintextdelegate.h"
#include "platform/platform.h"
#include "transfer/listing.h"

#include <QComboBox>
#include <QListView>
#include <QMap>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QTreeView>

namespace quillfen {

class DriveList final : public QComboBox {
    Q_OBJECT
public:
    explicit DriveList(QWidget* parent = nullptr);
    void setDrives(const QList<Drive>& drives);
    QList<Drive> drives() const { return drives_; }
    // The mount path of the current drive, the value that is stored.
    QString currentDrive() const;
    // The current drive as the list shows it; empty when none is current.
    Drive currentEntry() const { return drives_.value(currentIndex()); }
    // False when no drive has this root.
    bool setCurrentDrive(const QString& root);
    // Goes back to the drive before the last change, without a change event.
    void restorePreviousDrive();
    static QString entryText(const Drive& drive);
    // The current entry as the closed list draws it: elided in the middle of its path where it
    // is too wide, the label kept whole where it takes at most half of the room.
    QString displayedText() const;

signals:
    void driveChanged();
    // The list is about to drop down.
    void popupRequested();

protected:
    void showPopup() override;
    void paintEvent(QPaintEvent* event) override;
    // An entry that does not show whole tells itself in a tooltip.
    bool event(QEvent* event) override;

private:
    void noteCurrentDrive();
    void markCurrentInOpenList();

    QList<Drive> drives_;
    QString currentDrive_;
    QString previousDrive_;
};

// The open directory's chain from its drive's root, then its subdirectories, as a tree.
class DirectoryList final : public QTreeView {
    Q_OBJECT
public:
    static constexpr int kPathRole = Qt::UserRole + 1;

    explicit DirectoryList(Platform& platform, QWidget* parent = nullptr);
    void setDriveRoots(const QStringList& roots);

    // Open the drive's current directory: the one last opened on it, at first the working
    // directory when it lies on the drive, else the root.
    bool openDrive(const QString& root);
    // Open a directory. On failure the list stays as it was and openFailed is emitted.
    bool setPath(const QString& path);
    // Open without reporting a failure; for the first look before any handler is connected.
    bool openQuietly(const QString& path);
    // Reads the open directory again, as it is now, without a change event; false, the list
    // left as it was, when it cannot be read.
    bool reread();

    QString path() const { return path_; }
    const DirectoryListing& listing() const { return listing_; }

signals:
    void pathChanged();
    void openFailed(const QString& path, const QString& reason);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    // A name too long for its row shows whole in a tooltip.
    bool viewportEvent(QEvent* event) override;

private:
    bool open(const QString& path, QString* error);
    void openEntry(const QModelIndex& index);
    QString driveRootOf(const QString& path) const;
    void rebuild();
    void announceCurrent();

    Platform& platform_;
    QStandardItemModel model_;
    QStringList driveRoots_;
    QMap<QString, QString> currentDirectoryOfDrive_;
    QString path_;
    DirectoryListing listing_;
    QPersistentModelIndex openIndex_;
};

// A list to pick one entry from. Its current entry, the one that a screen reader announces and
// the arrow keys move from, is the picked one; before anything is picked there is none, so the
// first Down picks the first entry.
class PickList : public QListView {
    Q_OBJECT
public:
    // The list takes the delegate, where one is given, for its own.
    explicit PickList(QWidget* parent = nullptr, int rowMargin = PlainTextDelegate::kDefaultMargin,
                      PlainTextDelegate* delegate = nullptr);

protected:
    void focusInEvent(QFocusEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;

private:
    void announceCurrent();

    QPersistentModelIndex announcedCurrent_;
};

class FileList final : public PickList {
    Q_OBJECT
public:
    explicit FileList(Platform& platform, QWidget* parent = nullptr);

    QString path() const { return path_; }
    QString pattern() const { return pattern_; }
    // Shows the files of path; a listing already read for it saves a second read.
    bool setPath(const QString& path, const DirectoryListing* known = nullptr);
    void setPattern(const QString& pattern);
    // Reads the directory again. On failure the list is emptied and readFailed is emitted.
    bool refresh();
    // The name of the selected file as it is on disk, which may differ from the shown entry.
    QString selectedName() const;

signals:
    void fileChosen();
    void readFailed(const QString& path, const QString& reason);

protected:
    // A name elided in its row shows whole in a tooltip.
    bool viewportEvent(QEvent* event) override;

private:
    void showMatching();

    Platform& platform_;
    QStringListModel model_;
    QString path_;
    QString pattern_ = QStringLiteral("*.tidisk");
    QStringList files_;
    QStringList matching_;  // the names of the entries, in the list's order
};

}  // namespace quillfen
