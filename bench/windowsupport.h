#pragma once

#include "platform/testplatform.h"
#include "scratch.h"

#include <QString>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace quillfen::bench {

// Where a window under measurement lives: a drive made of a scratch directory holding an
// images directory with a few disk files, a program directory with both tools, and the
// settings a user leaves behind. The working directory is the drive.
class QuietPlace {
public:
    QuietPlace();
    QuietPlace(const QuietPlace&) = delete;
    QuietPlace& operator=(const QuietPlace&) = delete;

    void prepare(TestPlatform& platform) const;
    QString drive() const { return drive_; }
    QString images() const { return drive_ + QStringLiteral("/images"); }

private:
    ScratchDirectory scratch_;
    QString drive_;
};

template <typename Control>
Control* requireChild(const QWidget& parent, const char* name) {
    auto* found = parent.findChild<Control*>(QString::fromLatin1(name));
    if (found == nullptr) {
        std::fprintf(stderr, "no control %s in the window\n", name);
        std::abort();
    }
    return found;
}

// Shows the window and handles events until it is on the (offscreen) screen and painted.
void showAndSettle(QWidget& window);

}  // namespace quillfen::bench
