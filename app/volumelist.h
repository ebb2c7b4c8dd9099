#pragma once

#include "browsing.h"

#include <QAbstractListModel>
#include "transfer/volumenames.h"

namespace quillfen {

// The entries 1..count, made only when shown.
class NumberListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setCount(int count);
    // What the volumes hold, by number: each entry's tooltip and accessible description. The
    // entries' texts stay the numbers.
    void setDescriptions(transfer::VolumeCatalogue descriptions);

private:
    int count_ = 0;
    transfer::VolumeCatalogue descriptions_;
};

// The list of volume numbers. It is narrow, so its scroll bar and row margins are slimmer than
// the style's and its font is made smaller where needed, until the widest number shows whole.
class VolumeList final : public PickList {
    Q_OBJECT
public:
    static constexpr int kScrollBarExtent = 8;
    static constexpr int kRowMargin = 2;

    explicit VolumeList(QWidget* parent = nullptr);

    // Takes the largest font, up to the inherited one, in which every number up to `largest`
    // fits a row beside the scroll bar. Call it once the list has its size.
    void fitNumbersUpTo(int largest);
    // The room that a row's text has, in pixels.
    int textRoom() const;

protected:
    // A volume chosen by the keys shows what it holds beside its entry, as under the mouse.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showTipOfCurrent();
};

}  // namespace quillfen
