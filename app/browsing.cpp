#include "browsing.h"

#include "platform/drives.h"
#include "platform/filenames.h"

#include <QAccessible>
#include <QDir>
#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QToolTip>

namespace quillfen {

DriveList::DriveList(QWidget* parent) : QComboBox(parent) {
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        previousDrive_ = currentDrive_;
        noteCurrentDrive();
        emit driveChanged();
    });
}

void DriveList::showPopup() {
    emit popupRequested();
    QComboBox::showPopup();
}

QString DriveList::displayedText() const {
    const Drive drive = currentEntry();
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const int room =
        style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this)
            .width();
    const QFontMetrics metrics = fontMetrics();
    QString whole = entryText(drive);
    if (metrics.horizontalAdvance(whole) <= room) {
        return whole;
    }
    const QString label = drive.label.isEmpty()
                              ? QString()
                              : QStringLiteral(" [") + filenames::shown(drive.label) + u']';
    const int labelWidth = metrics.horizontalAdvance(label);
    if (label.isEmpty() || labelWidth > room / 2) {
        return metrics.elidedText(whole, Qt::ElideMiddle, room);
    }
    return metrics.elidedText(filenames::shown(drive.root), Qt::ElideMiddle, room - labelWidth) +
           label;
}

void DriveList::paintEvent(QPaintEvent* /*event*/) {
    // As QComboBox paints itself, with the entry elided instead of cut off at the edge.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = displayedText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

bool DriveList::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) {
        return QComboBox::event(event);
    }
    const auto* help = static_cast<QHelpEvent*>(event);
    if (displayedText() != currentText()) {
        QToolTip::showText(help->globalPos(), toolTipLines(currentText(), this), this);
    } else {
        QToolTip::hideText();
    }
    return true;
}

void DriveList::restorePreviousDrive() {
    const QSignalBlocker blocker(this);
    setCurrentIndex(findData(previousDrive_));
    noteCurrentDrive();
    currentDrive_ = previousDrive_;
}

void DriveList::noteCurrentDrive() {
    currentDrive_ = currentDrive();
    // Qt gives a combo box that cannot be edited no value of its own for a screen reader, and
    // the label gives its name: the description tells the drive shown.
    setAccessibleDescription(currentText());
}

QString DriveList::entryText(const Drive& drive) {
    const QString root = filenames::shown(drive.root);
    return drive.label.isEmpty()
               ? root
               : root + QStringLiteral(" [") + filenames::shown(drive.label) + u']';
}

void DriveList::setDrives(const QList<Drive>& drives) {
    const QString current = currentDrive();
    const QSignalBlocker blocker(this);
    drives_ = drives;
    clear();
    const int room = width();
    for (const Drive& drive : drives) {
        const QString text = entryText(drive);
        addItem(text, drive.root);
        // The open list is as wide as its widest entry, up to the screen's width.
        if (fontMetrics().horizontalAdvance(text) > room) {
            setItemData(count() - 1, toolTipLines(text, this), Qt::ToolTipRole);
        }
    }
    setCurrentIndex(findData(current));
    noteCurrentDrive();
    markCurrentInOpenList();
}

void DriveList::markCurrentInOpenList() {
    // Filled anew while it is open, the list would have no entry marked: Return would choose
    // nothing, and Down would start from the top.
    if (view()->isVisible() && currentIndex() >= 0) {
        view()->setCurrentIndex(model()->index(currentIndex(), modelColumn(), rootModelIndex()));
    }
}

QString DriveList::currentDrive() const {
    return currentData().toString();
}

bool DriveList::setCurrentDrive(const QString& root) {
    const int index = findData(root);
    if (index < 0) {
        return false;
    }
    setCurrentIndex(index);
    noteCurrentDrive();
    markCurrentInOpenList();
    return true;
}

DirectoryList::DirectoryList(Platform& platform, QWidget* parent)
    : QTreeView(parent), platform_(platform) {
    setModel(&model_);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setUniformRowHeights(true);
    setIndentation(8);
    setEditTriggers(NoEditTriggers);
    setSelectionMode(SingleSelection);
    connect(this, &QTreeView::doubleClicked, this, &DirectoryList::openEntry);
}

void DirectoryList::setDriveRoots(const QStringList& roots) {
    driveRoots_ = roots;
}

QString DirectoryList::driveRootOf(const QString& path) const {
    QList<Drive> known;
    for (const QString& root : driveRoots_) {
        known.append({root, {}});
    }
    const QString root = drives::driveOf(known, path).root;
    return root.isEmpty() ? QStringLiteral("/") : root;
}

bool DirectoryList::openDrive(const QString& root) {
    QString directory = currentDirectoryOfDrive_.value(root);
    if (directory.isEmpty()) {
        const QString working = platform_.workingDirectory();
        directory = driveRootOf(working) == root ? working : root;
    }
    QString error;
    if (open(directory, &error)) {
        return true;
    }
    // A remembered directory that has gone still leaves the drive's root to open.
    if (directory != root) {
        if (open(root, &error)) {
            return true;
        }
    }
    emit openFailed(root, error);
    return false;
}

bool DirectoryList::setPath(const QString& path) {
    QString error;
    if (open(path, &error)) {
        return true;
    }
    emit openFailed(path, error);
    return false;
}

bool DirectoryList::openQuietly(const QString& path) {
    const QSignalBlocker blocker(this);
    return open(path, nullptr);
}

bool DirectoryList::reread() {
    const QSignalBlocker blocker(this);
    return !path_.isEmpty() && open(path_, nullptr);
}

bool DirectoryList::open(const QString& path, QString* error) {
    const QString clean = QDir::cleanPath(path);
    if (!clean.startsWith(u'/')) {
        if (error != nullptr) {
            *error = tr("Not an absolute path");
        }
        return false;
    }
    DirectoryRead read = platform_.readDirectory(clean);
    if (!read.ok) {
        if (error != nullptr) {
            *error = read.error;
        }
        return false;
    }
    const bool changed = clean != path_;
    path_ = clean;
    listing_ = std::move(read.listing);
    currentDirectoryOfDrive_.insert(driveRootOf(path_), path_);
    rebuild();
    if (changed) {
        emit pathChanged();
    }
    return true;
}

void DirectoryList::rebuild() {
    model_.clear();
    const QString root = driveRootOf(path_);
    QStringList chain = {root};
    const QString below = path_.mid(root.size());
    for (const QString& name : below.split(u'/', Qt::SkipEmptyParts)) {
        chain.append(name);
    }
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    QStandardItem* parent = model_.invisibleRootItem();
    QString chainPath;
    for (const QString& name : chain) {
        chainPath = chainPath.isEmpty()        ? name
                    : chainPath.endsWith(u'/') ? chainPath + name
                                               : chainPath + u'/' + name;
        auto* item = new QStandardItem(openIcon, filenames::shown(name));
        item->setData(chainPath, kPathRole);
        item->setEditable(false);
        parent->appendRow(item);
        parent = item;
    }
    QStandardItem* openItem = parent;
    QStringList subdirectories = listing_.directories;
    listing::naturalSort(subdirectories);
    const QString prefix = path_.endsWith(u'/') ? path_ : path_ + u'/';
    for (const QString& name : subdirectories) {
        auto* item = new QStandardItem(closedIcon, filenames::shown(name));
        item->setData(prefix + name, kPathRole);
        item->setEditable(false);
        openItem->appendRow(item);
    }
    // Only the chain is open: a screen reader tells "expanded" of these entries alone.
    for (QStandardItem* item = openItem; item != nullptr; item = item->parent()) {
        setExpanded(item->index(), true);
    }
    openIndex_ = openItem->index();
    // The current entry is the one a screen reader is told has the focus: without the keyboard
    // the list has none, and the open directory is only marked.
    if (hasFocus()) {
        setCurrentIndex(openIndex_);
    } else {
        selectionModel()->select(openIndex_, QItemSelectionModel::ClearAndSelect);
    }
    scrollTo(openIndex_);
}

void DirectoryList::focusInEvent(QFocusEvent* event) {
    // Coming back, the open directory is the current entry, whatever the keys left current.
    if (openIndex_.isValid() && currentIndex() != openIndex_) {
        setCurrentIndex(openIndex_);
    }
    QTreeView::focusInEvent(event);
    // The view announces only itself; its current entry must be told after it.
    QTimer::singleShot(0, this, &DirectoryList::announceCurrent);
}

bool DirectoryList::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) {
        return QTreeView::viewportEvent(event);
    }
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QRect row = visualRect(index);
    if (index.isValid() &&
        itemDelegateForIndex(index)->sizeHint(option, index).width() > row.width()) {
        QToolTip::showText(help->globalPos(), toolTipLines(index.data().toString(), this),
                           viewport(), row);
    } else {
        QToolTip::hideText();
    }
    return true;
}

void DirectoryList::announceCurrent() {
    const QModelIndex current = currentIndex();
    if (!QAccessible::isActive() || !hasFocus() || !current.isValid()) {
        return;
    }
    // The accessible children are the shown rows, top to bottom, after the header's row,
    // which Qt counts even when it is hidden.
    int row = 1;
    for (QModelIndex above = indexAbove(current); above.isValid(); above = indexAbove(above)) {
        ++row;
    }
    QAccessibleEvent announced(this, QAccessible::Focus);
    announced.setChild(row * model()->columnCount());
    QAccessible::updateAccessibility(&announced);
}

void DirectoryList::openEntry(const QModelIndex& index) {
    if (index.isValid()) {
        setPath(index.data(kPathRole).toString());
    }
}

void DirectoryList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        openEntry(currentIndex());
        return;
    }
    QTreeView::keyPressEvent(event);
}

PickList::PickList(QWidget* parent, int rowMargin, PlainTextDelegate* delegate)
    : QListView(parent) {
    if (delegate == nullptr) {
        delegate = new PlainTextDelegate(this, rowMargin);
    }
    delegate->setParent(this);
    setItemDelegate(delegate);
    setUniformItemSizes(true);
    setEditTriggers(NoEditTriggers);
    setSelectionMode(SingleSelection);
}

void PickList::focusInEvent(QFocusEvent* event) {
    const QModelIndexList picked = selectionModel()->selectedIndexes();
    if (picked.isEmpty()) {
        // The view marks its first entry as current when it gets the focus, picked or not.
        const QSignalBlocker blocker(selectionModel());
        QListView::focusInEvent(event);
        selectionModel()->clearCurrentIndex();
        announcedCurrent_ = QModelIndex();
        return;
    }
    if (currentIndex() != picked.first()) {
        selectionModel()->setCurrentIndex(picked.first(), QItemSelectionModel::NoUpdate);
    }
    QListView::focusInEvent(event);
    // The list itself is announced after this event; the picked entry must come after it.
    QTimer::singleShot(0, this, &PickList::announceCurrent);
}

QModelIndex PickList::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    const bool pageOrEnd = action == MovePageDown || action == MovePageUp || action == MoveEnd;
    if (currentIndex().isValid() || !pageOrEnd || model() == nullptr || model()->rowCount() == 0) {
        // Without a current entry the view moves to the first one.
        return QListView::moveCursor(action, modifiers);
    }
    // A page or the end is counted from the first entry.
    const QSignalBlocker blocker(selectionModel());
    selectionModel()->setCurrentIndex(model()->index(0, 0), QItemSelectionModel::NoUpdate);
    const QModelIndex target = QListView::moveCursor(action, modifiers);
    selectionModel()->clearCurrentIndex();
    return target;
}

void PickList::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QListView::currentChanged(current, previous);
    announcedCurrent_ = current;
}

void PickList::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QListView::selectionChanged(selected, deselected);
    // Picking the entry that is already current moves nothing, and Qt announces only moves.
    const QModelIndex current = currentIndex();
    if (current.isValid() && current == announcedCurrent_ && selected.contains(current)) {
        announceCurrent();
    }
}

void PickList::announceCurrent() {
    const QModelIndex current = currentIndex();
    if (!QAccessible::isActive() || !hasFocus() || !current.isValid()) {
        return;
    }
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(current.row());
    QAccessible::updateAccessibility(&event);
}

FileList::FileList(Platform& platform, QWidget* parent)
    : PickList(parent, PlainTextDelegate::kDefaultMargin,
               // The middle of a long name goes: its start and its extension stay.
               new PlainTextDelegate(nullptr, PlainTextDelegate::kDefaultMargin,
                                     PlainTextDelegate::RowWidth::OfTheView, Qt::ElideMiddle)),
      platform_(platform) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setModel(&model_);
    // A click on the selected file fills the name box again; keys move the selection.
    connect(this, &QListView::clicked, this, &FileList::fileChosen);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (selectionModel()->hasSelection()) {
            emit fileChosen();
        }
    });
}

bool FileList::setPath(const QString& path, const DirectoryListing* known) {
    if (known != nullptr) {
        path_ = path;
        files_ = known->files;
        showMatching();
        return true;
    }
    DirectoryRead read = platform_.readDirectory(path);
    if (!read.ok) {
        emit readFailed(path, read.error);
        return false;
    }
    path_ = path;
    files_ = std::move(read.listing.files);
    showMatching();
    return true;
}

void FileList::setPattern(const QString& pattern) {
    pattern_ = pattern;
    if (!path_.isEmpty() && refresh()) {
        return;
    }
    showMatching();
}

bool FileList::refresh() {
    DirectoryRead read = platform_.readDirectory(path_);
    if (!read.ok) {
        // Files that cannot be read are not known to be there: none is shown to be picked.
        files_.clear();
        showMatching();
        emit readFailed(path_, read.error);
        return false;
    }
    files_ = std::move(read.listing.files);
    showMatching();
    return true;
}

bool FileList::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) {
        return PickList::viewportEvent(event);
    }
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    const auto* delegate = qobject_cast<PlainTextDelegate*>(itemDelegate());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    const QString name = index.data().toString();
    if (index.isValid() && delegate != nullptr && delegate->displayedText(option, index) != name) {
        QToolTip::showText(help->globalPos(), toolTipLines(name, this), viewport(), option.rect);
    } else {
        QToolTip::hideText();
    }
    return true;
}

void FileList::showMatching() {
    matching_ = listing::filesMatching(files_, pattern_);
    QStringList shownNames;
    shownNames.reserve(matching_.size());
    for (const QString& name : std::as_const(matching_)) {
        shownNames.append(filenames::shown(name));
    }
    model_.setStringList(shownNames);
}

QString FileList::selectedName() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? QString() : matching_.value(selected.first().row());
}

}  // namespace quillfen
