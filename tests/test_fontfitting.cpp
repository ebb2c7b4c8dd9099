// The window's font: the largest size, at most the desktop's, at which every caption fits, and
// the layout that grows where that font would come out below the floor.
#include "app/fontfitting.h"
#include "windowfixture.h"

#include <QApplication>
#include <QScreen>

#include <cmath>

class FontFittingTest : public QObject {
    Q_OBJECT

    QFont applicationFont = QApplication::font();

private slots:
    void cleanup() { QApplication::setFont(applicationFont); }

    // The rule, for captions that fit a font that grows with the layout: 7.5 points at 96 DPI,
    // as Debian's DejaVu Sans fits the window, in half points and at most the desktop's size.
    void layoutAndFont_data() {
        QTest::addColumn<qreal>("desktopSize");
        QTest::addColumn<qreal>("largestScale");  // the screen's
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<qreal>("pointSize");
        QTest::newRow("Debian's 9 points: as it was") << 9.0 << 1.68 << 1.0 << 7.5;
        QTest::newRow("small enough already") << 6.5 << 1.68 << 1.0 << 6.5;
        QTest::newRow("just above the floor") << 9.3 << 1.68 << 1.0 << 7.5;
        QTest::newRow("exactly at the floor: 7.5 is 80% of 9.375") << 9.375 << 1.68 << 1.0 << 7.5;
        QTest::newRow("just below the floor") << 9.5 << 1.68 << 1.1 << 8.0;
        QTest::newRow("14 points: grows to 11.5 of at least 11.2") << 14.0 << 1.68 << 1.55 << 11.5;
        QTest::newRow("20 points, a large screen: 16") << 20.0 << 3.15 << 2.15 << 16.0;
        QTest::newRow("20 points, capped by the screen") << 20.0 << 1.68 << 1.65 << 12.0;
        QTest::newRow("a screen smaller than the window: shrunk to it")
            << 14.0 << 0.8 << 0.8 << 6.0;
        QTest::newRow("scale factor 2 on 1024 by 768: 512 by 384 for 608 by 416")
            << 9.0 << 0.84 << 0.8 << 6.0;
    }
    void layoutAndFont() {
        QFETCH(qreal, desktopSize);
        QFETCH(qreal, largestScale);
        QFETCH(qreal, scale);
        QFETCH(qreal, pointSize);
        QList<qreal> tried;
        const auto fittedSizeAt = [&](qreal at) {
            tried.append(at);
            return std::min(desktopSize, std::floor(7.5 * at * 2.0 + 1e-9) / 2.0);
        };
        const quillfen::FormFit fit =
            quillfen::chooseFormFit(desktopSize, largestScale, fittedSizeAt);
        QCOMPARE(fit.scale, scale);
        QCOMPARE(fit.pointSize, pointSize);
        for (const qreal at : tried) {
            QVERIFY2(at <= std::max(1.0, largestScale), qPrintable(QString::number(at)));
        }
    }

    // In the window itself: every caption fits, at no less than the floor unless the window
    // has grown as far as the screen lets it; the layout keeps its proportions.
    void windowFitsEveryCaption_data() {
        QTest::addColumn<qreal>("applicationSize");
        QTest::newRow("the application's as it is") << applicationFont.pointSizeF();
        QTest::newRow("very large") << 48.0;
        QTest::newRow("large") << 20.0;
        QTest::newRow("odd size") << 13.3;
        QTest::newRow("a little large") << 10.5;
        QTest::newRow("small enough already") << 6.5;
    }
    void windowFitsEveryCaption() {
        QFETCH(qreal, applicationSize);
        QFont font = applicationFont;
        font.setPointSizeF(applicationSize);
        QApplication::setFont(font);

        WindowFixture fixture;
        quillfen::Form1& form = fixture.create();
        const qreal fitted = form.font().pointSizeF();
        QVERIFY2(captionNotFitting(form).isEmpty(), qPrintable(captionNotFitting(form)));
        QVERIFY(fitted <= applicationSize);
        QVERIFY(fitted >= 6.0);
        // The copy buttons' captions wrap onto several lines, the arrows on the first.
        const QFontMetrics metrics(form.font());
        for (const auto* button : form.findChildren<quillfen::WrappingButton*>()) {
            const QRect needed =
                metrics.boundingRect(button->captionRect(), quillfen::WrappingButton::kCaptionFlags,
                                     button->displayedCaption());
            QVERIFY2(needed.height() >= 2 * metrics.height(), qPrintable(button->objectName()));
            QVERIFY(button->displayedCaption().startsWith(button->text().trimmed().left(3)));
        }
        const qreal scale = form.layoutScale();
        QVERIFY(scale >= 1.0);
        const QSize available = form.screen()->availableGeometry().size();
        QVERIFY(form.width() <= std::max(608, available.width()));
        QVERIFY(form.height() <= std::max(416, available.height()));
        QCOMPARE(form.size(), QSize(qRound(608 * scale), qRound(416 * scale)));
        QCOMPARE(fixture.control<QWidget>("lstFileList")->geometry(),
                 QRect(qRound(408 * scale), qRound(48 * scale),
                       qRound(593 * scale) - qRound(408 * scale),
                       qRound(275 * scale) - qRound(48 * scale)));
        const bool grownToTheScreen =
            qRound(608 * (scale + quillfen::kScaleStep)) > available.width() ||
            qRound(416 * (scale + quillfen::kScaleStep)) > available.height();
        if (!grownToTheScreen) {
            QVERIFY2(fitted >= applicationSize * quillfen::kFontFloorShare,
                     qPrintable(QString::number(fitted)));
        }
        if (fitted < applicationSize) {
            // No further down than needed: half a point more and a caption no longer fits.
            QFont larger = form.font();
            larger.setPointSizeF(fitted + 0.5);
            form.setFont(larger);
            QVERIFY(!captionNotFitting(form).isEmpty());
        }
    }

    // Searched from any start, the size comes out the same once it is below the start.
    void sameSizeFromAnyLargerStart() {
        WindowFixture fixture;
        const quillfen::Form1& form = fixture.create();
        const qreal fromTwenty = quillfen::fittingPointSize(form, 20.0);
        QVERIFY(fromTwenty < 20.0);
        QCOMPARE(quillfen::fittingPointSize(form, 35.0), fromTwenty);
        QCOMPARE(quillfen::fittingPointSize(form, fromTwenty + 0.5), fromTwenty);
    }
};

QTEST_MAIN(FontFittingTest)
#include "test_fontfitting.moc"
