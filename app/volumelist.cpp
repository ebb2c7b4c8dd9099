/*
 * Serves the volume numbers and fits them into a narrow list. NumberListModel gives rows 1 to
 * count_ as texts and the catalogue's descriptions as tooltips. VolumeList makes its scroll bar
 * slimmer through a proxy style, shrinks its font until the widest number fits, and shows the
 * current entry's tooltip again after keyboard moves. fitNumbersUpTo relies on textRoom, which
 * reads the current width, so it gives a useful result only once the list is laid out.
 */
#include "volumelist.h"

#include <QKeyEvent>
#include <QProxyStyle>
#include <QScrollBar>
#include <QToolTip>

#include <cmath>

namespace quillfen {

namespace {

class SlimScrollBarStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        // Only the scroll bar's thickness changes; every other metric comes from the base style.
        if (metric == PM_ScrollBarExtent) {
            return VolumeList::kScrollBarExtent;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// The widest text of as many digits as `largest` has, in this font.
QString widestNumberOfLength(const QFontMetricsF& metrics, int largest) {
    QChar widest = u'0';
    for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
        // The comparison is strict, so on a tie the lower digit is kept.
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest)) {
            widest = QChar(digit);
        }
    }
    // The widest digit is repeated once per digit of largest. For largest 250 with '8' widest, the
    // text is "888", and its width serves as the bound for every number up to 250.
    return QString(QString::number(largest).size(), widest);
}

}  // namespace

int NumberListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent has no children.
    return parent.isValid() ? 0 : count_;
}

QVariant NumberListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count_) {
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        // Numbers are one-based: row 0 shows "1", and descriptions are looked up by the same
        // number.
        return QString::number(index.row() + 1);
    }
    if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
        const QString description = descriptions_.description(index.row() + 1);
        // An empty description gives an invalid variant, so no empty tooltip or description is
        // reported.
        return description.isEmpty() ? QVariant() : QVariant(description);
    }
    return {};
}

void NumberListModel::setDescriptions(transfer::VolumeCatalogue descriptions) {
    descriptions_ = std::move(descriptions);
    // With no rows, index(0) would be invalid. Only the description roles change, because the
    // texts stay numbers.
    if (count_ > 0) {
        emit dataChanged(index(0), index(count_ - 1),
                         {Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
    }
}

void NumberListModel::setCount(int count) {
    // A reset makes the views query every row again, since the whole range may change.
    beginResetModel();
    count_ = count;
    endResetModel();
}

VolumeList::VolumeList(QWidget* parent) : PickList(parent, kRowMargin) {
    auto* style = new SlimScrollBarStyle;
    // The style is parented to the list so that it is deleted with it; setStyle does not take
    // ownership.
    style->setParent(this);
    verticalScrollBar()->setStyle(style);
}

int VolumeList::textRoom() const {
    // The room is the width less the frame on both sides, the scroll bar's hint and both row
    // margins. For example, 60 − 2 − 8 − 4 = 46 px.
    return width() - 2 * frameWidth() - verticalScrollBar()->sizeHint().width() - 2 * kRowMargin;
}

void VolumeList::keyPressEvent(QKeyEvent* event) {
    // The index from before the key press shows whether the key moved the current entry; keys that
    // do not move it leave the tooltip alone.
    const QModelIndex before = currentIndex();
    PickList::keyPressEvent(event);
    if (currentIndex() != before && currentIndex().isValid()) {
        // Qt hides a tooltip at focus and activation events: shown once this event is over.
        QMetaObject::invokeMethod(this, &VolumeList::showTipOfCurrent, Qt::QueuedConnection);
    }
}

void VolumeList::showTipOfCurrent() {
    const QModelIndex current = currentIndex();
    const QString tip = current.data(Qt::ToolTipRole).toString();
    // By the time the queued call runs, the list may have lost the focus; the tooltip is then
    // hidden, as it is for an entry without a description.
    if (!hasFocus() || tip.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    const QRect entry = visualRect(current);
    // The tooltip sits at the entry's top right, and the entry's rectangle bounds where it stays
    // shown.
    QToolTip::showText(viewport()->mapToGlobal(entry.topRight()), tip, viewport(), entry);
}

void VolumeList::fitNumbersUpTo(int largest) {
    constexpr qreal kSmallest = 6.0;
    // Resetting to the inherited font first keeps a font shrunk by an earlier call from capping
    // this one.
    setFont(QFont());
    QFont fitted = font();
    const auto fits = [&](qreal size) {
        fitted.setPointSizeF(size);
        const QFontMetricsF metrics(fitted);
        return std::ceil(metrics.horizontalAdvance(widestNumberOfLength(metrics, largest))) <=
               textRoom();
    };
    qreal size = fitted.pointSizeF();
    // The size steps down by half a point: from 9 it tries 9, 8.5, 8 and so on, stopping at the
    // first size that fits or at 6.
    while (size > kSmallest && !fits(size)) {
        size -= 0.5;
    }
    // A starting size below 6, or -1 for a font set in pixels, ends at 6 points.
    fitted.setPointSizeF(std::max(size, kSmallest));
    setFont(fitted);
}

}  // namespace quillfen
