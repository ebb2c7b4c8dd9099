/*
 * Carries what a loaded Form1 shows into a bare window. whatTheWindowShows reads the form's
 * controls by object name into a Shown; writeShown and readShown pass that Shown through a file so
 * another process can use it; bareWindow builds the same kinds of controls at fixed places from a
 * Shown alone. The fields go through the stream in one fixed order, which writeShown and readShown
 * must keep identical.
 */
#include "shownwindow.h"

#include "quillfen_version.h"
#include "windowsupport.h"

#include <QComboBox>
#include <QDataStream>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QStyle>
#include <QTreeView>

#include <functional>

namespace quillfen::bench {
namespace {

// The window's own unit: fifteen twips to the pixel.
QRect twips(int left, int top, int width, int height) {
    // Integer division truncates, so 3120 twips gives 208 pixels, 315 gives 21 and 255 gives 17.
    return {left / 15, top / 15, width / 15, height / 15};
}

}  // namespace

Shown whatTheWindowShows(const Form1& form) {
    Shown shown;
    shown.pointSize = form.font().pointSizeF();
    // Only the number of volume rows is kept; bareWindow rebuilds their texts as the numbers 1 to
    // that count.
    shown.volumes = requireChild<QListView>(form, "lstCFVolume")->model()->rowCount();
    shown.limitText = requireChild<QComboBox>(form, "cmbCFVolumeLimit")->currentText();
    auto* drives = requireChild<QComboBox>(form, "lstDriveList");
    for (int i = 0; i < drives->count(); ++i) {
        shown.drives.append(drives->itemText(i));
    }
    // The index is -1 when the combo box has no current item.
    shown.drive = drives->currentIndex();
    const QAbstractItemModel* tree = requireChild<QTreeView>(form, "lstDirectoryList")->model();
    // The lambda sits in a std::function so that it can call itself. It walks depth-first, each
    // row before its children, so the list holds the tree in the order shown, with its depth
    // beside each entry.
    const std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent,
                                                                  int depth) {
        for (int row = 0; row < tree->rowCount(parent); ++row) {
            const QModelIndex index = tree->index(row, 0, parent);
            shown.directories.append({depth, index.data().toString()});
            walk(index, depth + 1);
        }
    };
    walk({}, 0);
    // Only column 0 of the top-level rows is read.
    const QAbstractItemModel* files = requireChild<QListView>(form, "lstFileList")->model();
    for (int row = 0; row < files->rowCount(); ++row) {
        shown.files.append(files->index(row, 0).data().toString());
    }
    shown.fileType = requireChild<QComboBox>(form, "lstFileType")->currentText();
    return shown;
}

std::unique_ptr<QWidget> bareWindow(const Shown& shown) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Quillfen"));
    // The window size is fixed and does not come from the Shown.
    window->setFixedSize(608, 416);
    QFont font = window->font();
    font.setPointSizeF(shown.pointSize);
    window->setFont(font);
    QWidget* parent = window.get();
    (new QFrame(parent))->setGeometry(twips(3120, 360, 5895, 5175));

    auto* volumes = new QListView(parent);
    QStringList volumeTexts;
    // With a volume count of 0 the list stays empty.
    for (int number = 1; number <= shown.volumes; ++number) {
        volumeTexts.append(QString::number(number));
    }
    volumes->setModel(new QStringListModel(volumeTexts, volumes));
    volumes->setUniformItemSizes(true);
    volumes->setGeometry(twips(120, 360, 615, 4350));

    auto* drives = new QComboBox(parent);
    drives->addItems(shown.drives);
    drives->setCurrentIndex(shown.drive);
    drives->setGeometry(twips(3240, 3840, 2655, 315));

    auto* directories = new QTreeView(parent);
    auto* tree = new QStandardItemModel(directories);
    const QIcon icon = directories->style()->standardIcon(QStyle::SP_DirOpenIcon);
    // parents[d] is the item that the next entry of depth d is appended under. Entries must come
    // in the order walk produced them. For depths 0, 1, 1, 0, the first entry goes under the root,
    // the next two under it, and the last, after the resize to one, under the root again.
    QList<QStandardItem*> parents = {tree->invisibleRootItem()};
    for (const auto& [depth, text] : shown.directories) {
        auto* item = new QStandardItem(icon, text);
        parents.resize(depth + 1);
        parents.last()->appendRow(item);
        parents.append(item);
    }
    directories->setModel(tree);
    directories->setHeaderHidden(true);
    // Every level is expanded, so all the entries are laid out when the window is shown.
    directories->expandAll();
    directories->setGeometry(twips(3240, 720, 2655, 3015));

    auto* files = new QListView(parent);
    files->setModel(new QStringListModel(shown.files, files));
    files->setUniformItemSizes(true);
    files->setGeometry(twips(6120, 720, 2775, 3405));

    (new QLineEdit(parent))->setGeometry(twips(6120, 4410, 2775, 285));
    auto* fileType = new QComboBox(parent);
    fileType->setEditable(true);
    fileType->addItems(
        {QStringLiteral("*.tidisk"), QStringLiteral("*.dsk"), QStringLiteral("All files")});
    // The edit text shows the stored file type even if it is not one of the three items.
    fileType->setEditText(shown.fileType);
    fileType->setGeometry(twips(6120, 5040, 2775, 315));
    (new QPushButton(QStringLiteral("  --> --> --> --> -->    Copy CF Volume to Disk"), parent))
        ->setGeometry(twips(1200, 1440, 1455, 735));
    (new QPushButton(QStringLiteral(" <-- <-- <-- <-- <--    Copy Disk to CF Volume"), parent))
        ->setGeometry(twips(1200, 2640, 1455, 735));
    auto* limit = new QComboBox(parent);
    limit->setEditable(true);
    QStringList choices;
    // The choices run from 1 to Form1::kLimitChoices, and the stored limit text is then set over
    // them.
    for (int number = 1; number <= Form1::kLimitChoices; ++number) {
        choices.append(QString::number(number));
    }
    limit->setModel(new QStringListModel(choices, limit));
    limit->setEditText(shown.limitText);
    limit->setGeometry(twips(120, 5160, 735, 315));
    (new QPushButton(QStringLiteral("Exit"), parent))->setGeometry(twips(7800, 5640, 1215, 495));
    (new QPushButton(QStringLiteral("Refresh List"), parent))
        ->setGeometry(twips(7800, 450, 1095, 255));
    const struct {
        const char* caption;
        QRect geometry;
    } labels[] = {
        {"CF volume:", twips(120, 120, 1215, 255)},
        {"Limit list of CF volumes to:", twips(120, 4920, 2055, 255)},
        {"Look in:", twips(3240, 480, 735, 255)},
        {"Current disk files:", twips(6120, 480, 1575, 255)},
        {"Disk file name:", twips(6120, 4200, 1215, 255)},
        {"Files of type:", twips(6120, 4800, 1095, 255)},
        {"Quillfen version " QUILLFEN_VERSION, twips(3120, 5640, 2415, 255)},
        {QUILLFEN_CONTACT, twips(3120, 5880, 2415, 255)},
    };
    // Captions are plain Latin-1 text, and each becomes a label at its fixed place.
    for (const auto& label : labels) {
        (new QLabel(QString::fromLatin1(label.caption), parent))->setGeometry(label.geometry);
    }
    return window;
}

bool writeShown(const Shown& shown, const QString& path) {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a reader
    // never finds half a file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QDataStream out(&file);
    // This order must match readShown field for field.
    out << shown.pointSize << shown.volumes << shown.limitText << shown.drives << shown.drive
        << shown.directories << shown.files << shown.fileType;
    return file.commit();
}

Shown readShown(const QString& path) {
    Shown shown;
    QFile file(path);
    // If the file cannot be opened, the default Shown comes back, with 0 volumes and drive -1;
    // stream errors are not checked.
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream in(&file);
        in >> shown.pointSize >> shown.volumes >> shown.limitText >> shown.drives >> shown.drive >>
            shown.directories >> shown.files >> shown.fileType;
    }
    return shown;
}

}  // namespace quillfen::bench
