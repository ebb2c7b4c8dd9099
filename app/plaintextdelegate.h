#pragma once

#include <QStyledItemDelegate>

namespace quillfen {

// Draws an entry as one line of plain text on the style's item background. The lists hold
// nothing else, and the general delegate lays out icon, check box and text for every row on
// every paint.
class PlainTextDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kDefaultMargin = 3;

    // How wide a row is: as its text, or as the view, the text elided to it.
    enum class RowWidth { OfTheText, OfTheView };

    explicit PlainTextDelegate(QObject* parent = nullptr, int margin = kDefaultMargin,
                               RowWidth rowWidth = RowWidth::OfTheText,
                               Qt::TextElideMode elide = Qt::ElideRight)
        : QStyledItemDelegate(parent), margin_(margin), rowWidth_(rowWidth), elide_(elide) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The entry's text as it is drawn in the row that the option describes: elided when the
    // row is too narrow for it.
    QString displayedText(const QStyleOptionViewItem& option, const QModelIndex& index) const;

private:
    QRect textRect(const QRect& row) const { return row.adjusted(margin_, 0, -margin_, 0); }

    int margin_;
    RowWidth rowWidth_;
    Qt::TextElideMode elide_;
};

// The text broken into lines, at any character, none wider than half of the screen that shows
// the widget, so that a tooltip shows it whole.
QString toolTipLines(const QString& text, const QWidget* widget);

}  // namespace quillfen
