#include "wrappingbutton.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace quillfen {

QRect WrappingButton::captionRect() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
}

void WrappingButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    painter.drawItemText(captionRect(), kCaptionFlags, palette(), isEnabled(), displayedCaption(),
                         QPalette::ButtonText);
}

}  // namespace quillfen
