/*
 * Tests the window's browsing controls: the drive list, the directory list ("Look in"), the file
 * type box, the file list and the name box, and how they follow changes to directories and to the
 * mount table and feed a copy. Each test builds a fresh BrowsingFixture over WindowFixture, whose
 * platform records stored settings (memoryStore.writes and values), messages, launches of the
 * tools and queued answers to questions. Tests drive the form through QTest keys and clicks or by
 * calling its handlers directly, then read back what the views show with chainOf, namesIn and
 * findEntry.
 */
#include "app/browsing.h"
#include "platform/filenames.h"
#include "windowfixture.h"

#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolTip>
#include <QTreeView>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using quillfen::DirectoryList;
using quillfen::FileList;
namespace filenames = quillfen::filenames;

namespace {

// Each entry of the directory list as "depth:text", in the order shown.
QStringList chainOf(const QTreeView* view) {
    // Filled in pre-order: each entry comes just before the entries below it.
    QStringList shown;
    // A std::function rather than a plain auto lambda, because the lambda calls itself and must be
    // able to name its own type. It walks the model, not the view, so it lists every row the model
    // holds, expanded or not.
    const std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent,
                                                                  int depth) {
        for (int row = 0; row < view->model()->rowCount(parent); ++row) {
            const QModelIndex index = view->model()->index(row, 0, parent);
            shown.append(QString::number(depth) + ":" + index.data().toString());
            walk(index, depth + 1);
        }
    };
    // An invalid index is the model's root, so the top-level entries get depth 0: with sub open
    // this gives "0:<drive>", "1:images", "2:sub", "3:deeper".
    walk({}, 0);
    return shown;
}

// Only the top-level rows of column 0, by their display text, in the order the model keeps them.
QStringList namesIn(const QListView* view) {
    QStringList names;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        names.append(view->model()->index(row, 0).data().toString());
    }
    return names;
}

// Searches from the first top-level entry through all levels and stops at the first exact match;
// value(0) of an empty result is an invalid index, which callers check with isValid().
QModelIndex findEntry(const QTreeView* view, const QString& text) {
    const QModelIndexList found =
        view->model()->match(view->model()->index(0, 0), Qt::DisplayRole, text, 1,
                             Qt::MatchExactly | Qt::MatchRecursive);
    return found.value(0);
}

// A drive with directories, disk files in mixed case, hidden entries and other files.
struct BrowsingFixture : WindowFixture {
    // The directory drive(1)/images, which most tests open or make the working directory.
    QString images;

    // The names are chosen so that the expected lists below hold: two *.tidisk names differing in
    // case, three *.dsk names that test numeric and case-blind order, a hidden directory and a
    // hidden disk file that must not show, and files no type pattern but "All files" matches.
    BrowsingFixture() {
        images = drive(1) + "/images";
        // mkpath creates the missing parents too, so this makes both sub and sub/deeper.
        QDir(images).mkpath("sub/deeper");
        QDir(images).mkpath("Archive");
        QDir(images).mkpath(".git");
        for (const char* name : {"GAMES.DSK", "game2.dsk", "game10.dsk", "a.tidisk", "B.TIDISK",
                                 "notes.txt", "README", ".hidden.dsk"}) {
            touch(images + "/" + name);
        }
        // The second drive gets a directory, other, for tests that open a directory away from the
        // first drive.
        touch(drive(2) + "/other/card.dsk");
    }

    DirectoryList* directories() const { return control<DirectoryList>("lstDirectoryList"); }
    FileList* files() const { return control<FileList>("lstFileList"); }
    // Sets the index and then emits activated by hand, since setCurrentIndex alone does not emit
    // it; the form then reacts as to a choice made by the user. A text not in the box gives index
    // -1.
    void chooseFileType(const QString& text) const {
        auto* type = control<QComboBox>("lstFileType");
        type->setCurrentIndex(type->findText(text));
        emit type->activated(type->currentIndex());
    }
};

}  // namespace

class BrowsingTest : public QObject {
    Q_OBJECT

private slots:
    // The start-up opens the working directory in both lists with *.tidisk as the pattern; the
    // file list matches without regard to case and sorts case-blind, so B.TIDISK follows a.tidisk.
    void startsOnWorkingDirectory() {
        BrowsingFixture fixture;
        fixture.platform.workingDir = fixture.images;
        fixture.load();
        QCOMPARE(fixture.directories()->path(), fixture.images);
        QCOMPARE(fixture.files()->path(), fixture.images);
        QCOMPARE(fixture.files()->pattern(), "*.tidisk");
        QCOMPARE(namesIn(fixture.files()), (QStringList{"a.tidisk", "B.TIDISK"}));
    }

    // The store is cleared after loading, so that only the write made by opening sub is compared.
    void chainAfterOpening() {
        BrowsingFixture fixture;
        fixture.load();
        fixture.platform.memoryStore.writes.clear();
        // The chain shows the ancestors down from the drive, the open directory, and its children
        // one level deeper; siblings of sub such as Archive are not listed while sub is open.
        QVERIFY(fixture.directories()->setPath(fixture.images + "/sub"));
        QCOMPARE(chainOf(fixture.directories()),
                 (QStringList{"0:" + fixture.drive(1), "1:images", "2:sub", "3:deeper"}));
        // The open directory is the selected entry.
        QCOMPARE(
            fixture.directories()->selectionModel()->selectedIndexes().value(0).data().toString(),
            "sub");
        QCOMPARE(fixture.files()->path(), fixture.images + "/sub");
        // Opening a directory stores it at once, as a single write under the directory list's key.
        QCOMPARE(fixture.platform.memoryStore.writes,
                 QStringList{"Directory List Box/Directory List Box=" + fixture.images + "/sub"});

        // Back on images, both children appear sorted and .git is left out as hidden.
        QVERIFY(fixture.directories()->setPath(fixture.images));
        QCOMPARE(chainOf(fixture.directories()),
                 (QStringList{"0:" + fixture.drive(1), "1:images", "2:Archive", "2:sub"}));
    }

    // Shows the form first because mouse and key events need mapped widgets with real geometry.
    void openingWithMouseAndKeys() {
        BrowsingFixture fixture;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        DirectoryList* directories = fixture.directories();
        QVERIFY(directories->setPath(fixture.images));
        const QModelIndex sub = findEntry(directories, "sub");
        // A double-click is a click followed by the double-click event.
        QTest::mouseClick(directories->viewport(), Qt::LeftButton, {},
                          directories->visualRect(sub).center());
        // The single click alone only marks sub: the open directory has not changed.
        QCOMPARE(directories->path(), fixture.images);
        QTest::mouseDClick(directories->viewport(), Qt::LeftButton, {},
                           directories->visualRect(sub).center());
        QCOMPARE(directories->path(), fixture.images + "/sub");

        // Up the chain with the keys: moving alone opens nothing, Enter does.
        directories->setFocus();
        // Moving the current entry does not open it; the path stays on sub until Return.
        directories->setCurrentIndex(findEntry(directories, "images"));
        QCOMPARE(directories->path(), fixture.images + "/sub");
        QTest::keyClick(directories, Qt::Key_Return);
        QCOMPARE(directories->path(), fixture.images);
        QCOMPARE(fixture.files()->path(), fixture.images);
    }

    // Only the open directory and those above it are expanded, and coming back to the list
    // makes the open directory its current entry, the one a screen reader tells.
    void lookInTellsTheOpenDirectory() {
        // Checks which entries are expanded and what becomes current when the keys come back to
        // the list.
        BrowsingFixture fixture;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        DirectoryList* directories = fixture.directories();
        QVERIFY(directories->setPath(fixture.images));
        QStringList expanded;
        // indexBelow steps through the entries in the order shown, so only visible entries are
        // checked.
        for (QModelIndex index = directories->model()->index(0, 0); index.isValid();
             index = directories->indexBelow(index)) {
            if (directories->isExpanded(index)) {
                expanded.append(index.data().toString());
            }
        }
        // Archive and sub are shown but not expanded: only the chain down to the open directory
        // is.
        QCOMPARE(expanded, (QStringList{fixture.drive(1), "images"}));

        directories->setFocus(Qt::TabFocusReason);
        // Down from the open directory makes its first child current, without opening it.
        QTest::keyClick(directories, Qt::Key_Down);
        QCOMPARE(directories->currentIndex().data().toString(), "Archive");
        // Focus leaves to the file list and comes back with Backtab; on return the current entry
        // is set back to the open directory, not to Archive, and nothing was opened.
        fixture.files()->setFocus(Qt::TabFocusReason);
        directories->setFocus(Qt::BacktabFocusReason);
        // Lets any queued reaction to the focus change run before the current entry is read.
        QApplication::processEvents();
        QCOMPARE(directories->currentIndex().data().toString(), "images");
        QCOMPARE(directories->path(), fixture.images);
    }

    // Only the control with the keyboard focus tells a screen reader that an entry of its has
    // the focus: "Look in", filled anew while the keys are elsewhere, marks the open directory
    // without making it the focused entry. Tabbing into it makes it that.
    void lookInFocusedOnlyWithTheKeyboard_data() {
        // Two ways the directory list is filled anew while another control keeps the keyboard.
        QTest::addColumn<QString>("where");  // the control that keeps the keyboard
        QTest::addColumn<QString>("change");
        QTest::newRow("drive changed by the keys") << "lstDriveList"
                                                   << "Down";
        QTest::newRow("the open drive unmounted while typing a name") << "txtFileName"
                                                                      << "unmount";
    }
    void lookInFocusedOnlyWithTheKeyboard() {
        QFETCH(QString, where);
        QFETCH(QString, change);
        BrowsingFixture fixture;
        // Where an unmount takes the lists: the program's drive.
        fixture.platform.programDir = fixture.drive(1) + "/programs";
        QDir().mkpath(fixture.platform.programDir);
        fixture.touch(fixture.platform.programDir + "/volpull.exe");
        fixture.touch(fixture.platform.programDir + "/volpush.exe");
        fixture.load().show();
        // Waits for the window to be active, since keyboard focus goes only to widgets of the
        // active window; QTRY_COMPARE then polls until the focus has moved.
        QVERIFY(QTest::qWaitForWindowActive(fixture.form.get()));
        auto* keyboard = fixture.control<QWidget>(qPrintable(where));
        keyboard->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), keyboard);
        // Down in the drive box moves from the first drive to the second, which refills the
        // directory list.
        if (change == "Down") {
            QTest::keyClick(keyboard, Qt::Key_Down);
            QCOMPARE(fixture.directories()->path(), fixture.drive(2));
        } else {
            // The second drive is opened first so that unmounting it forces the lists to move. The
            // name is typed in two parts around the unmount, to show the box keeps both its text
            // and the keys across the refill.
            auto* drives = fixture.control<quillfen::DriveList>("lstDriveList");
            QVERIFY(drives->setCurrentDrive(fixture.drive(2)));
            QTest::keyClicks(keyboard, "GAM");
            fixture.platform.changeMounts({{fixture.drive(1), {}}});
            QCOMPARE(fixture.directories()->path(), fixture.drive(1));
            QTest::keyClicks(keyboard, "ES");
            QCOMPARE(fixture.control<QLineEdit>("txtFileName")->text(), "GAMES");
        }
        QCOMPARE(QApplication::focusWidget(), keyboard);
        DirectoryList* directories = fixture.directories();
        // Reads the tree's children through the accessibility interface; a child whose state is
        // focused is the one a screen reader announces.
        const auto focusedEntries = [directories] {
            QStringList focused;
            QAccessibleInterface* list = QAccessible::queryAccessibleInterface(directories);
            for (int i = 0; i < list->childCount(); ++i) {
                if (list->child(i)->state().focused) {
                    focused.append(list->child(i)->text(QAccessible::Name));
                }
            }
            return focused;
        };
        // No entry is announced as focused, yet exactly one is selected, and its path role is the
        // directory the list has open.
        QCOMPARE(focusedEntries(), QStringList{});
        const QModelIndexList marked = directories->selectionModel()->selectedIndexes();
        QCOMPARE(marked.size(), 1);
        QCOMPARE(marked.first().data(DirectoryList::kPathRole).toString(), directories->path());

        directories->setFocus(Qt::TabFocusReason);
        // Polled, since the accessible state follows the focus change through events.
        QTRY_COMPARE(focusedEntries(), QStringList{marked.first().data().toString()});
    }

    // Two long names that differ only at the end are elided alike; the tooltip tells which.
    void longDirectoryNamesHaveTooltips_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tooltip");
        QTest::newRow("long, disk one") << "Ultimate_Adventure_Collection_Disk_One" << true;
        QTest::newRow("long, disk two") << "Ultimate_Adventure_Collection_Disk_Two" << true;
        QTest::newRow("short") << "sub" << false;
    }
    // Both long names are created beside sub in images, the working directory, so all three rows
    // find their entry among its children.
    void longDirectoryNamesHaveTooltips() {
        QFETCH(QString, name);
        QFETCH(bool, tooltip);
        BrowsingFixture fixture;
        QDir(fixture.images).mkpath("Ultimate_Adventure_Collection_Disk_One");
        QDir(fixture.images).mkpath("Ultimate_Adventure_Collection_Disk_Two");
        fixture.platform.workingDir = fixture.images;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        DirectoryList* directories = fixture.directories();
        const QModelIndex entry = findEntry(directories, name);
        QVERIFY(entry.isValid());
        const QPoint at = directories->visualRect(entry).center();
        // A tooltip event sent to the viewport at the entry's centre asks for the tooltip as
        // hovering there would.
        QHelpEvent help(QEvent::ToolTip, at, directories->viewport()->mapToGlobal(at));
        QApplication::sendEvent(directories->viewport(), &help);
        if (tooltip) {
            QTRY_COMPARE(QToolTip::text(), name);
        } else {
            // For a short name it waits up to 300 ms and expects no tooltip to appear.
            QVERIFY(!QTest::qWaitFor([] { return QToolTip::isVisible(); }, 300));
        }
        // The tooltip belongs to the whole application, so it is hidden before the next row runs.
        QToolTip::hideText();
    }

    // Each row sets the box's edit text and expects a pattern and, when the list is not empty, the
    // files shown. game2 comes before game10, so numbers are compared by value, and GAMES.DSK
    // follows both; a text not among the items, such as "*.DSK", falls back to "*.*".
    void fileTypes_data() {
        QTest::addColumn<QString>("typeText");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("tidisk") << "*.tidisk"
                                << "*.tidisk" << QStringList{"a.tidisk", "B.TIDISK"};
        QTest::newRow("dsk") << "*.dsk"
                             << "*.dsk" << QStringList{"game2.dsk", "game10.dsk", "GAMES.DSK"};
        QTest::newRow("all files")
            << "All files"
            << "*.*" << QStringList{"a.tidisk",  "B.TIDISK",  "game2.dsk", "game10.dsk",
                                    "GAMES.DSK", "notes.txt", "README"};
        QTest::newRow("capitals are not the pattern")
            << "*.DSK"
            << "*.*" << QStringList{"a.tidisk",  "B.TIDISK",  "game2.dsk", "game10.dsk",
                                    "GAMES.DSK", "notes.txt", "README"};
        QTest::newRow("typed text") << "Combo1"
                                    << "*.*" << QStringList{};
    }
    void fileTypes() {
        QFETCH(QString, typeText);
        QFETCH(QString, pattern);
        QFETCH(QStringList, files);
        BrowsingFixture fixture;
        fixture.platform.workingDir = fixture.images;
        fixture.load();
        fixture.platform.memoryStore.writes.clear();
        auto* type = fixture.control<QComboBox>("lstFileType");
        // Three items, with "All files" last.
        QCOMPARE(type->count(), 3);
        QCOMPARE(type->itemText(2), "All files");
        type->setEditText(typeText);
        // Calls the click handler directly after editing the text, as a click on the box would.
        fixture.form->lstFileType_Click();
        QCOMPARE(fixture.files()->pattern(), pattern);
        if (!files.isEmpty()) {
            QCOMPARE(namesIn(fixture.files()), files);
        }
        // The text is stored as it was given, even when it fell back to "*.*".
        QCOMPARE(fixture.platform.memoryStore.writes,
                 QStringList{"File Type List Box/File Type List Box=" + typeText});
    }

    // With *.dsk chosen the list is game2.dsk, game10.dsk, GAMES.DSK, so row 1 is game10.dsk.
    void fileClickFillsName() {
        BrowsingFixture fixture;
        fixture.platform.workingDir = fixture.images;
        fixture.load().show();
        fixture.chooseFileType("*.dsk");
        auto* name = fixture.control<QLineEdit>("txtFileName");
        auto* pull = fixture.control<QPushButton>("btnCopyCFVolumeToDisk");
        // Typed text is replaced by a click on a file.
        QTest::keyClicks(name, "typed");
        FileList* files = fixture.files();
        const QModelIndex second = files->model()->index(1, 0);
        QTest::mouseClick(files->viewport(), Qt::LeftButton, {},
                          files->visualRect(second).center());
        QCOMPARE(name->text(), "game10.dsk");
        // A name alone does not make the pull button available: a volume must be selected too.
        QVERIFY(!pull->isEnabled());

        // Row 2 of the volume list; selecting it makes the button available, the name being
        // already filled.
        auto* volumes = fixture.control<QListView>("lstCFVolume");
        const QModelIndex volume = volumes->model()->index(2, 0);
        QTest::mouseClick(volumes->viewport(), Qt::LeftButton, {},
                          volumes->visualRect(volume).center());
        QVERIFY(pull->isEnabled());

        // Keys move to a file and fill the box too; editing the box leaves the list alone.
        files->setFocus();
        // Down from game10.dsk moves to row 2, GAMES.DSK, and fills the box as a click does.
        QTest::keyClick(files, Qt::Key_Down);
        QCOMPARE(name->text(), "GAMES.DSK");
        // Setting the box's text leaves the file list's selection as it was.
        name->setText("mine");
        QCOMPARE(files->selectedName(), "GAMES.DSK");
        // A click on the file already selected fills the box again.
        QTest::mouseClick(files->viewport(), Qt::LeftButton, {},
                          files->visualRect(files->model()->index(2, 0)).center());
        QCOMPARE(name->text(), "GAMES.DSK");
    }

    // The name typed has no extension; the tool receives it with the chosen type's, .dsk, in the
    // directory the list has open, not the working one.
    void transferUsesBrowsedDirectory() {
        BrowsingFixture fixture;
        fixture.load().show();
        QVERIFY(fixture.directories()->setPath(fixture.images + "/sub/deeper"));
        fixture.chooseFileType("*.dsk");
        fixture.pickVolume(6);
        fixture.control<QLineEdit>("txtFileName")->setText("NEW");
        // The queued Yes answers the question asked before the tool is launched.
        fixture.platform.answers.enqueue(quillfen::MessageAnswer::Yes);
        fixture.form->btnCopyCFVolumeToDisk_Click();
        QCOMPARE(fixture.platform.launches.size(), 1);
        // The first argument is one more than the number given to pickVolume: 6 gives "7".
        QCOMPARE(fixture.platform.launches.first().arguments,
                 (QStringList{"7", fixture.images + "/sub/deeper/NEW.dsk"}));
    }

    // A file created after loading stays unlisted until Refresh List, which keeps the pattern.
    void refreshShowsNewFile() {
        BrowsingFixture fixture;
        fixture.platform.workingDir = fixture.images;
        fixture.load();
        fixture.touch(fixture.images + "/c.tidisk");
        QCOMPARE(namesIn(fixture.files()), (QStringList{"a.tidisk", "B.TIDISK"}));
        QTest::mouseClick(fixture.control<QPushButton>("btnRefreshFileList"), Qt::LeftButton);
        QCOMPARE(namesIn(fixture.files()), (QStringList{"a.tidisk", "B.TIDISK", "c.tidisk"}));
        QCOMPARE(fixture.files()->pattern(), "*.tidisk");
    }

    // The directory to open is either gone or present but closed to its owner.
    void unreadableDirectory_data() {
        QTest::addColumn<bool>("removeIt");
        QTest::newRow("removed") << true;
        QTest::newRow("permission denied") << false;
    }
    void unreadableDirectory() {
        QFETCH(bool, removeIt);
        // Root passes permission checks, so the denied case cannot arise there.
        if (!removeIt && ::geteuid() == 0) {
            QSKIP("root reads every directory whatever its permissions");
        }
        BrowsingFixture fixture;
        fixture.platform.workingDir = fixture.images;
        fixture.load();
        const QString broken = fixture.images + "/sub";
        if (removeIt) {
            QVERIFY(QDir(broken).removeRecursively());
        } else {
            // Write alone, without read or search, so the directory can neither be listed nor
            // entered.
            QVERIFY(QFile::setPermissions(broken, QFile::WriteOwner));
        }
        const QStringList chainBefore = chainOf(fixture.directories());
        const QStringList filesBefore = namesIn(fixture.files());
        fixture.platform.memoryStore.writes.clear();
        // Opening fails and returns false. The permissions are put back before any check, since a
        // failing check returns from the test at once and would leave the directory closed.
        QVERIFY(!fixture.directories()->setPath(broken));
        if (!removeIt) {
            QFile::setPermissions(broken, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // One message naming the directory and the system's error, while both lists, the chain and
        // the store stay exactly as they were.
        QCOMPARE(fixture.platform.messages.size(), 1);
        const quillfen::Message& message = fixture.platform.messages.first();
        QCOMPARE(message.title, "Quillfen");
        QVERIFY(message.text.contains(broken));
        QVERIFY(message.text.contains(removeIt ? "No such file" : "Permission denied"));
        QCOMPARE(chainOf(fixture.directories()), chainBefore);
        QCOMPARE(fixture.directories()->path(), fixture.images);
        QCOMPARE(fixture.files()->path(), fixture.images);
        QCOMPARE(namesIn(fixture.files()), filesBefore);
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
    }

    // The open directory, or its whole drive, goes away; Refresh tells which directory, and
    // the list shows no file that is not there: none is left to pick and copy.
    void refreshAfterTheOpenDirectoryIsGone_data() {
        // Both columns are paths under the fixture's root after "drive": "1/images/sub" opens and
        // removes sub, while "2" removes the whole second drive.
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("removed");
        QTest::newRow("the directory") << "1/images/sub"
                                       << "1/images/sub";
        QTest::newRow("its drive") << "2/other"
                                   << "2";
    }
    void refreshAfterTheOpenDirectoryIsGone() {
        QFETCH(QString, open);
        QFETCH(QString, removed);
        BrowsingFixture fixture;
        fixture.load();
        // Built the way drive(n) builds a drive's path, so "1/images/sub" is drive(1)/images/sub.
        const QString directory = fixture.root.path() + "/drive" + open;
        QVERIFY(fixture.directories()->setPath(directory));
        fixture.touch(directory + "/x.tidisk");
        // The list is refreshed so that x.tidisk is shown and can be selected.
        QVERIFY(fixture.files()->refresh());
        fixture.files()->setCurrentIndex(fixture.files()->model()->index(0, 0));
        QCOMPARE(fixture.files()->selectedName(), "x.tidisk");
        QVERIFY(QDir(fixture.root.path() + "/drive" + removed).removeRecursively());
        fixture.platform.messages.clear();
        // Refresh names the missing directory in one message, keeps it as the path, shows no files
        // and clears the selection, so no stale name remains to copy.
        QTest::mouseClick(fixture.control<QPushButton>("btnRefreshFileList"), Qt::LeftButton);
        QCOMPARE(fixture.platform.messages.size(), 1);
        QVERIFY(fixture.platform.messages.first().text.contains(directory));
        QCOMPARE(fixture.files()->path(), directory);
        QCOMPARE(namesIn(fixture.files()), QStringList{});
        QVERIFY(fixture.files()->selectedName().isEmpty());
    }

    // A directory and files whose names are not UTF-8: shown escaped, opened, stored and handed
    // to the tool as the bytes they are.
    void namesThatAreNotUtf8_data() {
        // Either a file clicked in the list, or a name typed with a \x escape, which must reach
        // the tool as that byte.
        QTest::addColumn<bool>("typed");  // else clicked in the list
        QTest::addColumn<QString>("shownName");
        QTest::addColumn<QByteArray>("toolGets");  // after the directory
        QTest::newRow("clicked") << false << "name\\xe9.tidisk" << QByteArray("name\xe9.tidisk");
        QTest::newRow("typed with an escape")
            << true << "new\\xff.tidisk" << QByteArray("new\xff.tidisk");
    }
    void namesThatAreNotUtf8() {
        QFETCH(bool, typed);
        QFETCH(QString, shownName);
        QFETCH(QByteArray, toolGets);
        BrowsingFixture fixture;
        // QTemporaryDir cannot remove what QDir cannot name.
        const auto removeBytes = qScopeGuard([&] {
            QProcess::execute("rm", {"-rf", fixture.root.path() + "/drive1/images"});
        });
        // The directory name carries raw bytes after the encoded path of images, so it is made
        // with mkdir and open on bytes rather than through QDir.
        const QByteArray directory = filenames::encode(fixture.images) +
                                     "/bad\xff\xfe"
                                     "bytes";
        QCOMPARE(::mkdir(directory.constData(), 0755), 0);
        for (const char* name : {"/name\xe9.tidisk", "/name\xe8.tidisk"}) {
            const int file = ::open((directory + name).constData(), O_CREAT | O_WRONLY, 0644);
            QVERIFY(file >= 0);
            ::close(file);
        }
        fixture.platform.workingDir = fixture.images;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));

        DirectoryList* directories = fixture.directories();
        // The list shows each such byte as a \x escape with two hex digits.
        const QModelIndex entry = findEntry(directories, "bad\\xff\\xfebytes");
        QVERIFY(entry.isValid());
        directories->setFocus();
        directories->setCurrentIndex(entry);
        // Return opens it with no message; the path of both lists and the stored value encode back
        // to the very same bytes.
        QTest::keyClick(directories, Qt::Key_Return);
        QVERIFY2(fixture.platform.messages.isEmpty(),
                 qPrintable(fixture.platform.messages.value(0).text));
        QCOMPARE(filenames::encode(directories->path()), directory);
        QCOMPARE(filenames::encode(fixture.files()->path()), directory);
        QCOMPARE(filenames::encode(fixture.platform.memoryStore.values.value(
                     "Directory List Box/Directory List Box")),
                 directory);
        // Both files appear escaped, ordered by the escaped byte.
        QCOMPARE(namesIn(fixture.files()), (QStringList{"name\\xe8.tidisk", "name\\xe9.tidisk"}));

        auto* name = fixture.control<QLineEdit>("txtFileName");
        // Types the escape as four characters; the text stays as typed while the tool receives the
        // byte.
        if (typed) {
            QTest::keyClicks(name, "new\\xff");
        } else {
            FileList* files = fixture.files();
            QTest::mouseClick(files->viewport(), Qt::LeftButton, {},
                              files->visualRect(files->model()->index(1, 0)).center());
        }
        QCOMPARE(name->text(), typed ? "new\\xff" : shownName);
        // Volume 4, which the tool receives as "5".
        fixture.pickVolume(4);
        fixture.platform.answers.enqueue(quillfen::MessageAnswer::Yes);
        fixture.form->btnCopyCFVolumeToDisk_Click();
        // One message, the question before the copy, whose last line shows the name escaped.
        QCOMPARE(fixture.platform.messages.size(), 1);
        QVERIFY2(fixture.platform.messages.first().text.endsWith("To file:        " + shownName),
                 qPrintable(fixture.platform.messages.first().text));
        QCOMPARE(fixture.platform.launches.size(), 1);
        const QStringList arguments = fixture.platform.launches.first().arguments;
        QCOMPARE(arguments.first(), "5");
        // The last argument encodes to the directory's bytes, a slash, and the file's bytes with
        // the extension.
        QCOMPARE(filenames::encode(arguments.last()), directory + "/" + toolGets);
    }

    // The drive box lists both drives, the second with its label in brackets.
    void driveChangeMovesBothLists() {
        BrowsingFixture fixture;
        fixture.load();
        QVERIFY(fixture.directories()->setPath(fixture.images));
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        QCOMPARE(drives->count(), 2);
        QCOMPARE(drives->itemText(1), fixture.drive(2) + " [CARDS]");
        fixture.platform.memoryStore.writes.clear();
        drives->setCurrentIndex(1);
        QCOMPARE(fixture.directories()->path(), fixture.drive(2));
        QCOMPARE(fixture.files()->path(), fixture.drive(2));
        // Changing the drive stores the new directory first, then the drive.
        QCOMPARE(fixture.platform.memoryStore.writes,
                 (QStringList{"Directory List Box/Directory List Box=" + fixture.drive(2),
                              "Drive List Box/Drive List Box=" + fixture.drive(2)}));

        // Back on the first drive, its last directory opens again.
        drives->setCurrentIndex(0);
        // Each drive remembers the directory last opened on it, so images opens again.
        QCOMPARE(fixture.directories()->path(), fixture.images);
        QCOMPARE(fixture.files()->path(), fixture.images);
    }

    // A drive added to the platform's list after loading is not shown until the box drops down.
    void newDriveShowsWhenTheListDropsDown() {
        BrowsingFixture fixture;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        QDir(fixture.root.path()).mkpath("stick");
        fixture.platform.driveList.append({fixture.root.path() + "/stick", "STICK"});
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        fixture.platform.memoryStore.writes.clear();
        drives->showPopup();
        // Dropping down reads the drives anew: the new one is added, the shown drive stays
        // current, and nothing is stored.
        QCOMPARE(drives->count(), 3);
        QCOMPARE(drives->itemText(2), fixture.root.path() + "/stick [STICK]");
        QCOMPARE(drives->currentIndex(), 0);
        drives->hidePopup();
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
        // Choosing it opens its root in the directory list.
        drives->setCurrentIndex(2);
        QCOMPARE(fixture.directories()->path(), fixture.root.path() + "/stick");
    }

    // The mount table changes while the list is open: the shown drive stays marked, so that
    // Return keeps it and Down goes on from it.
    void openListKeepsTheShownDriveMarked_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("chosen");  // the drive, by its number
        QTest::newRow("Return") << int(Qt::Key_Return) << 2;
        QTest::newRow("Down, Return") << int(Qt::Key_Down) << 3;
    }
    void openListKeepsTheShownDriveMarked() {
        QFETCH(int, key);
        QFETCH(int, chosen);
        BrowsingFixture fixture;
        // The directory exists from the start but becomes a drive only with the mount change
        // below.
        QDir(fixture.root.path()).mkpath("drive3");
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        // The second drive is shown before the list opens, so row 1 is the one to keep marked.
        drives->setCurrentIndex(1);
        drives->showPopup();
        QAbstractItemView* list = drives->view();
        QTRY_VERIFY(list->isVisible());
        QList<quillfen::Drive> mounted = fixture.platform.driveList;
        mounted.append({fixture.drive(3), {}});
        // The mount change appends drive 3 while the list is open; the mark stays on row 1, so
        // Return chooses drive 2 and Down then Return drive 3.
        fixture.platform.changeMounts(mounted);
        QCOMPARE(list->currentIndex().row(), 1);
        if (key != Qt::Key_Return) {
            QTest::keyClick(list, Qt::Key(key));
        }
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_VERIFY(!list->isVisible());
        QCOMPARE(fixture.directories()->path(), fixture.drive(chosen));
    }

    // A drive unmounted while the list is closed is gone from it at once: Down cannot open
    // its empty mount point, and nothing is stored or told.
    void unmountedDriveLeavesTheClosedList() {
        // Switches away and back so that both drives have been visited before the second goes.
        BrowsingFixture fixture;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        drives->setCurrentIndex(1);
        drives->setCurrentIndex(0);
        fixture.platform.memoryStore.writes.clear();
        // Only the first drive is left, with no label; the box drops the second at once.
        fixture.platform.changeMounts({{fixture.drive(1), {}}});
        QCOMPARE(drives->count(), 1);
        QCOMPARE(drives->currentIndex(), 0);
        drives->setFocus();
        // Down has no entry to reach, so the first drive stays open, nothing is stored and nothing
        // is told.
        QTest::keyClick(drives, Qt::Key_Down);
        QCOMPARE(fixture.directories()->path(), fixture.drive(1));
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
        QVERIFY(fixture.platform.messages.isEmpty());
    }

    // A drive mounted while the list is closed is reached by the keys at once.
    void mountedDriveReachedByKeys() {
        BrowsingFixture fixture;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        // Inserted at row 1, between the two drives, so Down from the first reaches it.
        QDir(fixture.root.path()).mkpath("drive15");
        QList<quillfen::Drive> mounted = fixture.platform.driveList;
        mounted.insert(1, {fixture.root.path() + "/drive15", "STICK"});
        fixture.platform.changeMounts(mounted);
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        QCOMPARE(drives->itemText(1), fixture.root.path() + "/drive15 [STICK]");
        drives->setFocus();
        QTest::keyClick(drives, Qt::Key_Down);
        QCOMPARE(fixture.directories()->path(), fixture.root.path() + "/drive15");
        // Reaching it with the keys opens and stores it as any drive change does.
        QCOMPARE(fixture.platform.memoryStore.values.value("Drive List Box/Drive List Box"),
                 fixture.root.path() + "/drive15");
    }

    // The open drive is unmounted: told once, and the lists go where the start-up would take
    // them, the program's drive, else the root; both are stored.
    void openDriveUnmounted_data() {
        // The program's drive, and whether the root is mounted for the row that needs it.
        QTest::addColumn<int>("programOn");  // drive number, 0 for the root
        QTest::addColumn<bool>("rootMounted");
        QTest::addColumn<QString>("shown");  // "" for the root
        QTest::newRow("to the program's drive") << 1 << false << "drive1";
        QTest::newRow("the program was on it: to the root") << 2 << true << "";
    }
    void openDriveUnmounted() {
        QFETCH(int, programOn);
        QFETCH(bool, rootMounted);
        QFETCH(QString, shown);
        BrowsingFixture fixture;
        // The tools are placed on the program's drive; when that is the drive unmounted, the lists
        // go to the root, prepended to the mounted drives for that row.
        fixture.platform.programDir = fixture.drive(programOn) + "/programs";
        QDir().mkpath(fixture.platform.programDir);
        fixture.touch(fixture.platform.programDir + "/volpull.exe");
        fixture.touch(fixture.platform.programDir + "/volpush.exe");
        if (rootMounted) {
            fixture.platform.driveList.prepend({"/", {}});
        }
        // Loading must succeed before the second drive is opened below.
        QVERIFY(fixture.create().Form_Load());
        auto* drives = fixture.control<quillfen::DriveList>("lstDriveList");
        QVERIFY(drives->setCurrentDrive(fixture.drive(2)));
        QVERIFY(fixture.directories()->setPath(fixture.drive(2) + "/other"));
        fixture.platform.memoryStore.writes.clear();
        QList<quillfen::Drive> left = fixture.platform.driveList;
        // Every drive but the second is kept.
        left.removeIf([&](const quillfen::Drive& drive) { return drive.root == fixture.drive(2); });
        fixture.platform.changeMounts(left);

        // The root, or the program's drive built the way drive(1) is.
        const QString expected = shown.isEmpty() ? "/" : fixture.root.path() + "/" + shown;
        QCOMPARE(drives->currentDrive(), expected);
        QCOMPARE(fixture.directories()->path(), expected);
        QCOMPARE(fixture.files()->path(), expected);
        // Both moves are stored, the directory first and then the drive.
        QCOMPARE(fixture.platform.memoryStore.writes,
                 (QStringList{"Directory List Box/Directory List Box=" + expected,
                              "Drive List Box/Drive List Box=" + expected}));
        QCOMPARE(fixture.platform.messages.size(), 1);
        const quillfen::Message& told = fixture.platform.messages.first();
        QCOMPARE(told.title, "Quillfen");
        // A warning naming the lost drive with its label and the place the lists moved to.
        QCOMPARE(told.icon, quillfen::MessageIcon::Warning);
        QVERIFY2(told.text.contains(fixture.drive(2) + " [CARDS]") && told.text.contains(expected),
                 qPrintable(told.text));
        // Told once: the next change of the table says nothing more.
        fixture.platform.changeMounts(left);
        QCOMPARE(fixture.platform.messages.size(), 1);
    }

    // Before a transfer starts, the directory must still be on the drive the list shows, even
    // when the change of the mount table was not seen.
    void transferChecksTheDrive_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("unmounted") << "unmounted";
        QTest::newRow("another file system mounted there") << "remounted";
        QTest::newRow("still there") << "";
    }
    // The platform's drive list is changed without changeMounts, so the window is not told before
    // the copy is asked for.
    void transferChecksTheDrive() {
        QFETCH(QString, change);
        BrowsingFixture fixture;
        fixture.load();
        QVERIFY(fixture.directories()->setPath(fixture.drive(2) + "/other"));
        fixture.pickVolume(2);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        if (change == "unmounted") {
            fixture.platform.driveList.removeLast();
        } else if (change == "remounted") {
            // The same root with a different label is taken as another file system mounted there.
            fixture.platform.driveList.last().label = "OTHER";
        }
        fixture.platform.answers.enqueue(quillfen::MessageAnswer::Yes);
        fixture.form->btnCopyCFVolumeToDisk_Click();
        // With the drive unchanged, the only message is the question, and the tool is launched.
        if (change.isEmpty()) {
            QCOMPARE(fixture.platform.launches.size(), 1);
            QCOMPARE(fixture.platform.messages.size(), 1);
            return;
        }
        QVERIFY(fixture.platform.launches.isEmpty());
        // The question, then the refusal, with no launch.
        QCOMPARE(fixture.platform.messages.size(), 2);
        const QString told = fixture.platform.messages.at(1).text;
        QVERIFY2(told.contains("Nothing was copied") && told.contains(fixture.drive(2) + "/other"),
                 qPrintable(told));
        // The directory and the drive each on a line of its own, which no wrap can split.
        const QStringList lines = told.split(u'\n');
        QVERIFY2(lines.contains(fixture.drive(2) + "/other") &&
                     lines.contains(fixture.drive(2) + " [CARDS]"),
                 qPrintable(told));
        // The list has caught up with the table.
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        // The check before copying also brings the box up to date with the platform's drives.
        QCOMPARE(drives->count(), fixture.platform.driveList.size());
    }

    // A file system mounted over the open directory, or over one above it, is followed as an
    // unmount is: the drive list gains it and shows it, the lists show what is there now, and
    // a copy goes there. Seen in the mount table, or at the latest by "Refresh List".
    void mountOverTheOpenDirectory_data() {
        // Where the lists open, whether the mount change is announced, and where they should end
        // up.
        QTest::addColumn<QString>("open");   // below the first drive
        QTest::addColumn<bool>("seen");      // the watch on the mount table told of it
        QTest::addColumn<QString>("shown");  // where the lists are then
        QTest::newRow("over it") << "images" << true << "images";
        QTest::newRow("over it, seen by Refresh List") << "images" << false << "images";
        QTest::newRow("above it, where it is not") << "images/sub" << true << "images";
    }
    void mountOverTheOpenDirectory() {
        QFETCH(QString, open);
        QFETCH(bool, seen);
        QFETCH(QString, shown);
        BrowsingFixture fixture;
        fixture.load();
        QVERIFY(fixture.directories()->setPath(fixture.drive(1) + "/" + open));
        fixture.pickVolume(2);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        // What the new file system holds: a disk file of its own, and no sub.
        fixture.touch(fixture.images + "/mounted.tidisk");
        QVERIFY(QDir(fixture.images + "/sub").removeRecursively());
        QList<quillfen::Drive> mounted = fixture.platform.driveList;
        mounted.append({fixture.images, "OVER"});
        // Either the watch announces the new table, or the list is changed silently and Refresh
        // List has to notice it.
        if (seen) {
            fixture.platform.changeMounts(mounted);
        } else {
            fixture.platform.driveList = mounted;
            QTest::mouseClick(fixture.control<QPushButton>("btnRefreshFileList"), Qt::LeftButton);
        }
        auto* drives = fixture.control<quillfen::DriveList>("lstDriveList");
        // Three drives, with the one mounted on images shown; the chain now starts at images as
        // its top entry.
        QCOMPARE(drives->count(), 3);
        QCOMPARE(drives->currentText(), fixture.images + " [OVER]");
        // With sub gone on the new file system, the "above it" row lands on images.
        QCOMPARE(fixture.directories()->path(), fixture.drive(1) + "/" + shown);
        QCOMPARE(chainOf(fixture.directories()).first(), "0:" + fixture.images);
        QCOMPARE(fixture.files()->path(), fixture.drive(1) + "/" + shown);
        QVERIFY(namesIn(fixture.files()).contains("mounted.tidisk"));
        QVERIFY2(fixture.platform.messages.isEmpty(),
                 qPrintable(fixture.platform.messages.value(0).text));

        // The only message is the question; the copy goes to the directory the lists now show.
        fixture.platform.answers.enqueue(quillfen::MessageAnswer::Yes);
        fixture.form->btnCopyCFVolumeToDisk_Click();
        QCOMPARE(fixture.platform.messages.size(), 1);
        QCOMPARE(fixture.platform.launches.size(), 1);
        QCOMPARE(fixture.platform.launches.first().arguments.last(),
                 fixture.drive(1) + "/" + shown + "/GAMES.tidisk");
    }

    // A file system that is no drive (a tmpfs, a FUSE mount) mounted on the open directory or
    // above it: the drive list stays, and the lists show the directory as it now is, where a
    // copy goes.
    void mountThatIsNotADriveOverTheOpenDirectory_data() {
        QTest::addColumn<QString>("open");  // below the first drive; the mount is on images
        QTest::newRow("over it") << "images";
        QTest::newRow("above it") << "images/sub";
    }
    void mountThatIsNotADriveOverTheOpenDirectory() {
        QFETCH(QString, open);
        BrowsingFixture fixture;
        fixture.load();
        QVERIFY(fixture.directories()->setPath(fixture.drive(1) + "/" + open));
        fixture.pickVolume(2);
        fixture.control<QLineEdit>("txtFileName")->setText("GAMES");
        // The table changes but gains no drive, which changeMounts is given the same list to
        // express.
        const QList<quillfen::Drive> before = fixture.platform.driveList;
        // What the new file system holds: a disk file of its own in the open directory.
        fixture.touch(fixture.drive(1) + "/" + open + "/mounted.tidisk");
        fixture.platform.changeMounts(before);
        auto* drives = fixture.control<quillfen::DriveList>("lstDriveList");
        // The drive list is unchanged and still on the first drive, yet the file list reads the
        // directory anew.
        QCOMPARE(drives->drives(), before);
        QCOMPARE(drives->currentDrive(), fixture.drive(1));
        QCOMPARE(fixture.directories()->path(), fixture.drive(1) + "/" + open);
        QCOMPARE(fixture.files()->path(), fixture.drive(1) + "/" + open);
        QVERIFY(namesIn(fixture.files()).contains("mounted.tidisk"));
        QVERIFY2(fixture.platform.messages.isEmpty(),
                 qPrintable(fixture.platform.messages.value(0).text));

        fixture.platform.answers.enqueue(quillfen::MessageAnswer::Yes);
        fixture.form->btnCopyCFVolumeToDisk_Click();
        QCOMPARE(fixture.platform.launches.size(), 1);
        QCOMPARE(fixture.platform.launches.first().arguments.last(),
                 fixture.drive(1) + "/" + open + "/GAMES.tidisk");
    }

    // The directory remembered for the second drive is removed while the first is shown.
    void rememberedDirectoryGoneOpensTheRoot() {
        BrowsingFixture fixture;
        fixture.load();
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        drives->setCurrentIndex(1);
        QVERIFY(fixture.directories()->setPath(fixture.drive(2) + "/other"));
        drives->setCurrentIndex(0);
        QVERIFY(QDir(fixture.drive(2) + "/other").removeRecursively());
        // Coming back opens the drive's root, with no message.
        drives->setCurrentIndex(1);
        QCOMPARE(fixture.directories()->path(), fixture.drive(2));
        QCOMPARE(fixture.files()->path(), fixture.drive(2));
        QVERIFY(fixture.platform.messages.isEmpty());
    }

    void driveThatIsGoneKeepsTheChain() {
        BrowsingFixture fixture;
        fixture.load();
        // The drive's directory is removed while it stays in the platform's drive list.
        QVERIFY(QDir(fixture.drive(2)).removeRecursively());
        auto* drives = fixture.control<QComboBox>("lstDriveList");
        fixture.platform.memoryStore.writes.clear();
        // Choosing it shows one message naming it, and the box goes back to the first drive.
        drives->setCurrentIndex(1);
        QCOMPARE(fixture.platform.messages.size(), 1);
        QVERIFY(fixture.platform.messages.first().text.contains(fixture.drive(2)));
        QCOMPARE(drives->currentIndex(), 0);
        // Both lists stay on the first drive and nothing is stored.
        QCOMPARE(fixture.directories()->path(), fixture.drive(1));
        QCOMPARE(fixture.files()->path(), fixture.drive(1));
        QVERIFY(fixture.platform.memoryStore.writes.isEmpty());
    }
};

// Generates main, which runs each private slot as a test, feeding every slot ending in _data into
// the slot of the same name; the moc file is included because the Q_OBJECT class is declared in
// this source file.
QTEST_MAIN(BrowsingTest)
#include "test_browsing.moc"
