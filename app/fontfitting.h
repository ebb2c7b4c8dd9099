#pragma once

#include <QtGlobal>

#include <functional>

class QWidget;

namespace quillfen {

// The window's text is never smaller than this share of the desktop font's size while the
// window fits the screen: where the captions would need a smaller font, the layout grows.
inline constexpr qreal kFontFloorShare = 0.8;
// The layout grows in steps of this share of its size at 96 DPI.
inline constexpr qreal kScaleStep = 0.05;

struct FormFit {
    qreal scale = 1.0;  // the layout's pixels against its size at 96 DPI, 15 twips a pixel
    qreal pointSize = 0.0;
    friend bool operator==(const FormFit&, const FormFit&) = default;
};

// The layout's scale and the window's font for a desktop font of desktopSize points, where
// fittedSizeAt(scale) is the largest size, up to the desktop's, at which every caption fits
// the layout at that scale. At scale 1 when that font reaches the floor; else the smallest
// larger scale, in kScaleStep steps, at which it does; at most largestScale (the screen),
// where the font is what fits. Below scale 1 only where the screen is smaller than the layout
// at scale 1: then at the largest step that fits it.
FormFit chooseFormFit(qreal desktopSize, qreal largestScale,
                      const std::function<qreal(qreal scale)>& fittedSizeAt);

// The largest point size, from largest down in half points, at which every caption of the
// form fits its control: the labels, the buttons (wrapped ones as wrapped) and the widest
// entry of each combo that names one in its "widestText" property.
qreal fittingPointSize(const QWidget& form, qreal largest);

}  // namespace quillfen
