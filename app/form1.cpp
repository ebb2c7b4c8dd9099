#include "form1.h"

#include "browsing.h"
#include "choicecombo.h"
#include "fontfitting.h"
#include "platform/drives.h"
#include "platform/filenames.h"
#include "quillfen_version.h"
#include "transfer/volumenames.h"
#include "volumelist.h"
#include "wrappingbutton.h"

#include <QAccessible>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QScreen>
#include <QStringListModel>
#include <QTimer>
#include <QWindow>

namespace quillfen {

namespace {

using transfer::Direction;

// The program's name, the same in every language.
const QString kTitle = QStringLiteral("Quillfen");

// The client area in twips; at 96 DPI fifteen of them make one pixel.
constexpr QSize kClientTwips(9120, 6240);
constexpr qreal kTwipsPerPixel = 15.0;

// A rectangle in twips in pixels, the layout grown by `scale`: its edges are rounded, so that
// controls that meet at one scale meet at every scale.
QRect pixels(const QRect& twips, qreal scale) {
    const auto pixel = [scale](int twip) { return qRound(twip * scale / kTwipsPerPixel); };
    const int left = pixel(twips.left());
    const int top = pixel(twips.top());
    return {left, top, pixel(twips.left() + twips.width()) - left,
            pixel(twips.top() + twips.height()) - top};
}

// On Tab a line edit selects its text, and a screen reader hears of the caret before it hears
// of the focus; it then takes the focus as told and names nothing. With a reader listening,
// the text is selected once the focus has been told.
class NameBox final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override {
        const bool byTab =
            event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        if (!byTab || !QAccessible::isActive()) {
            QLineEdit::focusInEvent(event);
            return;
        }
        QFocusEvent withoutSelecting(event->type(), Qt::OtherFocusReason);
        QLineEdit::focusInEvent(&withoutSelecting);
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (hasFocus()) {
                    selectAll();
                }
            },
            Qt::QueuedConnection);
    }
};

ChoiceCombo* makeChoiceCombo(QWidget* parent, const QString& widestText) {
    auto* combo = new ChoiceCombo(parent);
    combo->setProperty("widestText", widestText);
    return combo;
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& caption, QWidget* buddy,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(alignment);
    label->setBuddy(buddy);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

Form1::Form1(Platform& platform, QWidget* parent)
    : QWidget(parent), platform_(platform), settings_(platform.settings()) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(kTitle);
    // The layout has one size: nothing to maximize to.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    createControls();
    fitToTheDesktopFont();
    lstCFVolume->fitNumbersUpTo(kVolumeEntryBound);

    // The drive list starts on the working directory's drive; the directory is read only when
    // the load handler has not opened another one.
    refreshDrives();
    {
        const QSignalBlocker blocker(lstDriveList);
        lstDriveList->setCurrentDrive(
            drives::driveOf(lstDriveList->drives(), platform_.workingDirectory()).root);
    }

    connect(cmbCFVolumeLimit, &QComboBox::activated, this, &Form1::cmbCFVolumeLimit_click);
    connect(bntExit, &QPushButton::clicked, this, &Form1::bntExit_Click);
    connect(lstCFVolume, &QListView::clicked, this, &Form1::lstCFVolume_Click);
    connect(lstCFVolume->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &Form1::lstCFVolume_Click);
    connect(txtFileName, &QLineEdit::textChanged, this, &Form1::txtFileName_Change);
    connect(btnCopyCFVolumeToDisk, &QPushButton::clicked, this,
            &Form1::btnCopyCFVolumeToDisk_Click);
    connect(btnCopyDiskToCFVolume, &QPushButton::clicked, this,
            &Form1::btnCopyDiskToCFVolume_Click);
    connect(lstDriveList, &DriveList::driveChanged, this, &Form1::lstDriveList_Change);
    // Drives come and go: the list follows the mount table, and reads it again when it drops
    // down in case the table could not be watched.
    platform_.watchMounts([this] { followMounts(Tell::IfTheOpenDriveIsGone); });
    connect(lstDriveList, &DriveList::popupRequested, this,
            [this] { followMounts(Tell::IfTheOpenDriveIsGone); });
    connect(lstDirectoryList, &DirectoryList::pathChanged, this, &Form1::lstDirectoryList_Change);
    connect(lstDirectoryList, &DirectoryList::openFailed, this, &Form1::reportBrowseFailure);
    connect(lstFileList, &FileList::readFailed, this, &Form1::reportBrowseFailure);
    connect(lstFileType, &QComboBox::activated, this, &Form1::lstFileType_Click);
    connect(lstFileList, &FileList::fileChosen, this, &Form1::lstFileList_Click);
    connect(btnRefreshFileList, &QPushButton::clicked, this, &Form1::btnRefreshFileList_Click);
}

Form1::~Form1() {
    platform_.watchMounts({});
}

void Form1::createControls() {
    // The frame goes first so that every control lies above it.
    auto* shape = new QFrame(this);
    shape->setObjectName(QStringLiteral("Shape1"));
    shape->setFrameStyle(QFrame::Box | QFrame::Plain);
    place(shape, {3120, 360, 5895, 5175});
    shape->setAttribute(Qt::WA_TransparentForMouseEvents);

    lstCFVolume = new VolumeList(this);
    lstCFVolume->setObjectName(QStringLiteral("lstCFVolume"));
    volumeModel_ = new NumberListModel(lstCFVolume);
    lstCFVolume->setModel(volumeModel_);
    lstCFVolume->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(lstCFVolume, {120, 360, 615, 4350});

    lstDriveList = new DriveList(this);
    lstDriveList->setObjectName(QStringLiteral("lstDriveList"));
    place(lstDriveList, {3240, 3840, 2655, 315});

    lstDirectoryList = new DirectoryList(platform_, this);
    lstDirectoryList->setObjectName(QStringLiteral("lstDirectoryList"));
    place(lstDirectoryList, {3240, 720, 2655, 3015});

    lstFileList = new FileList(platform_, this);
    lstFileList->setObjectName(QStringLiteral("lstFileList"));
    place(lstFileList, {6120, 720, 2775, 3405});

    txtFileName = new NameBox(this);
    txtFileName->setObjectName(QStringLiteral("txtFileName"));
    place(txtFileName, {6120, 4410, 2775, 285});

    lstFileType = makeChoiceCombo(this, tr("All files"));
    lstFileType->setObjectName(QStringLiteral("lstFileType"));
    place(lstFileType, {6120, 5040, 2775, 315});
    lstFileType->setEditText(QStringLiteral("Combo1"));

    btnCopyCFVolumeToDisk =
        new WrappingButton(tr("  --> --> --> --> -->    Copy CF Volume to Disk"), this);
    btnCopyCFVolumeToDisk->setObjectName(QStringLiteral("btnCopyCFVolumeToDisk"));
    place(btnCopyCFVolumeToDisk, {1200, 1440, 1455, 735});
    btnCopyCFVolumeToDisk->setAccessibleName(tr("Copy CF Volume to Disk"));

    btnCopyDiskToCFVolume =
        new WrappingButton(tr(" <-- <-- <-- <-- <--    Copy Disk to CF Volume"), this);
    btnCopyDiskToCFVolume->setObjectName(QStringLiteral("btnCopyDiskToCFVolume"));
    place(btnCopyDiskToCFVolume, {1200, 2640, 1455, 735});
    btnCopyDiskToCFVolume->setAccessibleName(tr("Copy Disk to CF Volume"));

    cmbCFVolumeLimit = makeChoiceCombo(this, QStringLiteral("300"));
    cmbCFVolumeLimit->setObjectName(QStringLiteral("cmbCFVolumeLimit"));
    place(cmbCFVolumeLimit, {120, 5160, 735, 315});
    cmbCFVolumeLimit->setEditText(QStringLiteral("30"));
    // Narrow: with the style's arrow, a stored 1000 or 9999 would lose part of its last digit.
    cmbCFVolumeLimit->narrowArrowTo(kLimitArrowWidth);
    // The entries are the limits 1 to kLimitChoices, each at the index one below it.
    cmbCFVolumeLimit->setStepFromOtherText([](const QString& text, int by) {
        return transfer::limitAfterStep(text, by, kLimitChoices) - 1;
    });

    bntExit = new CommandButton(tr("Exit"), this);
    bntExit->setObjectName(QStringLiteral("bntExit"));
    place(bntExit, {7800, 5640, 1215, 495});

    btnRefreshFileList = new CommandButton(tr("Refresh List"), this);
    btnRefreshFileList->setObjectName(QStringLiteral("btnRefreshFileList"));
    place(btnRefreshFileList, {7800, 450, 1095, 255});

    for (QPushButton* button :
         {static_cast<QPushButton*>(btnCopyCFVolumeToDisk),
          static_cast<QPushButton*>(btnCopyDiskToCFVolume), bntExit, btnRefreshFileList}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    btnCopyCFVolumeToDisk->setEnabled(false);
    btnCopyDiskToCFVolume->setEnabled(false);

    place(makeLabel(this, "Label3", tr("CF volume:"), lstCFVolume), {120, 120, 1215, 255});
    place(makeLabel(this, "Label4", tr("Limit list of CF volumes to:"), cmbCFVolumeLimit),
          {120, 4920, 2055, 255});
    place(makeLabel(this, "Label6", tr("Look in:"), lstDirectoryList), {3240, 480, 735, 255});
    place(makeLabel(this, "Label2", tr("Current disk files:"), lstFileList),
          {6120, 480, 1575, 255});
    place(makeLabel(this, "Label1", tr("Disk file name:"), txtFileName), {6120, 4200, 1215, 255});
    place(makeLabel(this, "Label7", tr("Files of type:"), lstFileType), {6120, 4800, 1095, 255});
    place(makeLabel(this, "Label5", tr("Quillfen version %1").arg(QStringLiteral(QUILLFEN_VERSION)),
                    nullptr, Qt::AlignCenter),
          {3120, 5640, 2415, 255});
    place(makeLabel(this, "Label8", tr(QUILLFEN_CONTACT), nullptr, Qt::AlignCenter),
          {3120, 5880, 2415, 255});

    // Qt on Linux names a combo box by its current text and leaves the control's name to its
    // label. The drive list has none in the window, so it gets one that is not shown.
    QLabel* driveLabel = makeLabel(this, "DriveListLabel", tr("Drive:"), lstDriveList);
    place(driveLabel, {3240, 3840, 2655, 315});
    driveLabel->hide();

    lstCFVolume->setAccessibleName(tr("CF volume"));
    lstDriveList->setAccessibleName(tr("Drive"));
    lstDirectoryList->setAccessibleName(tr("Look in"));
    lstFileList->setAccessibleName(tr("Current disk files"));
    txtFileName->setAccessibleName(tr("Disk file name"));
    lstFileType->setAccessibleName(tr("Files of type"));
    cmbCFVolumeLimit->setAccessibleName(tr("Limit list of CF volumes to"));

    const QList<QWidget*> focusOrder = {
        lstCFVolume,      lstDriveList, lstDirectoryList,      lstFileList,
        txtFileName,      lstFileType,  btnCopyCFVolumeToDisk, btnCopyDiskToCFVolume,
        cmbCFVolumeLimit, bntExit,      btnRefreshFileList};
    for (qsizetype i = 1; i < focusOrder.size(); ++i) {
        setTabOrder(focusOrder[i - 1], focusOrder[i]);
    }
    lstCFVolume->setFocus();
}

void Form1::place(QWidget* control, const QRect& twips) {
    placements_.append({control, twips});
    control->setGeometry(pixels(twips, 1.0));
}

void Form1::layOut(qreal scale) {
    layoutScale_ = scale;
    const QSize size = pixels(QRect(QPoint(), kClientTwips), scale).size();
    if (QGuiApplication::platformName().startsWith(u"wayland")) {
        // A Wayland compositor may make any window maximized or full-screen (weston does on
        // Super+Shift+M) and ends a client that keeps another size: the window takes it, and
        // the controls keep their places.
        setMinimumSize(size);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        resize(size);
    } else {
        setFixedSize(size);
    }
    for (const Placement& placement : std::as_const(placements_)) {
        placement.control->setGeometry(pixels(placement.twips, scale));
    }
}

void Form1::fitToTheDesktopFont() {
    const qreal desktopSize =
        font().pointSizeF() > 0 ? font().pointSizeF() : QFontInfo(font()).pointSizeF();
    qreal largestScale = 1.0;
    if (const QScreen* shownOn = screen()) {
        const QSize unscaled = pixels(QRect(QPoint(), kClientTwips), 1.0).size();
        const QSize available = shownOn->availableGeometry().size();
        largestScale = std::min(qreal(available.width()) / unscaled.width(),
                                qreal(available.height()) / unscaled.height());
    }
    const FormFit fit = chooseFormFit(desktopSize, largestScale, [this, desktopSize](qreal scale) {
        layOut(scale);
        return fittingPointSize(*this, desktopSize);
    });
    layOut(fit.scale);
    QFont fitted = font();
    fitted.setPointSizeF(fit.pointSize);
    setFont(fitted);
}

bool Form1::Form_Load() {
    // Read before the drive is restored: the drive change writes the directory entry.
    const QString storedDirectory = settings_.directory();

    fillLimitChoices();
    cmbCFVolumeLimit->showText(settings_.volumeLimit());
    buildVolumeList();

    // The drive list was filled from the mount table a moment ago: it is not read again.
    const QString storedDrive = settings_.drive();
    if (storedDrive.isEmpty() || !drives::isDriveRoot(lstDriveList->drives(), storedDrive)) {
        lstDriveList->setCurrentDrive(
            drives::driveOf(lstDriveList->drives(), platform_.programDirectory()).root);
    } else {
        lstDriveList->setCurrentDrive(storedDrive);
    }

    if (!storedDirectory.isEmpty() && !platform_.probeDirectory(storedDirectory).isEmpty()) {
        lstDirectoryList->setPath(storedDirectory);
    }
    showWorkingDirectoryIfNoneOpen();

    addFileTypes();
    lstFileType->showText(settings_.fileType());
    lstFileType_Click();

    const QString programDirectory = platform_.programDirectory();
    for (const Direction direction : {Direction::VolumeToDisk, Direction::DiskToVolume}) {
        const QString tool = transfer::toolName(direction);
        if (platform_.probeFile(transfer::joinPath(programDirectory, tool)).isEmpty()) {
            platform_.showMessage(
                {kTitle,
                 tr("CF program file %1 not found in the same directory as this program.")
                     .arg(tool),
                 MessageButtons::Ok, MessageIcon::Critical});
            platform_.endProgram(1);
            return false;
        }
    }
    return true;
}

void Form1::showWorkingDirectoryIfNoneOpen() {
    if (!lstDirectoryList->path().isEmpty()) {
        return;
    }
    if (lstDirectoryList->openQuietly(platform_.workingDirectory()) ||
        lstDirectoryList->openQuietly(lstDriveList->currentDrive())) {
        lstFileList->setPath(lstDirectoryList->path(), &lstDirectoryList->listing());
    }
}

void Form1::fillLimitChoices() {
    QStringList choices;
    choices.reserve(kLimitChoices);
    for (int limit = 1; limit <= kLimitChoices; ++limit) {
        choices.append(QString::number(limit));
    }
    const QString text = cmbCFVolumeLimit->currentText();
    // One list model rather than an item object per choice.
    cmbCFVolumeLimit->setModel(new QStringListModel(choices, cmbCFVolumeLimit));
    cmbCFVolumeLimit->setEditText(text);
}

void Form1::buildVolumeList() {
    volumeModel_->setCount(transfer::volumeCount(cmbCFVolumeLimit->currentText()));
    // The rebuild drops the selection, so the buttons must follow.
    applyAvailability();
}

void Form1::addFileTypes() {
    const QString text = lstFileType->currentText();
    lstFileType->addItems({QStringLiteral("*.tidisk"), QStringLiteral("*.dsk"), tr("All files")});
    lstFileType->setEditText(text);
}

void Form1::cmbCFVolumeLimit_click() {
    warnOnceIfUnsaved(settings_.writeVolumeLimit(cmbCFVolumeLimit->currentText()));
    buildVolumeList();
}

void Form1::bntExit_Click() {
    platform_.endProgram(0);
}

QString Form1::selectedVolume() const {
    const QModelIndexList selected = lstCFVolume->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? QString() : selected.first().data().toString();
}

void Form1::applyAvailability() {
    const bool available =
        transfer::copyAvailable(!selectedVolume().isEmpty(), txtFileName->text());
    btnCopyCFVolumeToDisk->setEnabled(available);
    btnCopyDiskToCFVolume->setEnabled(available);
}

void Form1::lstCFVolume_Click() {
    applyAvailability();
}

void Form1::txtFileName_Change() {
    applyAvailability();
}

void Form1::btnCopyCFVolumeToDisk_Click() {
    runTransfer(Direction::VolumeToDisk);
}

void Form1::btnCopyDiskToCFVolume_Click() {
    runTransfer(Direction::DiskToVolume);
}

void Form1::runTransfer(Direction direction) {
    if (selectedVolume().isEmpty()) {
        return;
    }
    const QString directory = lstFileList->path();
    const Drive drive = lstDriveList->currentEntry();
    // The box shows names as the lists do; its escapes stand for the bytes of the name.
    const QString name =
        transfer::completedName(filenames::fromShown(txtFileName->text()), lstFileList->pattern());
    const Message question{kTitle,
                           transfer::prompt(direction, selectedVolume(), filenames::shown(name)),
                           MessageButtons::YesNo, MessageIcon::Question};
    if (platform_.showMessage(question) != MessageAnswer::Yes) {
        return;
    }
    // A drive unmounted since, or while the question was open, would put the file elsewhere:
    // on the disk that holds the empty mount point.
    if (lstFileList->path() != directory || !isOnTheShownDrive(directory, drive)) {
        // The path and the drive on lines of their own: wrapped inside, either would read as
        // another one.
        showWarning(tr("Nothing was copied. The directory\n%1\nis no longer on the drive\n%2")
                        .arg(filenames::shown(directory), DriveList::entryText(drive)));
        followMounts(Tell::Nothing);
        return;
    }
    const QStringList command = transfer::argumentList(direction, platform_.programDirectory(),
                                                       selectedVolume(), lstFileList->path(), name);
    const QString title =
        transfer::terminalTitle(direction, selectedVolume(), filenames::shown(name));
    // The window's own listing holds the card's lock: the tool must not wait for it.
    platform_.endBackgroundTool([window = QPointer<Form1>(this), command, title] {
        if (window != nullptr) {
            window->startTool(command, title);
        }
    });
}

void Form1::startTool(const QStringList& command, const QString& title) {
    const QString tool = QFileInfo(command.first()).fileName();
    const QString shownPath = filenames::shown(command.first());
    // The terminal may end at once after the launch has returned, as without a display.
    const QPointer<Form1> window(this);
    const LaunchResult launched = platform_.launch(
        command.first(), command.mid(1), title, [window, tool, shownPath](const QString& why) {
            if (window != nullptr) {
                window->reportLaunchFailure(tool, why, shownPath);
            }
        });
    if (!launched.started) {
        reportLaunchFailure(tool, launched.error, shownPath);
        return;
    }
    namesOutOfDate_ = true;
}

void Form1::reportLaunchFailure(const QString& tool, const QString& why, const QString& shownPath) {
    platform_.showMessage({kTitle, tr("Could not start %1:\n%2\n\n%3").arg(tool, why, shownPath),
                           MessageButtons::Ok, MessageIcon::Critical});
}

void Form1::lstDriveList_Change() {
    const QString drive = lstDriveList->currentDrive();
    if (!lstDirectoryList->openDrive(drive)) {
        // Keep the chain whole: the drive list goes back to the drive still shown.
        lstDriveList->restorePreviousDrive();
        return;
    }
    warnOnceIfUnsaved(settings_.writeDrive(drive));
}

void Form1::lstDirectoryList_Change() {
    lstFileList->setPath(lstDirectoryList->path(), &lstDirectoryList->listing());
    showDriveOf(lstDirectoryList->path());
    warnOnceIfUnsaved(settings_.writeDirectory(lstDirectoryList->path()));
}

void Form1::refreshDrives() {
    const QList<Drive> drives = platform_.drives();
    lstDriveList->setDrives(drives);
    QStringList roots;
    for (const Drive& drive : drives) {
        roots.append(drive.root);
    }
    lstDirectoryList->setDriveRoots(roots);
}

void Form1::followMounts(Tell tell) {
    const Drive open = lstDriveList->currentEntry();
    refreshDrives();
    if (open.root.isEmpty()) {
        return;
    }
    if (lstDriveList->currentDrive() == open.root) {
        followMountOverTheOpenDirectory();
        return;
    }
    // The open drive is gone: as at start-up, the program's drive, else the root.
    const QString programDrive =
        drives::driveOf(lstDriveList->drives(), platform_.programDirectory()).root;
    for (const QString& fallback : {programDrive, QStringLiteral("/")}) {
        if (!fallback.isEmpty() && lstDriveList->setCurrentDrive(fallback) &&
            lstDriveList->currentDrive() == fallback) {
            break;
        }
    }
    // Told after the lists have moved: a mount change while the message is open finds them
    // on a drive that is there.
    if (tell == Tell::IfTheOpenDriveIsGone) {
        showWarning(
            tr("The drive %1 is no longer mounted. The lists now show %2.")
                .arg(DriveList::entryText(open), filenames::shown(lstDirectoryList->path())));
    }
}

void Form1::followMountOverTheOpenDirectory() {
    const QString path = lstDirectoryList->path();
    const QString holder = drives::driveOf(lstDriveList->drives(), path).root;
    if (holder.isEmpty()) {
        return;
    }
    if (holder == lstDriveList->currentDrive()) {
        followMountThatIsNotADrive();
        return;
    }
    // A file system mounted on the open directory, or above it, hides what the lists show: they
    // show the directory as it now is, on the drive that holds it, or that drive's root where
    // the new file system has no such directory.
    if (lstDirectoryList->reread()) {
        lstFileList->setPath(path, &lstDirectoryList->listing());
        showDriveOf(path);
        return;
    }
    lstDirectoryList->openDrive(holder);
}

void Form1::followMountThatIsNotADrive() {
    // A file system that is no drive (a tmpfs, a FUSE mount) may have been mounted on the open
    // directory or above it, or unmounted from there: it is followed all the same, and the
    // lists show the directory as it now is. Unchanged, they are left as they are.
    const QString path = lstDirectoryList->path();
    const DirectoryRead now = platform_.readDirectory(path);
    const DirectoryListing& shown = lstDirectoryList->listing();
    // A directory that cannot be read is left for Refresh List to tell of, as when it is removed.
    if (!now.ok ||
        (now.listing.directories == shown.directories && now.listing.files == shown.files)) {
        return;
    }
    if (lstDirectoryList->reread()) {
        lstFileList->setPath(path, &lstDirectoryList->listing());
    }
}

bool Form1::isOnTheShownDrive(const QString& directory, const Drive& shown) {
    return !shown.root.isEmpty() && drives::driveOf(platform_.drives(), directory) == shown;
}

void Form1::showDriveOf(const QString& path) {
    // A directory opened on another drive takes the drive list along, without a drive change.
    const QString drive = drives::driveOf(lstDriveList->drives(), path).root;
    if (!drive.isEmpty() && drive != lstDriveList->currentDrive()) {
        const QSignalBlocker blocker(lstDriveList);
        lstDriveList->setCurrentDrive(drive);
    }
}

void Form1::lstFileType_Click() {
    const QString text = lstFileType->currentText();
    lstFileList->setPattern(transfer::filePattern(text));
    warnOnceIfUnsaved(settings_.writeFileType(text));
}

void Form1::lstFileList_Click() {
    const QString name = lstFileList->selectedName();
    if (!name.isEmpty()) {
        txtFileName->setText(filenames::shown(name));
    }
}

void Form1::btnRefreshFileList_Click() {
    // A change of the mount table that was not seen is caught up with first.
    followMounts(Tell::IfTheOpenDriveIsGone);
    lstFileList->refresh();
    // The card may have changed too, by a copy or in its reader.
    readVolumeNames();
}

void Form1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_ && windowHandle() != nullptr) {
        shownOnce_ = true;
        windowHandle()->installEventFilter(this);
    }
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
    // Once the window is on the screen and the events of its start are handled: the start
    // waits for nothing.
    if (watched == windowHandle() && event->type() == QEvent::Expose &&
        windowHandle()->isExposed()) {
        windowHandle()->removeEventFilter(this);
        QTimer::singleShot(0, this, &Form1::readVolumeNames);
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Back from a copy's terminal: what the card holds now.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && namesOutOfDate_) {
        namesOutOfDate_ = false;
        readVolumeNames();
    }
}

void Form1::readVolumeNames() {
    const int request = ++volumeNamesRequest_;
    platform_.runToolInBackground(
        transfer::toolName(Direction::VolumeToDisk), transfer::volumeNamesArguments(),
        [window = QPointer<Form1>(this), request](const std::optional<QByteArray>& catalogue) {
            if (window.isNull() || request != window->volumeNamesRequest_) {
                return;
            }
            // A card that cannot be read without a question shows no names at all.
            window->volumeModel_->setDescriptions(catalogue ? transfer::VolumeCatalogue(*catalogue)
                                                            : transfer::VolumeCatalogue());
        });
}

void Form1::reportBrowseFailure(const QString& path, const QString& reason) {
    showWarning(tr("Cannot open the directory %1:\n%2").arg(filenames::shown(path), reason));
}

void Form1::warnOnceIfUnsaved(bool saved) {
    if (saved || toldSettingsUnsaved_) {
        return;
    }
    toldSettingsUnsaved_ = true;
    const QString why = platform_.settings().whyUnsaved();
    showWarning(tr("Settings cannot be saved, so this choice will not be remembered next time.") +
                (why.isEmpty() ? QString() : u'\n' + why));
}

void Form1::showWarning(const QString& text) {
    platform_.showMessage({kTitle, text, MessageButtons::Ok, MessageIcon::Warning});
}

}  // namespace quillfen
