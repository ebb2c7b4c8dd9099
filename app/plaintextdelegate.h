#pragma once

#include <QStyledItemDelegate>

namespace quillfen {

// Draws an entry as one line of plain text on the style's item background. The lists hold
// nothing else, and the general delegate lays out icon, check box and text for every row on
// every paint.
class PlainTextDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    static constexpr int kMargin = 3;
};

}  // namespace quillfen
