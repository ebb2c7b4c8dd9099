/*
 * Tests the main window, Form1, by driving its controls through a WindowFixture whose test
 * platform records what the window does: each memory-store write as "key=value", each message,
 * each launch of a tool and each background run. Every test builds its own fixture. create() only
 * builds the window, for checks of layout and names, while load() gives the started window, with
 * its restored settings and a volume list of 30 entries. Tests that need a message answered queue
 * the answer on the platform before the click that asks the question. Data-driven tests pair a
 * *_data slot with the slot of the same name, and QtTest runs the slot once for each row.
 */
#include "app/browsing.h"
#include "app/wrappingbutton.h"
#include "copyavailability.h"
#include "storedlimits.h"
#include "windowfixture.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QWheelEvent>

using quillfen::Form1;
using quillfen::MessageAnswer;
using quillfen::MessageButtons;
using quillfen::MessageIcon;

namespace {

// Counts the rows of the model behind the view, whether or not they are scrolled into sight, so a
// limit of 40 gives 40 even in a short list.
int rowCount(QAbstractItemView* view) {
    return view->model()->rowCount();
}

// Reads the column 0 display text of every row, in row order; with the default limit this gives
// "1" first and "30" last.
QStringList entries(QAbstractItemView* view) {
    QStringList texts;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        texts.append(view->model()->index(row, 0).data().toString());
    }
    return texts;
}

// Negative values that no Qt key code takes, so the int key column of keysStepFromTheShownEntry
// can also hold a wheel notch. Toward the user is sent as an angle delta of -120 and steps to the
// next entry (30 to 31); away from the user is +120 and steps back.
constexpr int kWheelTowardUser = -1;
constexpr int kWheelAwayFromUser = -2;

// Clicks a row the way a user would, so the window's own click handling makes the choice. scrollTo
// comes first because visualRect of a row outside the viewport gives a point the click would miss.
void selectRow(QAbstractItemView* view, int row) {
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

}  // namespace

// Each slot builds a fresh fixture and window, so no setting, selection or recorded write carries
// from one test or data row to the next.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // One row for each named control: its Qt class, the caption compared for labels, buttons and
    // combo boxes, and its geometry within the window. An "@" in a caption stands for the
    // fixture's root path followed by "/".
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
        // The version text is joined to the caption at compile time from the QUILLFEN_TEST_VERSION
        // macro, so the label must show exactly that string.
        QTest::newRow("Label5") << "Label5"
                                << "QLabel"
                                << "Quillfen version " QUILLFEN_TEST_VERSION
                                << QRect(208, 376, 161, 17);
        QTest::newRow("Label8") << "Label8"
                                << "QLabel"
                                << "Problems? See man quillfen" << QRect(208, 392, 161, 17);
        QTest::newRow("Shape1") << "Shape1"
                                << "QFrame"
                                << "" << QRect(208, 24, 393, 345);
    }
    // Finds the control by objectName and checks its class through inherits(), which also accepts
    // subclasses, and its geometry, which is relative to the window. Edit fields, views and the
    // frame are checked for class and geometry only.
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
        // Labels never take focus, and buttons are neither default nor auto-default, so Return
        // typed in another control never presses a button on its own.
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

    // Checks the started window before any user action: a fixed size, since minimum and maximum
    // are the same, both copy buttons off because no volume and no name are chosen, and no volume
    // selected.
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

    // Walks nextInFocusChain from the volume list and keeps only named widgets whose parent is the
    // window itself. This skips inner widgets such as a combo box's line edit or a view's
    // viewport, which also sit in the chain. It collects 11 names and compares them in order.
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

    // The limit box offers 300 entries whose text at index i is i + 1, is editable so a number can
    // be typed, and starts at 30 when nothing is stored, giving volumes "1" to "30".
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

    // Each row from storedLimits() gives a stored text and the number of volume entries the window
    // must build from it.
    void volumeListFollowsLimit_data() {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<int>("entries");
        for (const StoredLimit& limit : storedLimits()) {
            QTest::newRow(limit.name) << limit.text << limit.entries;
        }
    }
    // The stored value goes into the memory store before load(), so start-up reads it. The box
    // must show the stored text as it stands, and the last row must read the count, for example
    // row 11 reads "12" for 12 entries. With 0 entries there is no last row to check.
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

    // Writes made during start-up are cleared first, so the list holds only what the choice of
    // "12" writes: one "key=value" entry for the limit.
    void choosingLimitRebuildsAndStores() {
        WindowFixture fixture;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        fixture.platform.memoryStore.writes.clear();
        WindowFixture::chooseFromList(limit, "12");
        QCOMPARE(limit->currentText(), "12");
        QCOMPARE(rowCount(volumes), 12);
        QCOMPARE(fixture.platform.memoryStore.writes,
                 QStringList{"CF Volume Limit/CF Volume Limit=12"});

        // The same choice again, over a typed text, still rebuilds: the selection and the
        // buttons go.
        selectRow(volumes, 3);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        QVERIFY(fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        limit->setFocus();
        QTest::keyClicks(limit, "45");
        WindowFixture::chooseFromList(limit, "12", WindowFixture::Choose::ByReturn);
        QCOMPARE(limit->currentText(), "12");
        QCOMPARE(rowCount(volumes), 12);
        QVERIFY(fixture.form->selectedVolume().isEmpty());
        QVERIFY(!fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        QVERIFY(!fixture.control<QPushButton>("btnCopyDiskToCFVolume")->isEnabled());
        QCOMPARE(fixture.platform.memoryStore.writes.size(), 2);
    }

    // Each row names a combo box, an optional stored or typed text, a key or wheel notch and the
    // entry the step must choose.
    void keysStepFromTheShownEntry_data() {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QString>("stored");  // before start-up; empty: nothing stored
        QTest::addColumn<QString>("typed");   // into the field after start-up
        QTest::addColumn<int>("key");         // with its modifiers, or a notch of the wheel
        QTest::addColumn<QString>("chosen");  // empty: nothing is chosen
        const QString limit = "cmbCFVolumeLimit";
        const QString type = "lstFileType";
        // Steps start from the entry the field shows: 30 goes to 31 with Down, the wheel toward
        // the user or Page Down, and to 29 with Up.
        QTest::newRow("restored 30, Down") << limit << "30"
                                           << "" << int(Qt::Key_Down) << "31";
        QTest::newRow("restored 30, Up") << limit << "30"
                                         << "" << int(Qt::Key_Up) << "29";
        QTest::newRow("restored 30, wheel") << limit << "30"
                                            << "" << kWheelTowardUser << "31";
        QTest::newRow("restored 30, Page Down") << limit << "30"
                                                << "" << int(Qt::Key_PageDown) << "31";
        QTest::newRow("typed 45, Down") << limit << ""
                                        << "45" << int(Qt::Key_Down) << "46";
        // 300 is the last entry, so Down chooses nothing, the text stays and nothing is written.
        QTest::newRow("restored 300, Down: the last entry stays") << limit << "300"
                                                                  << "" << int(Qt::Key_Down) << "";
        // A text that is no entry goes to the nearest entry in the step's direction.
        QTest::newRow("restored 1000, wheel away from the user")
            << limit << "1000"
            << "" << kWheelAwayFromUser << "300";
        QTest::newRow("restored 1000, wheel towards the user: no entry beyond")
            << limit << "1000"
            << "" << kWheelTowardUser << "";
        // Each limit step is added twice, once as a stored value and once typed after start-up,
        // and both must behave alike. A negative step uses Up and any other uses Down, and a
        // chosen value of 0 means no entry is chosen.
        for (const LimitStep& step : limitSteps()) {
            const int key = step.by < 0 ? Qt::Key_Up : Qt::Key_Down;
            const QString chosen = step.chosen == 0 ? QString() : QString::number(step.chosen);
            QTest::addRow("restored %s", step.name) << limit << step.text << "" << key << chosen;
            QTest::addRow("typed %s", step.name) << limit << "" << step.text << key << chosen;
        }
        // For the file type box, Down from *.dsk gives All files and Up from All files gives
        // *.dsk, whether the text was restored or typed.
        QTest::newRow("restored *.dsk, Down") << type << "*.dsk"
                                              << "" << int(Qt::Key_Down) << "All files";
        QTest::newRow("typed *.dsk, Down") << type << ""
                                           << "*.dsk" << int(Qt::Key_Down) << "All files";
        QTest::newRow("restored All files, Up") << type << "All files"
                                                << "" << int(Qt::Key_Up) << "*.dsk";
        // A type that is no entry starts at the first entry.
        QTest::newRow("typed Combo1, Down") << type << ""
                                            << "Combo1" << int(Qt::Key_Down) << "*.tidisk";
        // The arrows of the keypad (without Num Lock) step as the others do.
        const int keypadUp = (Qt::KeypadModifier | Qt::Key_Up).toCombined();
        const int keypadDown = (Qt::KeypadModifier | Qt::Key_Down).toCombined();
        const int keypadPageUp = (Qt::KeypadModifier | Qt::Key_PageUp).toCombined();
        QTest::newRow("typed 45, keypad Down") << limit << ""
                                               << "45" << keypadDown << "46";
        QTest::newRow("restored 30, keypad Page Up") << limit << "30"
                                                     << "" << keypadPageUp << "29";
        QTest::newRow("restored 1000, keypad Up") << limit << "1000"
                                                  << "" << keypadUp << "300";
        QTest::newRow("typed *.dsk, keypad Down") << type << ""
                                                  << "*.dsk" << keypadDown << "All files";
        QTest::newRow("restored All files, keypad Up") << type << "All files"
                                                       << "" << keypadUp << "*.dsk";
    }
    // Picks the settings key from the box under test, stores the text only when the row gives one,
    // and replaces the field's text with the typed one through Ctrl+A. The text shown is read only
    // after that, so each step is measured from what the user sees.
    void keysStepFromTheShownEntry() {
        QFETCH(QString, combo);
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(int, key);
        QFETCH(QString, chosen);
        const bool isLimit = combo == "cmbCFVolumeLimit";
        const QString entry =
            isLimit ? "CF Volume Limit/CF Volume Limit" : "File Type List Box/File Type List Box";
        WindowFixture fixture;
        if (!stored.isEmpty()) {
            fixture.platform.memoryStore.values.insert(entry, stored);
        }
        Form1& form = fixture.load();
        form.show();
        auto* box = fixture.control<QComboBox>(combo.toLatin1());
        box->setFocus();
        if (!typed.isEmpty()) {
            QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(box, typed);
        }
        const QString shown = box->currentText();
        // Writes are cleared after set-up, so only writes made by the step itself are counted.
        fixture.platform.memoryStore.writes.clear();
        if (key == kWheelTowardUser || key == kWheelAwayFromUser) {
            // One wheel notch is 120 in Qt's angle delta. The event carries the local point (5, 5)
            // and the same point mapped to global coordinates, and is sent straight to the box.
            const QPoint notch(0, key == kWheelTowardUser ? -120 : 120);
            QWheelEvent wheel(QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)), {}, notch,
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(box, &wheel);
        } else {
            const QKeyCombination pressed = QKeyCombination::fromCombined(key);
            QTest::keyClick(box, pressed.key(), pressed.keyboardModifiers());
        }
        // When no entry may be chosen, the text must stay as shown and nothing may be written.
        if (chosen.isEmpty()) {
            QCOMPARE(box->currentText(), shown);
            QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
            return;
        }
        // A chosen entry is written once as "entry=chosen". A limit rebuilds the volume list to
        // that many rows; a type sets the file list's pattern, with All files given as "*.*".
        QCOMPARE(box->currentText(), chosen);
        QCOMPARE(fixture.platform.memoryStore.writes, QStringList{entry + "=" + chosen});
        if (isLimit) {
            QCOMPARE(rowCount(fixture.control<QListView>("lstCFVolume")), chosen.toInt());
        } else {
            QCOMPARE(fixture.control<quillfen::FileList>("lstFileList")->pattern(),
                     chosen == "All files" ? "*.*" : chosen);
        }
    }

    // The open list marks the entry that the field shows, restored or typed, whichever entry
    // was chosen last.
    void openListMarksTheShownEntry_data() {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QString>("stored");  // before start-up; empty: nothing stored
        QTest::addColumn<QString>("typed");   // into the field after start-up
        QTest::addColumn<int>("key");         // that opens the list
        const QString limit = "cmbCFVolumeLimit";
        const QString type = "lstFileType";
        const int altDown = (Qt::AltModifier | Qt::Key_Down).toCombined();
        QTest::newRow("restored 30, Alt+Down") << limit << "30"
                                               << "" << altDown;
        QTest::newRow("restored 30, F4") << limit << "30"
                                         << "" << int(Qt::Key_F4);
        QTest::newRow("typed 45") << limit << ""
                                  << "45" << altDown;
        // With 12 restored and 7 typed, the open list must mark 7, because the typed text is what
        // the field shows.
        QTest::newRow("restored 12, typed 7") << limit << "12"
                                              << "7" << altDown;
        QTest::newRow("restored All files") << type << "All files"
                                            << "" << altDown;
        QTest::newRow("typed *.dsk") << type << ""
                                     << "*.dsk" << int(Qt::Key_F4);
    }
    // Waits for the window to be active, since the popup opens from the focused box. QTRY_VERIFY
    // polls until the popup view is visible. Both the current entry and the single selected entry
    // must be the one the field shows. Opening must change no text and write nothing, and
    // hidePopup closes the list before the fixture is destroyed.
    void openListMarksTheShownEntry() {
        QFETCH(QString, combo);
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(int, key);
        const QString entry = combo == "cmbCFVolumeLimit" ? "CF Volume Limit/CF Volume Limit"
                                                          : "File Type List Box/File Type List Box";
        WindowFixture fixture;
        if (!stored.isEmpty()) {
            fixture.platform.memoryStore.values.insert(entry, stored);
        }
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* box = fixture.control<QComboBox>(combo.toLatin1());
        box->setFocus();
        if (!typed.isEmpty()) {
            QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(box, typed);
        }
        const QString shown = box->currentText();
        fixture.platform.memoryStore.writes.clear();
        const QKeyCombination pressed = QKeyCombination::fromCombined(key);
        QTest::keyClick(box, pressed.key(), pressed.keyboardModifiers());
        QAbstractItemView* list = box->view();
        QTRY_VERIFY(list->isVisible());
        QCOMPARE(list->currentIndex().data().toString(), shown);
        QCOMPARE(list->selectionModel()->selectedIndexes().size(), 1);
        QCOMPARE(list->selectionModel()->selectedIndexes().first().data().toString(), shown);
        // Opening the list chooses nothing.
        QCOMPARE(box->currentText(), shown);
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
        box->hidePopup();
    }

    // Typing, Return and leaving the field choose nothing; the chosen volume stays.
    void typedTextChoosesNothing_data() {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QString>("storedType");
        QTest::addColumn<QString>("typed");  // empty: the field is only entered and left
        QTest::newRow("limit 50") << "cmbCFVolumeLimit"
                                  << "*.tidisk"
                                  << "50";
        QTest::newRow("limit entered and left") << "cmbCFVolumeLimit"
                                                << "*.tidisk"
                                                << "";
        QTest::newRow("limit abc") << "cmbCFVolumeLimit"
                                   << "*.tidisk"
                                   << "abc";
        QTest::newRow("type *.dsk") << "lstFileType"
                                    << "*.tidisk"
                                    << "*.dsk";
        QTest::newRow("type All files") << "lstFileType"
                                        << "*.tidisk"
                                        << "All files";
        QTest::newRow("type entered and left, All files stored") << "lstFileType"
                                                                 << "All files"
                                                                 << "";
    }
    // Makes three files in an images folder on drive 1 and stores that folder and a file type
    // before start-up. It then picks volume row 4 ("5") and file row 1, which puts "b.tidisk" in
    // the name field and turns the copy buttons on.
    void typedTextChoosesNothing() {
        QFETCH(QString, combo);
        QFETCH(QString, storedType);
        QFETCH(QString, typed);
        WindowFixture fixture;
        const QString images = fixture.drive(1) + "/images";
        for (const char* name : {"a.tidisk", "b.tidisk", "c.dsk"}) {
            WindowFixture::touch(images + "/" + name);
        }
        fixture.platform.memoryStore.values.insert("Directory List Box/Directory List Box", images);
        fixture.platform.memoryStore.values.insert("File Type List Box/File Type List Box",
                                                   storedType);
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        auto* files = fixture.control<quillfen::FileList>("lstFileList");
        selectRow(volumes, 4);
        selectRow(files, 1);
        const QString pattern = files->pattern();
        QCOMPARE(fixture.control<QLineEdit>("txtFileName")->text(), "b.tidisk");
        QVERIFY(fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        fixture.platform.memoryStore.writes.clear();

        // The click gives the box focus the way a user would. After optional typing, Return,
        // keypad Enter, Tab to the next control and activating another top-level window cover
        // every way of leaving the field without a choice.
        auto* box = fixture.control<QComboBox>(combo.toLatin1());
        QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
        QVERIFY(box->hasFocus());
        if (!typed.isEmpty()) {
            QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(box, typed);
        }
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClick(box, Qt::Key_Enter, Qt::KeypadModifier);
        // The focus goes on to the next control, then the window loses it.
        QTest::keyClick(box, Qt::Key_Tab);
        QVERIFY(!box->hasFocus());
        QWidget elsewhere;
        elsewhere.show();
        elsewhere.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
        QVERIFY(!form.isActiveWindow());

        // None of this may write, rebuild the 30 entries, drop volume 5 or the selected file, turn
        // a button off or change the file pattern. The typed text stays in the field.
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
        QCOMPARE(rowCount(volumes), 30);
        QCOMPARE(form.selectedVolume(), "5");
        QVERIFY(fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        QVERIFY(fixture.control<QPushButton>("btnCopyDiskToCFVolume")->isEnabled());
        QCOMPARE(files->pattern(), pattern);
        QCOMPARE(files->selectedName(), "b.tidisk");
        if (!typed.isEmpty()) {
            QCOMPARE(box->currentText(), typed);
        }
    }

    // Sets a name first, so a volume selected by focus alone would turn the copy button on.
    // processEvents lets the focus change finish before the checks.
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
        // No entry is current before one is picked: the current entry is the one announced.
        QVERIFY(!volumes->currentIndex().isValid());
        QVERIFY(!fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        // The first arrow key picks volume 1, the next one moves on.
        QTest::keyClick(volumes, Qt::Key_Down);
        QCOMPARE(form.selectedVolume(), "1");
        QVERIFY(fixture.control<QPushButton>("btnCopyCFVolumeToDisk")->isEnabled());
        QTest::keyClick(volumes, Qt::Key_Down);
        QCOMPARE(form.selectedVolume(), "2");
    }

    // Page Down moves a page below the first entry, and the page height depends on the list's
    // size, so the row gives no exact volume.
    void keysPickFromNothing_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("picked");
        QTest::newRow("Down") << int(Qt::Key_Down) << "1";
        QTest::newRow("Up") << int(Qt::Key_Up) << "1";
        QTest::newRow("Home") << int(Qt::Key_Home) << "1";
        QTest::newRow("End") << int(Qt::Key_End) << "30";
        QTest::newRow("Page Down") << int(Qt::Key_PageDown) << "";  // a page below the first
    }
    // Whatever the key picks must also become the current entry, so the selection and the keyboard
    // position agree.
    void keysPickFromNothing() {
        QFETCH(int, key);
        QFETCH(QString, picked);
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        volumes->setFocus(Qt::TabFocusReason);
        QTest::keyClick(volumes, Qt::Key(key));
        // With no exact volume expected, the test only checks that something past volume 1 was
        // picked.
        if (picked.isEmpty()) {
            QVERIFY(form.selectedVolume().toInt() > 1);
        } else {
            QCOMPARE(form.selectedVolume(), picked);
        }
        QCOMPARE(volumes->currentIndex().data().toString(), form.selectedVolume());
    }

    // Down picks row 0 while the list has focus. pickVolume(2) then picks row 2 while focus is
    // elsewhere, and the current entry stays on row 0 until the list is focused again. On return
    // the picked row becomes current, so Down moves from row 2 to row 3, volume "4".
    void comingBackMakesThePickedEntryCurrent() {
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        volumes->setFocus(Qt::TabFocusReason);
        QTest::keyClick(volumes, Qt::Key_Down);
        fixture.control<QLineEdit>("txtFileName")->setFocus(Qt::TabFocusReason);
        fixture.pickVolume(2);
        QCOMPARE(volumes->currentIndex().row(), 0);
        volumes->setFocus(Qt::BacktabFocusReason);
        QCOMPARE(volumes->currentIndex().row(), 2);
        QTest::keyClick(volumes, Qt::Key_Down);
        QCOMPARE(form.selectedVolume(), "4");
    }

    // Rows come from copyAvailabilities(): whether a volume is selected, the typed name and
    // whether copying is possible.
    void availability_data() {
        QTest::addColumn<bool>("selectVolume");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("enabled");
        for (const CopyAvailability& row : copyAvailabilities()) {
            QTest::newRow(row.name) << row.volumeSelected << row.typedName << row.available;
        }
    }
    // Volume row 4 is selected only when the row asks for it. Both copy buttons must follow the
    // same rule for every combination.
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

    // Typing one letter turns the buttons on, and Backspace leaves the name empty, which must turn
    // both off again.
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

    // The prompt uses \r as line breaks. "@" in the arguments stands for drive 1, and an empty
    // list means no launch. The file type's extension is added to the name unless the type is All
    // files or the name already ends with it in any case: "GAMES" with *.dsk becomes GAMES.dsk,
    // while "GAMES.DSK" stays as typed.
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
    // The question must be a Yes/No question titled "Quillfen", and the name field keeps the text
    // as typed, without the added extension. The tool is volpull.exe for the pull button and
    // volpush.exe for the push button, run from the platform's program folder.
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
        // Replaces "@" with drive 1's path. The pull tool takes the volume and then the file, and
        // the push tool the file and then the volume.
        arguments.replaceInStrings("@", fixture.drive(1));
        QCOMPARE(fixture.platform.launches.first().arguments, arguments);
        // The terminal's title names the tool, the volume and the file.
        const bool pull = tool == "volpull.exe";
        // section('/', -1) keeps the text after the last slash. For "pull, yes" this gives
        // GAMES.dsk and the title "volpull.exe: volume 5 to GAMES.dsk".
        const QString file = (pull ? arguments.last() : arguments.first()).section('/', -1);
        QCOMPARE(
            fixture.platform.launches.first().title,
            pull ? "volpull.exe: volume 5 to " + file : "volpush.exe: " + file + " to volume 5");
    }

    // With All files stored no extension is added, so the name must reach the tool unchanged, as a
    // single argument after the drive path, even with quotes, semicolons, backticks, dollar forms
    // and a newline in it. Row 1 gives volume "2". The handler is called directly instead of
    // through a click.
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

    // Three ways a launch can fail, each with the reason text the report must quote.
    void failedLaunchIsReported_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        QTest::newRow("launch refused") << "refused"
                                        << "Permission denied";
        QTest::newRow("tool removed after start-up") << "removed"
                                                     << "No such file or directory";
        // Told by the platform after the launch has returned.
        QTest::newRow("the terminal ended at once")
            << "ended"
            << "The terminal xterm ended at once with status 1.\nDISPLAY is not set";
    }
    // "removed" lets the platform launch for real and deletes volpush.exe after start-up
    // succeeded. "refused" makes the launch return false with the reason. "ended" lets the launch
    // succeed and then calls its failedAtOnce callback with the reason, the way the platform
    // reports a terminal that stops at once.
    void failedLaunchIsReported() {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        WindowFixture fixture;
        if (how == "removed") {
            fixture.platform.launchForReal = true;
        } else if (how == "refused") {
            fixture.platform.launchResult = {false, reason};
        }
        QVERIFY(fixture.create().Form_Load());
        if (how == "removed") {
            QVERIFY(QFile::remove(fixture.platform.programDir + "/volpush.exe"));
        }
        fixture.pickVolume(2);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        fixture.platform.answers.enqueue(MessageAnswer::Yes);
        fixture.form->btnCopyDiskToCFVolume_Click();
        // At this point only the question has been shown. The callback must exist, and calling it
        // brings the report.
        if (how == "ended") {
            QCOMPARE(fixture.platform.messages.size(), 1);
            QCOMPARE(fixture.platform.launches.size(), 1);
            QVERIFY(fixture.platform.launches.first().failedAtOnce);
            fixture.platform.launches.first().failedAtOnce(reason);
        }
        // In every case the second message is a critical report that names the tool and quotes the
        // reason, and the program does not end.
        QCOMPARE(fixture.platform.messages.size(), 2);
        const quillfen::Message& report = fixture.platform.messages.at(1);
        QCOMPARE(report.title, "Quillfen");
        QCOMPARE(report.icon, MessageIcon::Critical);
        QVERIFY(report.text.contains("volpush.exe"));
        QVERIFY(report.text.contains(reason));
        QVERIFY(!fixture.platform.endStatus);
    }

    // With a name set and Yes queued but no volume picked, neither handler asks anything or
    // launches a tool.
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

    // Exit must end with status 0 at once, with no question, message or settings write.
    void exitEndsAtOnceWritingNothing() {
        WindowFixture fixture;
        fixture.load().show();
        fixture.platform.memoryStore.writes.clear();
        QTest::mouseClick(fixture.control<QPushButton>("bntExit"), Qt::LeftButton);
        QCOMPARE(fixture.platform.endStatus, std::optional<int>(0));
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
        QVERIFY(fixture.platform.messages.isEmpty());
    }

    // Return, keypad Enter and Space must each press the focused button, since the buttons are not
    // auto-default.
    void keysPressTheFocusedButton_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    // Down picks volume 1, so the push tool's last argument is "1". QTRY_COMPARE polls because the
    // key press may reach the button's handler only after further events. The same key on Exit
    // must end the program with status 0.
    void keysPressTheFocusedButton() {
        QFETCH(int, key);
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        volumes->setFocus();
        QTest::keyClick(volumes, Qt::Key_Down);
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

    // With every write failing, two choices of the limit must bring one message saying the
    // settings cannot be saved. The program keeps running and still rebuilds the list to the
    // chosen count, 50.
    void unsavedSettingsToldOnce() {
        WindowFixture fixture;
        fixture.platform.memoryStore.failWrites = true;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        auto* limit = fixture.control<QComboBox>("cmbCFVolumeLimit");
        WindowFixture::chooseFromList(limit, "40", WindowFixture::Choose::ByReturn);
        QCOMPARE(rowCount(fixture.control<QListView>("lstCFVolume")), 40);
        WindowFixture::chooseFromList(limit, "50", WindowFixture::Choose::ByReturn);
        QCOMPARE(fixture.platform.messages.size(), 1);
        QCOMPARE(fixture.platform.messages.first().title, "Quillfen");
        QVERIFY(fixture.platform.messages.first().text.contains("cannot be saved"));
        // The program goes on all the same.
        QVERIFY(!fixture.platform.endStatus);
        QCOMPARE(rowCount(fixture.control<QListView>("lstCFVolume")), 50);
    }

    // Loads the 32-pixel icon from the source tree and checks it is 32 by 32, stored as an 8-bit
    // indexed image, with no more than 16 entries in its colour table.
    void iconHasSixteenColours() {
        const QImage icon(QStringLiteral(QUILLFEN_SOURCE_DIR "/resources/quillfen-32.png"));
        QCOMPARE(icon.size(), QSize(32, 32));
        QCOMPARE(icon.format(), QImage::Format_Indexed8);
        QVERIFY2(icon.colorCount() <= 16, qPrintable(QString::number(icon.colorCount())));
    }

    // The catalogue is the bytes the listing run returns: tab-separated lines of volume number,
    // state, name, used sectors, total sectors and flags. An empty optional means the run failed.
    // Volumes 1 to 6 are described, and "" means no description.
    void volumeNamesShown_data() {
        QTest::addColumn<std::optional<QByteArray>>("catalogue");  // nothing: the run failed
        QTest::addColumn<QStringList>("described");                // volumes 1 to 6; "" for none

        // For example, "1\tdisk\tGAMES\t360\t1440\t" is described as Disk "GAMES", 360 of 1440
        // sectors used. The states empty, unknown and unreadable give their own texts, and the
        // flag protected is appended.
        QTest::newRow("disks, an empty volume and something else")
            << std::optional<QByteArray>(
                   "1\tdisk\tGAMES\t360\t1440\t\n2\tempty\t\t\t\t\n"
                   "3\tdisk\tUTILS\t1422\t1440\tprotected\n"
                   "4\tunknown\t\t\t\t\n5\tunreadable\t\t\t\t\n")
            << QStringList{"Disk \"GAMES\", 360 of 1440 sectors used",
                           "Empty volume",
                           "Disk \"UTILS\", 1422 of 1440 sectors used, protected",
                           "Not a disk",
                           "Cannot be read",
                           ""};
        // Lines may come in any order. A disk with an empty name reads as having no name, and a
        // name is shown exactly as the tool gives it, backslash and all.
        QTest::newRow("a name as the tool shows it, a disk without one")
            << std::optional<QByteArray>("6\tdisk\tLAST\\x1b[2J\t2\t1600\t\n1\tdisk\t\t2\t360\t\n")
            << QStringList{"Disk without a name, 2 of 360 sectors used",   "", "", "", "",
                           "Disk \"LAST\\x1b[2J\", 2 of 1600 sectors used"};
        // Disks named like the states of a volume still read as disks.
        QTest::newRow("disk names that look like states")
            << std::optional<QByteArray>(
                   "1\tempty\t\t\t\t\n2\tdisk\t(empty)\t2\t360\t\n3\tdisk\t\t2\t360\t\n"
                   "4\tdisk\t(no name)\t2\t360\t\n5\tdisk\tEmpty volume\t2\t360\t\n"
                   "6\tunknown\t\t\t\t\n")
            << QStringList{"Empty volume",
                           "Disk \"(empty)\", 2 of 360 sectors used",
                           "Disk without a name, 2 of 360 sectors used",
                           "Disk \"(no name)\", 2 of 360 sectors used",
                           "Disk \"Empty volume\", 2 of 360 sectors used",
                           "Not a disk"};
        // The tool lists every volume it could read and exits with status 4: each is shown.
        QTest::newRow("an unreadable volume among readable ones")
            << std::optional<QByteArray>(
                   "1\tdisk\tGAMES\t360\t1440\t\n2\tunreadable\t\t\t\t\n"
                   "3\tempty\t\t\t\t\n")
            << QStringList{"Disk \"GAMES\", 360 of 1440 sectors used",
                           "Cannot be read",
                           "Empty volume",
                           "",
                           "",
                           ""};
        // An empty used count gives only the total, "1800 sectors". One sector is written in the
        // singular, and larger-than-volume reads as "more than the volume holds".
        QTest::newRow("figures and flags")
            << std::optional<QByteArray>(
                   "1\tdisk\tBIG\t\t1800\tlarger-than-volume\n"
                   "2\tdisk\tTINY\t1\t1\tprotected,larger-than-volume\n"
                   "3\tdisk\tODD\t\t1440\t\n")
            << QStringList{"Disk \"BIG\", 1800 sectors, more than the volume holds",
                           "Disk \"TINY\", 1 of 1 sector used, protected, more than the volume "
                           "holds",
                           "Disk \"ODD\", 1440 sectors",
                           "",
                           "",
                           ""};
        // Every line here is rejected: a number that is not one, volume 0, a short line, an
        // unknown state, spaces in place of tabs, a used count that is not a number, an empty
        // volume with a name, and an unknown flag.
        QTest::newRow("lines that are not the tool's")
            << std::optional<QByteArray>(
                   "x\tdisk\tA\t1\t1\t\n0\tdisk\tB\t1\t1\t\n2\tdisk\tC\t1\n"
                   "3\tbogus\tD\t\t\t\n4 disk E 1 1\n5\tdisk\tF\tx\t360\t\n"
                   "6\tempty\tG\t\t\t\n1\tdisk\tH\t2\t360\tsealed\n")
            << QStringList{"", "", "", "", "", ""};
        // A card that needs a question: the tool fails at once, and the window is as before.
        QTest::newRow("the card cannot be read without a question")
            << std::optional<QByteArray>() << QStringList{"", "", "", "", "", ""};
    }
    // Start-up runs volpull.exe in the background with "--list-volumes=tsv" and "--no-ask", and
    // done() hands it the catalogue. The entries' display and accessible text stay the numbers.
    // The tooltip and the accessible description carry the description, and the tooltip is
    // invalid, not just empty, when there is none.
    void volumeNamesShown() {
        QFETCH(std::optional<QByteArray>, catalogue);
        QFETCH(QStringList, described);
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        QTRY_COMPARE(fixture.platform.backgroundRuns.size(), 1);
        const quillfen::TestPlatform::BackgroundRun& run = fixture.platform.backgroundRuns.first();
        QCOMPARE(run.tool, "volpull.exe");
        QCOMPARE(run.arguments, QStringList({"--list-volumes=tsv", "--no-ask"}));
        run.done(catalogue);

        auto* volumes = fixture.control<QListView>("lstCFVolume");
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(volumes);
        QVERIFY(list != nullptr);
        for (int row = 0; row < described.size(); ++row) {
            const QModelIndex entry = volumes->model()->index(row, 0);
            const QString number = QString::number(row + 1);
            QCOMPARE(entry.data(Qt::DisplayRole).toString(), number);
            QCOMPARE(entry.data(Qt::AccessibleTextRole).toString(), number);
            QCOMPARE(entry.data(Qt::ToolTipRole).toString(), described[row]);
            QCOMPARE(entry.data(Qt::ToolTipRole).isValid(), !described[row].isEmpty());
            QCOMPARE(entry.data(Qt::AccessibleDescriptionRole).toString(), described[row]);
            // What a screen reader is told of the entry: its number, then what it holds.
            QAccessibleInterface* cell = list->child(row);
            QVERIFY(cell != nullptr);
            QCOMPARE(cell->text(QAccessible::Name), number);
            QCOMPARE(cell->text(QAccessible::Description), described[row]);
        }
        // The entries stay the numbers, and a copy gets them as before.
        selectRow(volumes, 2);
        QTest::keyClicks(fixture.control<QLineEdit>("txtFileName"), "GAMES");
        fixture.platform.answers.enqueue(MessageAnswer::Yes);
        QTest::mouseClick(fixture.control<QPushButton>("btnCopyCFVolumeToDisk"), Qt::LeftButton);
        QCOMPARE(fixture.platform.launches.size(), 1);
        QCOMPARE(fixture.platform.launches.first().arguments.first(), "3");
        QCOMPARE(fixture.platform.messages.first().text,
                 "Copy ...\r\rCF volume: 3\rTo file:        GAMES.tidisk");
    }

    // Read once the window shows, not before, and again at "Refresh List"; only the answer to
    // the latest request counts, and a failed one takes the names away.
    void volumeNamesFollowRefresh() {
        // The 50 ms wait shows no listing starts before the window is shown. Refresh List starts a
        // second run with the same arguments.
        WindowFixture fixture;
        Form1& form = fixture.load();
        QTest::qWait(50);
        QCOMPARE(fixture.platform.backgroundRuns.size(), 0);
        form.show();
        QTRY_COMPARE(fixture.platform.backgroundRuns.size(), 1);
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        const auto tip = [volumes](int row) {
            return volumes->model()->index(row, 0).data(Qt::ToolTipRole).toString();
        };
        QTest::mouseClick(fixture.control<QPushButton>("btnRefreshFileList"), Qt::LeftButton);
        QCOMPARE(fixture.platform.backgroundRuns.size(), 2);
        QCOMPARE(fixture.platform.backgroundRuns[1].arguments,
                 fixture.platform.backgroundRuns[0].arguments);
        // The second run answers first and the first answers after it. Only the latest request may
        // set the names, so volume 1 reads NEW.
        fixture.platform.backgroundRuns[1].done(QByteArray("1\tdisk\tNEW\t2\t360\t\n"));
        // The first answer comes late, and is of a card as it was before.
        fixture.platform.backgroundRuns[0].done(QByteArray("1\tdisk\tOLD\t2\t360\t\n"));
        const QString newName = "Disk \"NEW\", 2 of 360 sectors used";
        QCOMPARE(tip(0), newName);
        // The names stay through a rebuild of the list.
        WindowFixture::chooseFromList(fixture.control<QComboBox>("cmbCFVolumeLimit"), "40");
        QCOMPARE(rowCount(volumes), 40);
        QCOMPARE(tip(0), newName);
        QTest::mouseClick(fixture.control<QPushButton>("btnRefreshFileList"), Qt::LeftButton);
        QCOMPARE(fixture.platform.backgroundRuns.size(), 3);
        fixture.platform.backgroundRuns[2].done(std::nullopt);
        QCOMPARE(tip(0), QString());
        QVERIFY(!volumes->model()->index(0, 0).data(Qt::ToolTipRole).isValid());
    }

    // A copy started from the window ends the window's own listing first, so that the tool
    // never waits for it; the card is read again when the window is active once more, and only
    // after a copy.
    void copyEndsTheListingAndNamesFollow_data() {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("a copy started") << true;
        QTest::newRow("the copy declined") << false;
    }
    // The platform's event log must show the background listing ended before the push tool is
    // launched. A declined copy launches nothing and leaves the listing running.
    void copyEndsTheListingAndNamesFollow() {
        QFETCH(bool, confirmed);
        WindowFixture fixture;
        Form1& form = fixture.load();
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTRY_COMPARE(fixture.platform.backgroundRuns.size(), 1);
        selectRow(fixture.control<QListView>("lstCFVolume"), 1);
        QTest::keyClicks(fixture.control<QLineEdit>("txtFileName"), "NEWDISK");
        fixture.platform.answers.enqueue(confirmed ? MessageAnswer::Yes : MessageAnswer::No);
        QTest::mouseClick(fixture.control<QPushButton>("btnCopyDiskToCFVolume"), Qt::LeftButton);
        const QString tool = fixture.platform.programDir + "/volpush.exe";
        QCOMPARE(fixture.platform.events,
                 confirmed ? QStringList({"run volpull.exe", "end background", "launch " + tool})
                           : QStringList({"run volpull.exe"}));

        // The tool's terminal takes the focus, and the user comes back.
        QWidget terminal;
        terminal.show();
        terminal.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&terminal));
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(fixture.platform.backgroundRuns.size(), confirmed ? 2 : 1);
        // Once: a later return to the window reads nothing more.
        terminal.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&terminal));
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(fixture.platform.backgroundRuns.size(), confirmed ? 2 : 1);
    }

    // The list, the name field and both copy buttons carry accessible names. The buttons' names
    // leave out the arrows of their captions.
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

// QTEST_MAIN builds the application object and runs each private slot as a test. The moc file is
// included because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(WindowTest)
#include "test_form1.moc"
