/*
 * An editable combo box in which only the open list, the arrow and page keys and the wheel choose
 * an entry; typing, Return and leaving the field do not. Every key or wheel choice goes through
 * step(). It counts from the entry whose text matches the field exactly, or asks the
 * stepFromOtherText_ rule when none does. It then sets both index and text and emits activated and
 * textActivated itself. showPopup quietly moves the current index to the shown entry. A proxy
 * style can narrow the drop-down arrow and hand the freed width to the field.
 */
#include "choicecombo.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QProxyStyle>
#include <QStyle>
#include <QWheelEvent>

namespace quillfen {

namespace {

// Moves the arrow's left edge right by the excess and widens the edit field's right edge by as
// much; an arrow 20 pixels wide narrowed to 12 gains 8 for the field.
class NarrowArrowStyle final : public QProxyStyle {
public:
    explicit NarrowArrowStyle(int arrowWidth) : arrowWidth_(arrowWidth) {}

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override {
        const QRect rect = QProxyStyle::subControlRect(control, option, part, widget);
        if (control != CC_ComboBox || (part != SC_ComboBoxArrow && part != SC_ComboBoxEditField)) {
            return rect;
        }
        const QRect arrow = QProxyStyle::subControlRect(control, option, SC_ComboBoxArrow, widget);
        const int gained = arrow.width() - arrowWidth_;
        // The arrow is already no wider than asked, so both rects stay as the base style gives
        // them.
        if (gained <= 0) {
            return rect;
        }
        return part == SC_ComboBoxArrow ? rect.adjusted(gained, 0, 0, 0)
                                        : rect.adjusted(0, 0, gained, 0);
    }

private:
    int arrowWidth_;
};

}  // namespace

ChoiceCombo::ChoiceCombo(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // QComboBox takes the end of editing, by Return or by leaving the field, as choosing the
    // entry that the text names; here only the list and the steps choose.
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
}

void ChoiceCombo::narrowArrowTo(int width) {
    auto* style = new NarrowArrowStyle(width);
    style->setParent(this);
    setStyle(style);
}

void ChoiceCombo::showText(const QString& text) {
    setEditText(text);
    lineEdit()->setCursorPosition(0);
}

int ChoiceCombo::shownEntry() const {
    return findText(currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void ChoiceCombo::step(int by) {
    const int shown = shownEntry();
    const int target = shown < 0 ? stepFromOtherText_(currentText(), by) : shown + by;
    // A step off either end, or one that lands where it started, does nothing: from entry 0 a step
    // of -1 gives -1 and is dropped.
    if (target == shown || target < 0 || target >= count()) {
        return;
    }
    setCurrentIndex(target);
    setEditText(itemText(target));
    // setCurrentIndex alone does not emit activated, which Qt keeps for user choices, so the step
    // emits both signals here.
    emit activated(target);
    emit textActivated(itemText(target));
}

void ChoiceCombo::keyPressEvent(QKeyEvent* event) {
    // The keypad modifier is dropped so that the keypad's arrows count as plain keys.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool plain = modifiers == Qt::NoModifier;
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_PageUp:
            if (plain) {
                step(-1);
                event->accept();
                return;
            }
            break;
        case Qt::Key_Down:
        case Qt::Key_PageDown:
            if (plain) {
                step(1);
                event->accept();
                return;
            }
            break;
        default:
            break;
    }
    QComboBox::keyPressEvent(event);
}

void ChoiceCombo::wheelEvent(QWheelEvent* event) {
    if (!style()->styleHint(QStyle::SH_ComboBox_AllowWheelScrolling, nullptr, this)) {
        QComboBox::wheelEvent(event);
        return;
    }
    const int delta = event->angleDelta().y();
    if (delta != 0) {
        // Wheel up steps back one entry and wheel down forward; any nonzero delta, however large,
        // moves exactly one step.
        step(delta > 0 ? -1 : 1);
    }
    event->accept();
}

void ChoiceCombo::showPopup() {
    // The open list marks the entry that the field shows.
    const int shown = shownEntry();
    if (shown >= 0 && shown != currentIndex()) {
        // The blocker keeps this resync from emitting currentIndexChanged.
        const QSignalBlocker blocker(this);
        setCurrentIndex(shown);
    }
    QComboBox::showPopup();
}

}  // namespace quillfen
