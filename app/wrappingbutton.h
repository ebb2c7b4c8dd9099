#pragma once

#include <QPushButton>

namespace quillfen {

// A push button whose caption breaks onto as many lines as its width needs.
class WrappingButton final : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;
    // The rectangle the caption is drawn into.
    QRect captionRect() const;
    static constexpr int kCaptionFlags = Qt::AlignCenter | Qt::TextWordWrap;
    // Runs of blanks would only shift the wrapped lines off centre.
    QString displayedCaption() const { return text().simplified(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace quillfen
