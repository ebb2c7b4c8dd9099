#pragma once

#include "app/form1.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace quillfen::bench {

// What a loaded window shows, read outside any timing, so that a bare window can show the
// same entries with nothing of the program behind them.
struct Shown {
    qreal pointSize = 0;
    int volumes = 0;
    QString limitText;
    QStringList drives;
    int drive = -1;
    QList<QPair<int, QString>> directories;  // depth and text, in the order shown
    QStringList files;
    QString fileType;

    friend bool operator==(const Shown&, const Shown&) = default;
};

Shown whatTheWindowShows(const Form1& form);

// The same kinds and number of controls at the same places, holding the same entries, built
// straight from what the window showed: no settings, probes, directory reads or handlers.
std::unique_ptr<QWidget> bareWindow(const Shown& shown);

// A Shown as lines of text, for a bare window in a process of its own.
bool writeShown(const Shown& shown, const QString& path);
Shown readShown(const QString& path);

}  // namespace quillfen::bench
