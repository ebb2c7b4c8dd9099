#pragma once

#include <QString>
#include <QStringList>

// Which files the file list shows, and in what order; no window needed.
namespace quillfen::listing {

// "*.*" takes every name; other patterns compare without regard to case.
bool matchesPattern(QStringView name, QStringView pattern);

// The order a person expects: case ignored, runs of digits by their value (GAME2 before
// game10), letters by the user's language. Names equal in that order keep one fixed order.
void naturalSort(QStringList& names);

QStringList filesMatching(const QStringList& files, QStringView pattern);

}  // namespace quillfen::listing
