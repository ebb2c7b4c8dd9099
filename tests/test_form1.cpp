#include "app/wrappingbutton.h"
#include "windowfixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

using quillfen::Form1;
using quillfen::MessageAnswer;
using quillfen::MessageButtons;
using quillfen::MessageIcon;

namespace {

int rowCount(QAbstractItemView* view) {
    return view->model()->rowCount();
}

QStringList entries(QAbstractItemView* view) {
    QStringList texts;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        texts.append(view->model()->index(row, 0).data().toString());
    }
    return texts;
}

void selectRow(QAbstractItemView* view, int row) {
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("lstCFVolume") << "lstCFVolume"
                                     << "QListView"
                                     << "" << QRect(8, 24, 41, 290);
        QTest::newRow("lstDriveList") << "lstDriveList"
                                      << "QComboBox"
                                      << "@drive1" << QRect(216, 256, 177, 21);
        QTest::newRow("lstDirectoryList") << "lstDirectoryList"
                                          << "QTreeView"
                                          << "" << QRect(216, 48, 177, 201);
        QTest::newRow("lstFileList") << "lstFileList"
                                     << "QListView"
                                     << "" << QRect(408, 48, 185, 227);
        QTest::newRow("txtFileName") << "txtFileName"
                                     << "QLineEdit"
                                     << "" << QRect(408, 294, 185, 19);
        QTest::newRow("lstFileType") << "lstFileType"
                                     << "QComboBox"
                                     << "Combo1" << QRect(408, 336, 185, 21);
        QTest::newRow("btnCopyCFVolumeToDisk")
            << "btnCopyCFVolumeToDisk"
            << "QPushButton"
            << "  --> --> --> --> -->    Copy CF Volume to Disk" << QRect(80, 96, 97, 49);
        QTest::newRow("btnCopyDiskToCFVolume")
            << "btnCopyDiskToCFVolume"
            << "QPushButton"
            << " <-- <-- <-- <-- <--    Copy Disk to CF Volume" << QRect(80, 176, 97, 49);
        QTest::newRow("cmbCFVolumeLimit") << "cmbCFVolumeLimit"
                                          << "QComboBox"
                                          << "30" << QRect(8, 344, 49, 21);
        QTest::newRow("bntExit") << "bntExit"
                                 << "QPushButton"
                                 << "Exit" << QRect(520, 376, 81, 33);
        QTest::newRow("btnRefreshFileList") << "btnRefreshFileList"
                                            << "QPushButton"
                                            << "Refresh List" << QRect(520, 30, 73, 17);
        QTest::newRow("Label3") << "Label3"
                                << "QLabel"
                                << "CF volume:" << QRect(8, 8, 81, 17);
        QTest::newRow("Label4") << "Label4"
                                << "QLabel"
                                << "Limit list of CF volumes to:" << QRect(8, 328, 137, 17);
        QTest::newRow("Label6") << "Label6"
                                << "QLabel"
                                << "Look in:" << QRect(216, 32, 49, 17);
        QTest::newRow("Label2") << "Label2"
                                << "QLabel"
                                << "Current disk files:" << QRect(408, 32, 105, 17);
        QTest::newRow("Label1") << "Label1"
                                << "QLabel"
                                << "Disk file name:" << QRect(408, 280, 81, 17);
        QTest::newRow("Label7") << "Label7"
                                << "QLabel"
                                << "Files of type:" << QRect(408, 320, 73, 17);
        QTest::newRow("Label5") << "Label5"
                                << "QLabel"
                                << "Quillfen version " QUILLFEN_TEST_VERSION
                                << QRect(208, 376, 161, 17);
        QTest::newRow("Label8") << "Label8"
                                << "QLabel"
                                << "Problems? See the README." << QRect(208, 392, 161, 17);
        QTest::newRow("Shape1") << "Shape1"
                                << "QFrame"
                                << "" << QRect(208, 24, 393, 345);
    }
    void controls() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, caption);
        QFETCH(QRect, geometry);
        WindowFixture fixture;
        Form1& form = fixture.create();
        QWidget* control = form.findChild<QWidget*>(name);
        QVERIFY2(control != nullptr, qPrintable(name));
        QVERIFY(control->inherits(kind.toLatin1()));
        QCOMPARE(control->geometry(), geometry);
        if (auto* label = qobject_cast<QLabel*>(control)) {
            QCOMPARE(label->text(), caption);
            QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        } else if (auto* button = qobject_cast<QPushButton*>(control)) {
            QCOMPARE(button->text(), caption);
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
            // The drive list starts on the working directory's drive.
            QCOMPARE(combo->currentText(), caption.replace("@", fixture.root.path() + "/"));
        }
    }

    void window() {
        WindowFixture fixture;
        Form1& form = fixture.create();
        QCOMPARE(form.windowTitle(), "Quillfen");
        QCOMPARE(form.size(), QSize(608, 416));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        auto* exit = fixture.control<QPushButton>("bntExit");
        QVERIFY(exit->isEnabled());
        QVERIFY(!fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        QVERIFY(!fixture.control<QPushButton>("btnCopyDiskToCFVolume")->isEnabled());
        QVERIFY(fixture.control<QLineEdit>("txtFileName")->text().isEmpty());
        QVERIFY(fixture.control<QListView>("lstCFVolume")
                    ->selectionModel()
                    ->selectedIndexes()
                    .isEmpty());
        QCOMPARE(fixture.control<QLabel>("Label5")->alignment(), Qt::AlignCenter);
        QCOMPARE(fixture.control<QLabel>("Label8")->alignment(), Qt::AlignCenter);
        // The frame lies under every control it surrounds.
        QCOMPARE(form.children().indexOf(fixture.control<QFrame>("Shape1")), 0);
    }

    void focusOrder() {
        WindowFixture fixture;
        Form1& form = fixture.load();
        const QStringList expected = {
            "lstCFVolume",      "lstDriveList", "lstDirectoryList",      "lstFileList",
            "txtFileName",      "lstFileType",  "btnCopyCFVolumeToDisk", "btnCopyDiskToCFVolume",
            "cmbCFVolumeLimit", "bntExit",      "btnRefreshFileList"};
        QStringList chain;
        QWidget* widget = fixture.control<QWidget>("lstCFVolume");
        while (chain.size() < expected.size()) {
            chain.append(widget->objectName());
            do {
                widget = widget->nextInFocusChain();
            } while (widget->objectName().isEmpty() || widget->parentWidget() != &form);
        }
        QCOMPARE(chain, expected);
    }

    void captionsFit() {
        WindowFixture fixture;
        Form1& form = fixture.load();
        const QFontMetrics metrics(form.font());
        QVERIFY(form.font().pointSizeF() >= 6.0);
        for (QLabel* label : form.findChildren<QLabel*>()) {
            QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->objectName()));
            QVERIFY2(metrics.height() <= label->height(), qPrintable(label->objectName()));
        }
        for (auto* button : form.findChildren<quillfen::WrappingButton*>()) {
            const QRect caption = button->captionRect();
            const QRect needed = metrics.boundingRect(
                caption, quillfen::WrappingButton::kCaptionFlags, button->displayedCaption());
            QVERIFY2(caption.contains(needed), qPrintable(button->objectName()));
            // Wrapped onto several lines, the arrows on the first.
            QVERIFY(needed.height() >= 2 * metrics.height());
            QVERIFY(button->displayedCaption().startsWith(button->text().trimmed().left(3)));
        }
        for (const char* name : {"bntExit", "btnRefreshFileList"}) {
            auto* button = fixture.control<QPushButton>(name);
            QVERIFY2(metrics.horizontalAdvance(button->text()) <= button->width() - 4, name);
        }
        // The widest volume number of the bound still shows beside the scroll bar.
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        QVERIFY(metrics.horizontalAdvance(QString::number(Form1::kVolumeEntryBound)) <=
                volumes->width() - volumes->style()->pixelMetric(QStyle::PM_ScrollBarExtent) -
                    2 * volumes->frameWidth());
    }

    void limitChoices() {
        WindowFixture fixture;
        fixture.load();
        auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
        QCOMPARE(limit->count(), 300);
        for (int i = 0; i < limit->count(); ++i) {
            QCOMPARE(limit->itemText(i), QString::number(i + 1));
        }
        QCOMPARE(limit->currentText(), "30");
        QVERIFY(limit->isEditable());
        QCOMPARE(entries(fixture.control<QListView>("lstCFVolume")).first(), "1");
        QCOMPARE(entries(fixture.control<QListView>("lstCFVolume")).last(), "30");
    }

    void volumeListFollowsLimit_data() {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<int>("entries");
        QTest::newRow("30") << "30" << 30;
        QTest::newRow("300") << "300" << 300;
        QTest::newRow("1000") << "1000" << 1000;
        QTest::newRow("12.9") << "12.9" << 12;
        QTest::newRow("12.5") << "12.5" << 12;
        QTest::newRow("leading blank") << " 30" << 30;
        QTest::newRow("0") << "0" << 0;
        QTest::newRow("-5") << "-5" << 0;
        QTest::newRow("abc") << "abc" << 0;
        QTest::newRow("0.5") << "0.5" << 0;
        QTest::newRow("just below the bound") << "9998" << 9998;
        QTest::newRow("the bound") << "9999" << Form1::kVolumeEntryBound;
        QTest::newRow("above the bound") << "10000" << Form1::kVolumeEntryBound;
        QTest::newRow("overflowing") << "1e400" << Form1::kVolumeEntryBound;
        QTest::newRow("ten thousand digits") << QString(10000, u'7') << Form1::kVolumeEntryBound;
    }
    void volumeListFollowsLimit() {
        QFETCH(QString, limit);
        QFETCH(int, entries);
        WindowFixture fixture;
        fixture.platform.memoryStore.values.insert("CF Volume Limit/CF Volume Limit", limit);
        fixture.load();
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        QCOMPARE(rowCount(volumes), entries);
        QCOMPARE(fixture.control<QComboBox>("cmbCFVolumeLimit")->currentText(), limit);
        if (entries > 0) {
            QCOMPARE(volumes->model()->index(entries - 1, 0).data().toString(),
                     QString::number(entries));
        }
    }

    void choosingLimitRebuildsAndStores() {
        WindowFixture fixture;
        fixture.load();
        auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        fixture.platform.memoryStore.writes.clear();
        limit->setCurrentIndex(limit->findText("12"));
        emit limit->activated(limit->currentIndex());
        QCOMPARE(rowCount(volumes), 12);
        QCOMPARE(fixture.platform.memoryStore.writes,
                 QStringList{"CF Volume Limit/CF Volume Limit=12"});

        // The same choice again still rebuilds, dropping the selection and the buttons.
        selectRow(volumes, 3);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        QVERIFY(fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        emit limit->activated(limit->currentIndex());
        QCOMPARE(rowCount(volumes), 12);
        QVERIFY(fixture.form->selectedVolume().isEmpty());
        QVERIFY(!fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        QVERIFY(!fixture.control<QPushButton>("btnCopyDiskToCFVolume")->isEnabled());
        QCOMPARE(fixture.platform.memoryStore.writes.size(), 2);
    }

    void keysChooseLimit() {
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
        limit->setCurrentIndex(limit->findText("20"));
        QTest::keyClick(limit, Qt::Key_Down);
        QCOMPARE(limit->currentText(), "21");
        QCOMPARE(rowCount(fixture.control<QListView>("lstCFVolume")), 21);
    }

    void typingIntoLimitChangesNothing() {
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
        fixture.platform.memoryStore.writes.clear();
        limit->lineEdit()->clear();
        QTest::keyClicks(limit->lineEdit(), "50");
        QTest::keyClick(limit->lineEdit(), Qt::Key_Return);
        QTest::keyClick(limit->lineEdit(), Qt::Key_Enter);
        QCOMPARE(limit->currentText(), "50");
        QCOMPARE(limit->count(), 300);
        QCOMPARE(rowCount(fixture.control<QListView>("lstCFVolume")), 30);
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
    }

    void focusSelectsNoVolume() {
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        fixture.control<QLineEdit>("txtFileName")->setFocus(Qt::TabFocusReason);
        volumes->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        QVERIFY(form.selectedVolume().isEmpty());
        QVERIFY(!fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        // The first arrow key picks volume 1, the next one moves on.
        QTest::keyClick(volumes, Qt::Key_Down);
        QCOMPARE(form.selectedVolume(), "1");
        QVERIFY(fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        QTest::keyClick(volumes, Qt::Key_Down);
        QCOMPARE(form.selectedVolume(), "2");
    }

    void availability_data() {
        QTest::addColumn<bool>("selectVolume");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("volume and name") << true << "GAMES" << true;
        QTest::newRow("volume only") << true << "" << false;
        QTest::newRow("name only") << false << "GAMES" << false;
        QTest::newRow("one character") << true << "x" << true;
    }
    void availability() {
        QFETCH(bool, selectVolume);
        QFETCH(QString, name);
        QFETCH(bool, enabled);
        WindowFixture fixture;
        fixture.load().show();
        if (selectVolume) {
            selectRow(fixture.control<QListView>("lstCFVolume"), 4);
        }
        QTest::keyClicks(fixture.control<QLineEdit>("txtFileName"), name);
        QCOMPARE(fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled(), enabled);
        QCOMPARE(fixture.control<QPushButton>("btnCopyDiskToCFVolume")->isEnabled(), enabled);
    }

    void emptyingNameDisables() {
        WindowFixture fixture;
        fixture.load().show();
        selectRow(fixture.control<QListView>("lstCFVolume"), 0);
        auto* name = fixture.control<QLineEdit>("txtFileName");
        QTest::keyClicks(name, "G");
        QVERIFY(fixture.control<QPushButton>("btnCopyDiskToCFVolume")->isEnabled());
        QTest::keyClick(name, Qt::Key_Backspace);
        QVERIFY(!fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        QVERIFY(!fixture.control<QPushButton>("btnCopyDiskToCFVolume")->isEnabled());
    }

    void transfer_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("fileType");
        QTest::addColumn<QString>("typedName");
        QTest::addColumn<MessageAnswer>("answer");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QStringList>("arguments");  // after the tool; {} when nothing starts
        QTest::newRow("pull, yes") << "btnCopyCFVolumeToDisk"
                                   << "*.dsk"
                                   << "GAMES" << MessageAnswer::Yes
                                   << "Copy ...\r\rCF volume: 5\rTo file:        GAMES.dsk"
                                   << QStringList{"5", "@/GAMES.dsk"};
        QTest::newRow("push, yes") << "btnCopyDiskToCFVolume"
                                   << "*.dsk"
                                   << "GAMES" << MessageAnswer::Yes
                                   << "Copy ...\r\rFile:                 GAMES.dsk\rTo CF volume: 5"
                                   << QStringList{"@/GAMES.dsk", "5"};
        QTest::newRow("pull, no") << "btnCopyCFVolumeToDisk"
                                  << "*.dsk"
                                  << "GAMES" << MessageAnswer::No
                                  << "Copy ...\r\rCF volume: 5\rTo file:        GAMES.dsk"
                                  << QStringList{};
        QTest::newRow("push, no") << "btnCopyDiskToCFVolume"
                                  << "*.tidisk"
                                  << "ab" << MessageAnswer::No
                                  << "Copy ...\r\rFile:                 ab.tidisk\rTo CF volume: 5"
                                  << QStringList{};
        QTest::newRow("all files leaves the name")
            << "btnCopyCFVolumeToDisk"
            << "All files"
            << "GAMES" << MessageAnswer::Yes << "Copy ...\r\rCF volume: 5\rTo file:        GAMES"
            << QStringList{"5", "@/GAMES"};
        QTest::newRow("capitals count as the extension")
            << "btnCopyDiskToCFVolume"
            << "*.dsk"
            << "GAMES.DSK" << MessageAnswer::Yes
            << "Copy ...\r\rFile:                 GAMES.DSK\rTo CF volume: 5"
            << QStringList{"@/GAMES.DSK", "5"};
    }
    void transfer() {
        QFETCH(QString, button);
        QFETCH(QString, fileType);
        QFETCH(QString, typedName);
        QFETCH(MessageAnswer, answer);
        QFETCH(QString, prompt);
        QFETCH(QStringList, arguments);
        WindowFixture fixture;
        fixture.platform.memoryStore.values.insert("File Type List Box/File Type List Box",
                                                   fileType);
        Form1& form = fixture.load();
        form.show();
        selectRow(fixture.control<QListView>("lstCFVolume"), 4);
        QTest::keyClicks(fixture.control<QLineEdit>("txtFileName"), typedName);
        fixture.platform.answers.enqueue(answer);
        QTest::mouseClick(fixture.control<QPushButton>(button.toLatin1()), Qt::LeftButton);

        QCOMPARE(fixture.platform.messages.size(), 1);
        const quillfen::Message& question = fixture.platform.messages.first();
        QCOMPARE(question.title, "Quillfen");
        QCOMPARE(question.text, prompt);
        QCOMPARE(question.buttons, MessageButtons::YesNo);
        QCOMPARE(question.icon, MessageIcon::Question);
        QCOMPARE(fixture.control<QLineEdit>("txtFileName")->text(), typedName);
        if (arguments.isEmpty()) {
            QVERIFY(fixture.platform.launches.isEmpty());
            return;
        }
        QCOMPARE(fixture.platform.launches.size(), 1);
        const QString tool = button == "btnCopyCFVolumeToDisk" ? "volpull.exe" : "volpush.exe";
        QCOMPARE(fixture.platform.launches.first().program,
                 fixture.platform.programDir + "/" + tool);
        arguments.replaceInStrings("@", fixture.drive(1));
        QCOMPARE(fixture.platform.launches.first().arguments, arguments);
    }

    void hostileNameArrivesIntact() {
        WindowFixture fixture;
        fixture.platform.memoryStore.values.insert("File Type List Box/File Type List Box",
                                                   "All files");
        fixture.load().show();
        selectRow(fixture.control<QListView>("lstCFVolume"), 1);
        const QString hostile = "x\" ; touch pwned `id` $(id) $HOME 'q'\ny";
        fixture.control<QLineEdit>("txtFileName")->setText(hostile);
        fixture.platform.answers.enqueue(MessageAnswer::Yes);
        fixture.form->btnCopyDiskToCFVolume_Click();
        QCOMPARE(fixture.platform.launches.size(), 1);
        QCOMPARE(fixture.platform.launches.first().arguments,
                 (QStringList{fixture.drive(1) + "/" + hostile, "2"}));
    }

    void failedLaunchIsReported_data() {
        QTest::addColumn<bool>("removeTool");
        QTest::addColumn<QString>("reason");
        QTest::newRow("launch refused") << false << "Permission denied";
        QTest::newRow("tool removed after start-up") << true << "No such file or directory";
    }
    void failedLaunchIsReported() {
        QFETCH(bool, removeTool);
        QFETCH(QString, reason);
        WindowFixture fixture;
        if (removeTool) {
            fixture.platform.launchForReal = true;
        } else {
            fixture.platform.launchResult = {false, reason};
        }
        QVERIFY(fixture.create().Form_Load());
        if (removeTool) {
            QVERIFY(QFile::remove(fixture.platform.programDir + "/volpush.exe"));
        }
        fixture.pickVolume(2);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        fixture.platform.answers.enqueue(MessageAnswer::Yes);
        fixture.form->btnCopyDiskToCFVolume_Click();
        QCOMPARE(fixture.platform.messages.size(), 2);
        const quillfen::Message& report = fixture.platform.messages.at(1);
        QCOMPARE(report.title, "Quillfen");
        QCOMPARE(report.icon, MessageIcon::Critical);
        QVERIFY(report.text.contains("volpush.exe"));
        QVERIFY(report.text.contains(reason));
        QVERIFY(!fixture.platform.endStatus);
    }

    void copyWithoutVolumeDoesNothing() {
        WindowFixture fixture;
        fixture.load();
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        fixture.platform.answers.enqueue(MessageAnswer::Yes);
        fixture.form->btnCopyCFVolumeToDisk_Click();
        fixture.form->btnCopyDiskToCFVolume_Click();
        QVERIFY(fixture.platform.messages.isEmpty());
        QVERIFY(fixture.platform.launches.isEmpty());
    }

    void exitEndsAtOnceWritingNothing() {
        WindowFixture fixture;
        fixture.load().show();
        fixture.platform.memoryStore.writes.clear();
        QTest::mouseClick(fixture.control<QPushButton>("bntExit"), Qt::LeftButton);
        QCOMPARE(fixture.platform.endStatus, std::optional<int>(0));
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
        QVERIFY(fixture.platform.messages.isEmpty());
    }

    void keysPressTheFocusedButton_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void keysPressTheFocusedButton() {
        QFETCH(int, key);
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        volumes->setFocus();
        QTest::keyClick(volumes, Qt::Key_Space);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        auto* push = fixture.control<QPushButton>("btnCopyDiskToCFVolume");
        push->setFocus();
        fixture.platform.answers.enqueue(MessageAnswer::Yes);
        QTest::keyClick(push, Qt::Key(key));
        QTRY_COMPARE(fixture.platform.launches.size(), 1);
        QCOMPARE(fixture.platform.launches.first().arguments.last(), "1");

        auto* exit = fixture.control<QPushButton>("bntExit");
        exit->setFocus();
        QTest::keyClick(exit, Qt::Key(key));
        QTRY_COMPARE(fixture.platform.endStatus, std::optional<int>(0));
    }

    void unsavedSettingsToldOnce() {
        WindowFixture fixture;
        fixture.platform.memoryStore.failWrites = true;
        fixture.load();
        auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
        emit limit->activated(limit->findText("40"));
        emit limit->activated(limit->findText("50"));
        QCOMPARE(fixture.platform.messages.size(), 1);
        QCOMPARE(fixture.platform.messages.first().title, "Quillfen");
        QVERIFY(fixture.platform.messages.first().text.contains("cannot be saved"));
        // The program goes on all the same.
        QVERIFY(!fixture.platform.endStatus);
        QCOMPARE(rowCount(fixture.control<QListView>("lstCFVolume")), 30);
    }

    void accessibleNames() {
        WindowFixture fixture;
        fixture.create();
        QCOMPARE(fixture.control<QWidget>("lstCFVolume")->accessibleName(), "CF volume");
        QCOMPARE(fixture.control<QWidget>("txtFileName")->accessibleName(), "Disk file name");
        QCOMPARE(fixture.control<QWidget>("btnCopyCFVolumeToDisk")->accessibleName(),
                 "Copy CF Volume to Disk");
        QCOMPARE(fixture.control<QWidget>("btnCopyDiskToCFVolume")->accessibleName(),
                 "Copy Disk to CF Volume");
    }
};

QTEST_MAIN(WindowTest)
#include "test_form1.moc"
