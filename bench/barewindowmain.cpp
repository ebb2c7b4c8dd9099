// A bare window in a process of its own: the same controls and entries as Quillfen's window,
// read from a file that the start-up benchmark wrote, with nothing of the program behind them.
#include "shownwindow.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SHOWN-FILE\n", argv[0]);
        return 2;
    }
    const quillfen::bench::Shown shown =
        quillfen::bench::readShown(QString::fromLocal8Bit(argv[1]));
    if (shown.volumes == 0) {
        std::fprintf(stderr, "%s: nothing to show in %s\n", argv[0], argv[1]);
        return 1;
    }
    const std::unique_ptr<QWidget> window = quillfen::bench::bareWindow(shown);
    window->show();
    return QApplication::exec();
}
