#pragma once

#include "platform/platform.h"
#include "settings/storedsettings.h"
#include "transfer/choices.h"
#include "transfer/transfer.h"

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace quillfen {

class ChoiceCombo;
class DirectoryList;
class DriveList;
class FileList;
class NumberListModel;
class VolumeList;
class WrappingButton;

// The program's only window. Handlers are named after their control and event.
class Form1 final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kVolumeEntryBound = transfer::kVolumeEntryBound;
    static constexpr int kLimitChoices = 300;
    // Pixels of the limit combo's drop-down arrow, the field taking the rest.
    static constexpr int kLimitArrowWidth = 13;

    explicit Form1(Platform& platform, QWidget* parent = nullptr);
    ~Form1() override;

    // Brings the window to the state the user left it in. False when the program must end.
    bool Form_Load();

    void fillLimitChoices();
    void buildVolumeList();
    void addFileTypes();

    void cmbCFVolumeLimit_click();
    void bntExit_Click();
    void lstCFVolume_Click();
    void txtFileName_Change();
    void btnCopyCFVolumeToDisk_Click();
    void btnCopyDiskToCFVolume_Click();
    void lstDriveList_Change();
    void lstDirectoryList_Change();
    void lstFileType_Click();
    void lstFileList_Click();
    void btnRefreshFileList_Click();

    // The volume of the selected entry, empty when none is selected.
    QString selectedVolume() const;
    // How far the layout has grown beyond its size at 96 DPI, for a large desktop font.
    qreal layoutScale() const { return layoutScale_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Has the pull tool list what the card's volumes hold, in the background and without a
    // question; the answer of the latest request alone is shown.
    void readVolumeNames();
    void createControls();
    // Puts a control in its place, given in twips, and keeps the place for another scale.
    void place(QWidget* control, const QRect& twips);
    void layOut(qreal scale);
    void fitToTheDesktopFont();
    void runTransfer(transfer::Direction direction);
    void startTool(const QStringList& command, const QString& title);
    void reportLaunchFailure(const QString& tool, const QString& why, const QString& shownPath);
    void applyAvailability();
    void refreshDrives();
    enum class Tell { IfTheOpenDriveIsGone, Nothing };
    void followMounts(Tell tell);
    void followMountOverTheOpenDirectory();
    void followMountThatIsNotADrive();
    bool isOnTheShownDrive(const QString& directory, const Drive& shown);
    void showWorkingDirectoryIfNoneOpen();
    void showDriveOf(const QString& path);
    void reportBrowseFailure(const QString& path, const QString& reason);
    // Tells, the first time only, that a setting could not be saved.
    void warnOnceIfUnsaved(bool saved);
    void showWarning(const QString& text);

    struct Placement {
        QWidget* control;
        QRect twips;
    };
    QList<Placement> placements_;
    qreal layoutScale_ = 1.0;

    Platform& platform_;
    settings::StoredSettings settings_;
    bool toldSettingsUnsaved_ = false;
    bool shownOnce_ = false;
    int volumeNamesRequest_ = 0;
    // A copy was started: the card is read again when the window is next active.
    bool namesOutOfDate_ = false;

    VolumeList* lstCFVolume = nullptr;
    NumberListModel* volumeModel_ = nullptr;
    DriveList* lstDriveList = nullptr;
    DirectoryList* lstDirectoryList = nullptr;
    FileList* lstFileList = nullptr;
    QLineEdit* txtFileName = nullptr;
    ChoiceCombo* lstFileType = nullptr;
    WrappingButton* btnCopyCFVolumeToDisk = nullptr;
    WrappingButton* btnCopyDiskToCFVolume = nullptr;
    ChoiceCombo* cmbCFVolumeLimit = nullptr;
    QPushButton* bntExit = nullptr;
    QPushButton* btnRefreshFileList = nullptr;
};

}  // namespace quillfen
