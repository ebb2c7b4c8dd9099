/*
 * Fits a form's text to its room. fittingPointSize gathers captions from labels, push buttons and
 * combo boxes that carry a "widestText" property. It then searches downward in half-point steps
 * for the largest size at which every caption fits. chooseFormFit takes layout scales in steps of
 * kScaleStep up to largestScale and calls fittedSizeAt for each scale it tries. It settles on the
 * fewest steps whose fitted size reaches the floor share of the desktop size.
 */
#include "fontfitting.h"

#include "wrappingbutton.h"

#include <QComboBox>
#include <QLabel>
#include <QStyleOptionComboBox>

#include <cmath>

namespace quillfen {

namespace {

// A single unwrapped line fits when both its advance and the font's line height fit the room.
bool fitsLine(const QFontMetrics& metrics, const QString& text, int width, int height) {
    return metrics.horizontalAdvance(text) <= width && metrics.height() <= height;
}

}  // namespace

FormFit chooseFormFit(qreal desktopSize, qreal largestScale,
                      const std::function<qreal(qreal scale)>& fittedSizeAt) {
    const qreal floor = desktopSize * kFontFloorShare;
    const auto scaleOf = [](int steps) { return 1.0 + steps * kScaleStep; };
    // The small epsilon keeps a quotient that should be whole from flooring one short: with a step
    // of 0.25, a largest scale of 1.5 gives 2 steps.
    const int mostSteps = int(std::floor((largestScale - 1.0) / kScaleStep + 1e-9));
    if (mostSteps < 0) {
        // A screen smaller than the layout, as a scale factor of 2 makes of 1024 by 768: the
        // layout shrinks to the largest step that fits it, the font with it.
        const qreal fitting = std::max(scaleOf(mostSteps), kScaleStep);
        return {fitting, fittedSizeAt(fitting)};
    }
    const FormFit unscaled{1.0, fittedSizeAt(1.0)};
    if (unscaled.pointSize >= floor || mostSteps == 0) {
        return unscaled;
    }
    const FormFit largest{scaleOf(mostSteps), fittedSizeAt(scaleOf(mostSteps))};
    // Even the largest scale falls short of the floor, so it gives the biggest font there is.
    if (largest.pointSize < floor) {
        return largest;
    }
    // The fitted size grows with the scale: halve the steps between one short of the floor
    // and one that reaches it.
    int shortOf = 0;
    FormFit reaching = largest;
    int reachingSteps = mostSteps;
    // shortOf always falls short of the floor and reachingSteps always reaches it; the loop stops
    // when they are adjacent. With mostSteps 4, it tries 2, then 1 or 3.
    while (reachingSteps - shortOf > 1) {
        const int middle = (shortOf + reachingSteps) / 2;
        const FormFit tried{scaleOf(middle), fittedSizeAt(scaleOf(middle))};
        if (tried.pointSize >= floor) {
            reaching = tried;
            reachingSteps = middle;
        } else {
            shortOf = middle;
        }
    }
    return reaching;
}

qreal fittingPointSize(const QWidget& form, qreal largest) {
    struct Caption {
        QString text;
        QRect room;
        bool wraps = false;
    };
    QList<Caption> captions;
    for (const QLabel* label : form.findChildren<QLabel*>()) {
        // A label's room is its whole size, placed at the origin.
        captions.append({label->text(), QRect(QPoint(), label->size())});
    }
    for (const QPushButton* button : form.findChildren<QPushButton*>()) {
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // A wrapping button is checked by the bounding rect of its wrapped caption inside the
        // contents rect, not by a single line.
        if (const auto* wrapping = qobject_cast<const WrappingButton*>(button)) {
            captions.append({wrapping->displayedCaption(), room, true});
        } else {
            captions.append({button->text(), room});
        }
    }
    for (const QComboBox* combo : form.findChildren<QComboBox*>()) {
        const QString widest = combo->property("widestText").toString();
        if (widest.isEmpty()) {
            continue;
        }
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, combo);
        // The line edit keeps a few pixels of margin on each side.
        captions.append({widest, field.adjusted(3, 0, -3, 0)});
    }
    // Reports whether every caption fits at this size. When asked, it also lowers widthShare to
    // the smallest ratio of room width to text width among single-line captions.
    const auto fitsAt = [&](qreal size, qreal* widthShare) {
        QFont font = form.font();
        font.setPointSizeF(size);
        const QFontMetrics metrics(font);
        bool fits = true;
        for (const Caption& caption : captions) {
            if (caption.wraps) {
                const QRect needed =
                    metrics.boundingRect(caption.room, WrappingButton::kCaptionFlags, caption.text);
                fits = fits && caption.room.contains(needed);
                continue;
            }
            const int width = metrics.horizontalAdvance(caption.text);
            fits = fits &&
                   fitsLine(metrics, caption.text, caption.room.width(), caption.room.height());
            if (widthShare != nullptr && width > 0) {
                *widthShare = std::min(*widthShare, qreal(caption.room.width()) / width);
            }
        }
        return fits;
    };
    constexpr qreal kSmallest = 6.0;
    qreal widthShare = 1.0;
    if (fitsAt(largest, &widthShare)) {
        return largest;
    }
    // Text widths grow about as the size does: start the search just above that estimate.
    const qreal estimate = std::floor(largest * widthShare * 2.0) / 2.0 + 1.0;
    for (qreal size = std::min(largest - 0.5, estimate); size > kSmallest; size -= 0.5) {
        if (fitsAt(size, nullptr)) {
            return size;
        }
    }
    return kSmallest;
}

}  // namespace quillfen
