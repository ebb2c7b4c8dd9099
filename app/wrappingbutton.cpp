/*
 * CommandButton makes an unmodified Return or Enter click the button; WrappingButton draws the
 * style's button with no text, then the simplified caption word-wrapped into the style's contents
 * rectangle.
 */
#include "wrappingbutton.h"

#include <QKeyEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace quillfen {

void CommandButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        // animateClick shows the pressed look and then clicks, as Space does; keys with modifiers
        // go to the base class.
        animateClick();
        return;
    }
    QPushButton::keyPressEvent(event);
}

QRect WrappingButton::captionRect() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
}

void WrappingButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The text is cleared so the style draws no single-line caption beneath the wrapped one.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    painter.drawItemText(captionRect(), kCaptionFlags, palette(), isEnabled(), displayedCaption(),
                         QPalette::ButtonText);
}

}  // namespace quillfen
