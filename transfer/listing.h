#pragma once

#include <QString>
#include <QStringList>

// Which files the file list shows, and in what order; no window needed.
namespace quillfen::listing {

// "*.*" takes every name; other patterns compare without regard to case.
bool matchesPattern(QStringView name, QStringView pattern);

// Case folded, runs of digits by their value: GAME2 before game10. Names equal but for case
// or leading zeros still keep one fixed order.
int naturalCompare(QStringView a, QStringView b);
void naturalSort(QStringList& names);

QStringList filesMatching(const QStringList& files, QStringView pattern);

}  // namespace quillfen::listing
