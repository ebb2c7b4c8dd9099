// What a reader sees in the real window: run on an X server (xvfb-run, 96 DPI) with the xcb
// platform, where the window gets the desktop's own font: Debian's stock one, or the one a user
// set (tests/e2e/desktopfont.sh runs this with qt6ct set to larger fonts).
#include "app/browsing.h"
#include "app/fontfitting.h"
#include "app/plaintextdelegate.h"
#include "app/volumelist.h"
#include "transfer/choices.h"
#include "windowfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QToolTip>
#include <QTreeView>
#include <QtMath>

using quillfen::PlainTextDelegate;
using quillfen::VolumeList;

namespace {

const QString kLimit = "CF Volume Limit/CF Volume Limit";
// Set to the point size that the desktop's font was given, where one was.
constexpr const char* kDesktopPointSize = "QUILLFEN_TEST_DESKTOP_POINT_SIZE";

// A place in twips, in pixels of the window's layout.
QRect scaled(qreal scale, int left, int top, int width, int height) {
    const auto pixel = [scale](int twips) { return qRound(twips * scale / 15.0); };
    return {pixel(left), pixel(top), pixel(left + width) - pixel(left),
            pixel(top + height) - pixel(top)};
}

// The first number of the list that is not drawn whole in this font, with the width of its
// row; empty when every one is.
QString numberNotShownWhole(const VolumeList& volumes, const QFont& font) {
    const auto* delegate = qobject_cast<PlainTextDelegate*>(volumes.itemDelegate());
    if (delegate == nullptr) {
        return QStringLiteral("the list draws its rows otherwise");
    }
    QStyleOptionViewItem option;
    option.initFrom(&volumes);
    option.font = font;
    option.fontMetrics = QFontMetrics(font);
    const QRect visible = volumes.viewport()->rect();
    for (int row = 0; row < volumes.model()->rowCount(); ++row) {
        const QModelIndex index = volumes.model()->index(row, 0);
        // The row as drawn, cut to the part of it that the viewport shows.
        QRect rect = volumes.visualRect(index);
        rect.setLeft(std::max(rect.left(), visible.left()));
        rect.setRight(std::min(rect.right(), visible.right()));
        option.rect = rect;
        const QString number = QString::number(row + 1);
        const QString drawn = delegate->displayedText(option, index);
        if (drawn != number) {
            return QStringLiteral("%1 is drawn as \"%2\" in a row %3 px wide")
                .arg(number, drawn)
                .arg(rect.width());
        }
    }
    return {};
}

}  // namespace

class LegibilityTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), "xcb");
        if (qEnvironmentVariableIsSet(kDesktopPointSize)) {
            // The font reached the program the way the user set it.
            QCOMPARE(QApplication::font().pointSizeF(),
                     qEnvironmentVariable(kDesktopPointSize).toDouble());
        }
    }

    // Every caption whole, the text at no less than the floor unless the window has grown as
    // far as the screen lets it, the window on the screen; Debian's 9 points as ever.
    void windowInTheDesktopFont() {
        const qreal desktop = QApplication::font().pointSizeF();
        WindowFixture fixture;
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        const quillfen::Form1& form = *fixture.form;
        const qreal fitted = form.font().pointSizeF();
        const qreal scale = form.layoutScale();
        qInfo("desktop font %s %g pt: window %dx%d, %g pt",
              qPrintable(QFontInfo(QApplication::font()).family()), desktop, form.width(),
              form.height(), fitted);
        QVERIFY2(captionNotFitting(form).isEmpty(), qPrintable(captionNotFitting(form)));
        const QSize available = form.screen()->availableGeometry().size();
        QCOMPARE(form.size(), scaled(scale, 0, 0, 9120, 6240).size());
        if (scale > 1.0) {
            QVERIFY(form.width() <= available.width() && form.height() <= available.height());
        }
        const QSize larger = scaled(scale + quillfen::kScaleStep, 0, 0, 9120, 6240).size();
        const bool grownToTheScreen =
            larger.width() > available.width() || larger.height() > available.height();
        if (!grownToTheScreen) {
            QVERIFY2(fitted >= desktop * quillfen::kFontFloorShare,
                     qPrintable(QString::number(fitted)));
        }
        if (desktop == 9.0 && QFontInfo(QApplication::font()).family() == "DejaVu Sans") {
            QCOMPARE(form.size(), QSize(608, 416));
            QCOMPARE(fitted, 7.5);
        }
    }

    // What does not fit its place is elided with an ellipsis, and shows whole in a tooltip that
    // wraps within the screen: a file name and a directory name of 255 bytes, a long drive
    // entry, whose label stays whole.
    void longEntriesShowWholeInATooltip_data() {
        QTest::addColumn<QString>("control");
        QTest::newRow("a file name of 255 bytes") << "lstFileList";
        QTest::newRow("a long drive entry") << "lstDriveList";
        QTest::newRow("a directory name of 255 bytes") << "lstDirectoryList";
    }
    void longEntriesShowWholeInATooltip() {
        QFETCH(QString, control);
        WindowFixture fixture;
        const QString longest = QString(248, u'n') + "_.tidisk";  // 256 bytes less one
        QCOMPARE(longest.toUtf8().size(), 256);
        const QString fileName = longest.mid(1);
        const QString directoryName = QString(255, u'd');
        const QString driveRoot =
            fixture.root.path() + "/Ultimate_Adventure_Collection_Disk_One_Backup_Copy";
        QDir().mkpath(driveRoot);
        QDir(fixture.drive(1)).mkpath(directoryName);
        fixture.touch(fixture.drive(1) + "/" + fileName);
        fixture.platform.driveList.append({driveRoot, "GAMES"});
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));

        QString whole;
        QWidget* hovered = nullptr;
        QPoint at;
        if (control == "lstFileList") {
            auto* files = fixture.control<QListView>("lstFileList");
            fixture.control<QComboBox>("lstFileType")->setEditText("All files");
            fixture.form->lstFileType_Click();
            const QModelIndex entry = files->model()->index(0, 0);
            QCOMPARE(entry.data().toString(), fileName);
            QStyleOptionViewItem option;
            option.initFrom(files);
            option.rect = files->visualRect(entry);
            QVERIFY(option.rect.right() <= files->viewport()->width());
            const QString drawn = qobject_cast<PlainTextDelegate*>(files->itemDelegate())
                                      ->displayedText(option, entry);
            QVERIFY2(
                drawn.contains(u'\u2026') && drawn.startsWith("nnn") && drawn.endsWith("_.tidisk"),
                qPrintable(drawn));
            whole = fileName;
            hovered = files->viewport();
            at = option.rect.center();
        } else if (control == "lstDriveList") {
            auto* drives = fixture.control<quillfen::DriveList>("lstDriveList");
            QVERIFY(drives->setCurrentDrive(driveRoot));
            whole = quillfen::DriveList::entryText(drives->currentEntry());
            QCOMPARE(drives->currentText(), whole);
            const QString drawn = drives->displayedText();
            QVERIFY2(drawn.contains(u'\u2026') && drawn.endsWith(" [GAMES]") &&
                         QFontMetrics(drives->font()).horizontalAdvance(drawn) < drives->width(),
                     qPrintable(drawn));
            hovered = drives;
            at = drives->rect().center();
        } else {
            auto* directories = fixture.control<QTreeView>("lstDirectoryList");
            const QModelIndexList found = directories->model()->match(
                directories->model()->index(0, 0), Qt::DisplayRole, directoryName, 1,
                Qt::MatchExactly | Qt::MatchRecursive);
            QCOMPARE(found.size(), 1);
            whole = directoryName;
            hovered = directories->viewport();
            at = directories->visualRect(found.first()).center();
        }
        QHelpEvent help(QEvent::ToolTip, at, hovered->mapToGlobal(at));
        QApplication::sendEvent(hovered, &help);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text().remove(u'\n'), whole);
        QWidget* tip = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->inherits("QTipLabel") && widget->isVisible()) {
                tip = widget;
            }
        }
        QVERIFY(tip != nullptr);
        const QRect screen = fixture.form->screen()->availableGeometry();
        QVERIFY2(tip->width() <= screen.width(),
                 qPrintable(QStringLiteral("the tooltip is %1 px wide on a screen of %2")
                                .arg(tip->width())
                                .arg(screen.width())));
        QToolTip::hideText();
    }

    void everyVolumeNumberShowsWhole_data() {
        QTest::addColumn<QString>("limit");
        QTest::newRow("the default") << "30";
        QTest::newRow("the largest choice") << "300";
        QTest::newRow("the bound, stored by hand") << "9999";
    }
    void everyVolumeNumberShowsWhole() {
        QFETCH(QString, limit);
        WindowFixture fixture;
        fixture.platform.memoryStore.values.insert(kLimit, limit);
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        auto* volumes = fixture.control<VolumeList>("lstCFVolume");
        // In its place and size, beside its scroll bar.
        QCOMPARE(volumes->geometry(), scaled(fixture.form->layoutScale(), 120, 360, 615, 4350));
        QVERIFY(volumes->verticalScrollBar()->isVisible());
        QVERIFY2(QFontMetrics(volumes->font()).tightBoundingRect("0123456789").height() >= 6,
                 qPrintable(volumes->font().toString()));
        QCOMPARE(volumes->model()->rowCount(), limit.toInt());
        const QString cut = numberNotShownWhole(*volumes, volumes->font());
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
    }

    // Digits wider against the letters than the captions were measured with: the list alone
    // takes a smaller size, the largest at which every number up to the bound shows whole.
    void volumeListShrinksForWiderDigits_data() {
        QTest::addColumn<int>("weight");
        QTest::addColumn<qreal>("tooWide");  // the bound's width against the room for it
        QTest::newRow("bold, a little too wide") << int(QFont::Bold) << 1.05;
        QTest::newRow("a quarter too wide") << int(QFont::Normal) << 1.25;
    }
    void volumeListShrinksForWiderDigits() {
        QFETCH(int, weight);
        QFETCH(qreal, tooWide);
        WindowFixture fixture;
        fixture.platform.memoryStore.values.insert(kLimit, "9999");
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        auto* volumes = fixture.control<VolumeList>("lstCFVolume");
        // The window's font, made wider by a stretch as far as the row asks.
        QFont wider = fixture.form->font();
        wider.setWeight(QFont::Weight(weight));
        const QString bound = QString::number(quillfen::transfer::kVolumeEntryBound);
        const qreal natural = QFontMetricsF(wider).horizontalAdvance(bound);
        wider.setStretch(qCeil(100 * tooWide * volumes->textRoom() / natural));
        fixture.form->setFont(wider);
        QVERIFY2(!numberNotShownWhole(*volumes, wider).isEmpty(),
                 "the digits are not wider than the list's room");
        volumes->fitNumbersUpTo(quillfen::transfer::kVolumeEntryBound);
        const QFont fitted = volumes->font();
        qInfo("window %g pt, list %g pt", wider.pointSizeF(), fitted.pointSizeF());
        QCOMPARE(fitted.weight(), wider.weight());
        QCOMPARE(fitted.stretch(), wider.stretch());
        const QString cut = numberNotShownWhole(*volumes, fitted);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
        // No smaller than it must be.
        QFont larger = fitted;
        larger.setPointSizeF(fitted.pointSizeF() + 0.5);
        QVERIFY2(!numberNotShownWhole(*volumes, larger).isEmpty(),
                 qPrintable(QString::number(fitted.pointSizeF())));
    }

    // A limit stored by hand up to the bound shows whole in the field, its last digit too:
    // with the caret at its end, the text has not scrolled.
    void limitFieldShowsWholeNumbers_data() {
        QTest::addColumn<QString>("limit");
        QTest::newRow("the largest choice") << "300";
        QTest::newRow("stored by hand") << "1000";
        QTest::newRow("the bound") << "9999";
    }
    void limitFieldShowsWholeNumbers() {
        QFETCH(QString, limit);
        WindowFixture fixture;
        fixture.platform.memoryStore.values.insert(kLimit, limit);
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        QLineEdit* field = fixture.control<QComboBox>("cmbCFVolumeLimit")->lineEdit();
        QCOMPARE(field->text(), limit);
        const auto caretAt = [field](int position) {
            field->setCursorPosition(position);
            // The field scrolls its text, to keep the caret in view, as it paints.
            field->repaint();
            return field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        };
        const int start = caretAt(0);
        const int end = caretAt(int(limit.size()));
        QCOMPARE(end - start, field->fontMetrics().horizontalAdvance(limit));
        QVERIFY2(end < field->width() - 1, qPrintable(QString::number(end)));
    }

    void limitFieldShowsItsStart() {
        WindowFixture fixture;
        fixture.platform.memoryStore.values.insert(kLimit, "99999999999999999999");
        fixture.load().show();
        QVERIFY(QTest::qWaitForWindowExposed(fixture.form.get()));
        QLineEdit* field = fixture.control<QComboBox>("cmbCFVolumeLimit")->lineEdit();
        QCOMPARE(field->text(), "99999999999999999999");
        // Too long for the field: the first digit must be in view, not scrolled off.
        QVERIFY(field->fontMetrics().horizontalAdvance(field->text()) > field->width());
        const QRect cursor = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        QVERIFY2(cursor.left() < field->fontMetrics().horizontalAdvance("9"),
                 qPrintable(QString::number(cursor.left())));
    }
};

QTEST_MAIN(LegibilityTest)
#include "test_legibility.moc"
