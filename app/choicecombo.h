#pragma once

#include <QComboBox>

#include <functional>

namespace quillfen {

// An editable combo box whose `activated` means that an entry was chosen: from the open list, or
// by one step of the arrow keys or the wheel on the closed box. Steps count from the entry that
// the field shows; from a text that is no entry they go where the combo's own rule says, at
// first to the first entry. Return in the field, and leaving it, choose nothing.
class ChoiceCombo final : public QComboBox {
    Q_OBJECT
public:
    explicit ChoiceCombo(QWidget* parent = nullptr);

    // Shows a text in the field from its start, so that a text too long for it keeps its
    // first characters in view.
    void showText(const QString& text);

    // Where a step of `by` goes from a text that is no entry: an entry's index, or -1 for
    // nowhere.
    using StepFromOtherText = std::function<int(const QString& text, int by)>;
    void setStepFromOtherText(StepFromOtherText rule) { stepFromOtherText_ = std::move(rule); }

    // Draws the drop-down arrow this many pixels wide at most, giving the field the rest.
    void narrowArrowTo(int width);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showPopup() override;

private:
    int shownEntry() const;
    void step(int by);

    StepFromOtherText stepFromOtherText_ = [](const QString&, int) { return 0; };
};

}  // namespace quillfen
