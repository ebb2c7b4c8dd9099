#pragma once

#include "app/form1.h"
#include "app/wrappingbutton.h"
#include "platform/testplatform.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A window on a scripted platform: two drives made of temporary directories, a program
// directory holding both tools, settings in memory, and the first drive as working directory.
struct WindowFixture {
    QTemporaryDir root;
    quillfen::TestPlatform platform;
    std::unique_ptr<quillfen::Form1> form;

    WindowFixture() {
        QDir(root.path()).mkpath("drive1/images/sub");
        QDir(root.path()).mkpath("drive2/other");
        QDir(root.path()).mkpath("programs");
        platform.driveList = {{drive(1), {}}, {drive(2), "CARDS"}};
        platform.programDir = root.path() + "/programs";
        touch(platform.programDir + "/volpull.exe");
        touch(platform.programDir + "/volpush.exe");
        platform.workingDir = drive(1);
    }
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    QString drive(int number) const { return root.path() + "/drive" + QString::number(number); }

    static void touch(const QString& path, const QByteArray& content = {}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    quillfen::Form1& create() {
        form = std::make_unique<quillfen::Form1>(platform);
        return *form;
    }
    // A window after its load handler, as the user first sees it.
    quillfen::Form1& load() {
        create();
        form->Form_Load();
        return *form;
    }

    // Selects the volume of this row as a click would, without needing the window shown.
    void pickVolume(int row) const {
        auto* volumes = form->findChild<QAbstractItemView*>("lstCFVolume");
        volumes->selectionModel()->select(volumes->model()->index(row, 0),
                                          QItemSelectionModel::ClearAndSelect);
    }

    enum class Choose { ByClick, ByReturn };
    // Chooses an entry from the combo's open list, as a user does.
    static void chooseFromList(QComboBox* combo, const QString& text,
                               Choose how = Choose::ByClick) {
        const int row = combo->findText(text);
        QVERIFY2(row >= 0, qPrintable(text));
        combo->showPopup();
        QAbstractItemView* list = combo->view();
        QTRY_VERIFY(list->isVisible());
        const QModelIndex entry = list->model()->index(row, 0);
        list->scrollTo(entry);
        if (how == Choose::ByClick) {
            // The open list ignores a release that comes sooner than a double click.
            QTest::qWait(QApplication::doubleClickInterval() + 100);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualRect(entry).center());
        } else {
            list->setCurrentIndex(entry);
            QTest::keyClick(list, Qt::Key_Return);
        }
        QTRY_VERIFY(!list->isVisible());
    }

    template <typename Control>
    Control* control(const char* name) const {
        auto* found = form->findChild<Control*>(QString::fromLatin1(name));
        if (found == nullptr) {
            qFatal("no control %s", name);
        }
        return found;
    }
};

// Names the first caption that does not fit its control at the form's font, or none.
inline QString captionNotFitting(const QWidget& form) {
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
