// The window's font: the largest size, at most the application's, at which every caption fits.
#include "app/fontfitting.h"
#include "app/wrappingbutton.h"
#include "windowfixture.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

namespace {

// Names the first caption that does not fit its control at the form's font, or none.
QString captionNotFitting(const QWidget& form) {
    const QFontMetrics metrics(form.font());
    for (const QLabel* label : form.findChildren<QLabel*>()) {
        if (metrics.horizontalAdvance(label->text()) > label->width() ||
            metrics.height() > label->height()) {
            return label->objectName();
        }
    }
    for (const auto* button : form.findChildren<quillfen::WrappingButton*>()) {
        const QRect caption = button->captionRect();
        if (!caption.contains(metrics.boundingRect(caption, quillfen::WrappingButton::kCaptionFlags,
                                                   button->displayedCaption()))) {
            return button->objectName();
        }
    }
    for (const char* name : {"bntExit", "btnRefreshFileList"}) {
        const auto* button = form.findChild<QPushButton*>(QString::fromLatin1(name));
        if (metrics.horizontalAdvance(button->text()) > button->width() - 4) {
            return button->objectName();
        }
    }
    return {};
}

}  // namespace

class FontFittingTest : public QObject {
    Q_OBJECT

    QFont applicationFont = QApplication::font();

private slots:
    void cleanup() { QApplication::setFont(applicationFont); }

    void windowFontFitsEveryCaption_data() {
        QTest::addColumn<qreal>("applicationSize");
        QTest::newRow("large") << 20.0;
        QTest::newRow("very large") << 48.0;
        QTest::newRow("odd size") << 13.3;
        QTest::newRow("small enough already") << 6.5;
    }
    void windowFontFitsEveryCaption() {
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
        if (applicationSize > 10) {
            // Too large a font comes down, but no further than needed: half a point more and
            // a caption no longer fits.
            QVERIFY(fitted < applicationSize);
            QCOMPARE(quillfen::fittingPointSize(form, fitted), fitted);
            QFont larger = form.font();
            larger.setPointSizeF(fitted + 0.5);
            form.setFont(larger);
            QVERIFY(!captionNotFitting(form).isEmpty());
        } else {
            QCOMPARE(fitted, applicationSize);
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
