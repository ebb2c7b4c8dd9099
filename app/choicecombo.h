#pragma once

#include <QComboBox>

namespace quillfen {

// An editable combo box whose `activated` means that an entry was chosen: from the open list, or
// by one step of the arrow keys or the wheel on the closed box. Steps count from the entry that
// the field shows. Return in the field, and leaving it, choose nothing.
class ChoiceCombo final : public QComboBox {
    Q_OBJECT
public:
    explicit ChoiceCombo(QWidget* parent = nullptr);

    // Shows a text in the field from its start, so that a text too long for it keeps its
    // first characters in view.
    void showText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showPopup() override;

private:
    int shownEntry() const;
    void step(int by);
};

}  // namespace quillfen
