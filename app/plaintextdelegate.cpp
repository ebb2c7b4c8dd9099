/*
 * Paints list entries as one line of plain text, sizes their rows, and breaks long texts into
 * tooltip lines. paint draws the style's item panel, then the text from displayedText inside the
 * row less both margins, then the focus frame. sizeHint gives either the text's width or only the
 * margins, depending on rowWidth_. toolTipLines is separate from the delegate: it measures with
 * the tooltip font and wraps at grapheme boundaries, so no line is wider than half the screen.
 */
#include "plaintextdelegate.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QToolTip>
#include <QWidget>

namespace quillfen {

void PlainTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const QWidget* widget = option.widget;
    // When the option carries no widget, the application's style draws, so painting still works
    // outside a view.
    const QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    QStyleOptionViewItem panel = option;
    panel.index = index;
    // The panel draws selection and hover backgrounds first, so the text lands on top of them.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const bool enabled = option.state.testFlag(QStyle::State_Enabled);
    const bool active = option.state.testFlag(QStyle::State_Active);
    // Disabled takes precedence: a disabled row in an active window still uses the Disabled colour
    // group.
    const QPalette::ColorGroup group = !enabled ? QPalette::Disabled
                                       : active ? QPalette::Normal
                                                : QPalette::Inactive;
    const QPalette::ColorRole role =
        option.state.testFlag(QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    // Saving and restoring the painter keeps this pen and font out of the focus frame and out of
    // rows painted later.
    painter->save();
    painter->setPen(option.palette.color(group, role));
    painter->setFont(option.font);
    painter->drawText(textRect(option.rect), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      displayedText(option, index));
    painter->restore();

    if (option.state.testFlag(QStyle::State_HasFocus)) {
        QStyleOptionFocusRect focus;
        // Only the QStyleOption part is copied. The keyboard-focus flag is added for styles that
        // draw the frame only when it is set.
        focus.QStyleOption::operator=(option);
        focus.state |= QStyle::State_KeyboardFocusChange;
        // The frame's background is what lies under it: the highlight on a selected row, the
        // window colour otherwise.
        focus.backgroundColor = option.palette.color(
            group,
            option.state.testFlag(QStyle::State_Selected) ? QPalette::Highlight : QPalette::Window);
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
}

QSize PlainTextDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // Rows are two pixels taller than the font's line height in both modes.
    const int height = option.fontMetrics.height() + 2;
    // Here no text is read, so the view's width alone decides the row width, and displayedText
    // elides the text to fit it.
    if (rowWidth_ == RowWidth::OfTheView) {
        // A list view makes each row as wide as the widest hint, or as itself where that is less.
        return {2 * margin_, height};
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    // For example, a text 90 px wide with a margin of 3 gives a hint 96 px wide.
    return {option.fontMetrics.horizontalAdvance(text) + 2 * margin_, height};
}

QString PlainTextDelegate::displayedText(const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
    // The text is elided to the same rectangle that paint draws into, so the returned text is
    // exactly what the row shows.
    return option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), elide_,
                                         textRect(option.rect).width());
}

QString toolTipLines(const QString& text, const QWidget* widget) {
    const QScreen* screen = widget != nullptr ? widget->screen() : nullptr;
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    // Without any screen, the limit falls back to 400 px.
    const int widest = screen != nullptr ? screen->availableGeometry().width() / 2 : 400;
    const QFontMetrics metrics(QToolTip::font());
    // Text that fits is returned unchanged, with no line breaks.
    if (metrics.horizontalAdvance(text) <= widest) {
        return text;
    }
    // Shown names hold no line break of their own, so each one here is a wrap.
    QString lines;
    QString line;
    // Breaking at grapheme boundaries keeps a base letter with its accents, or a surrogate pair,
    // on one line.
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    // toNextBoundary returns -1 past the end, which ends the loop.
    for (qsizetype to = characters.toNextBoundary(); to > 0; to = characters.toNextBoundary()) {
        const QStringView character = QStringView(text).sliced(from, to - from);
        // A break happens only after a non-empty line, so a single grapheme wider than the limit
        // still gets a line of its own. With a limit of 400 px, a line of 395 px and a next
        // character of 8 px, the line is ended.
        if (!line.isEmpty() &&
            metrics.horizontalAdvance(QString(line).append(character)) > widest) {
            lines += line + u'\n';
            line.clear();
        }
        line += character;
        from = to;
    }
    // The last line has no trailing line break.
    return lines + line;
}

}  // namespace quillfen
