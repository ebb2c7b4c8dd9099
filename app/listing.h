#pragma once

#include <QString>
#include <QStringList>

// Directory reading, matching and ordering for the browsing lists; no window needed.
namespace quillfen::listing {

struct Listing {
    QStringList directories;  // visible subdirectories, unordered
    QStringList files;        // visible regular files, unordered
};

struct ReadResult {
    bool ok = false;
    QString error;  // why the directory could not be read
    Listing listing;
};

// One pass over the directory; dot entries are hidden and left out.
ReadResult readDirectory(const QString& path);

// "*.*" takes every name; other patterns compare without regard to case.
bool matchesPattern(QStringView name, QStringView pattern);

// Case folded, runs of digits by their value: GAME2 before game10.
int naturalCompare(QStringView a, QStringView b);
void naturalSort(QStringList& names);

QStringList filesMatching(const QStringList& files, QStringView pattern);

}  // namespace quillfen::listing
