#pragma once

#include <QtGlobal>

class QWidget;

namespace quillfen {

// The largest point size, from largest down in half points, at which every caption of the
// form fits its control: the labels, the buttons (wrapped ones as wrapped) and the widest
// entry of each combo that names one in its "widestText" property.
qreal fittingPointSize(const QWidget& form, qreal largest);

}  // namespace quillfen
