#pragma once

#include <QPushButton>

namespace quillfen {

// A button that Enter presses when it has the focus, as Space does, though no button of the
// window is a default button.
class CommandButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A command button whose caption breaks onto as many lines as its width needs.
class WrappingButton final : public CommandButton {
    Q_OBJECT
public:
    using CommandButton::CommandButton;
    // The rectangle the caption is drawn into.
    QRect captionRect() const;
    static constexpr int kCaptionFlags = Qt::AlignCenter | Qt::TextWordWrap;
    // Runs of blanks would only shift the wrapped lines off centre.
    QString displayedCaption() const { return text().simplified(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace quillfen
