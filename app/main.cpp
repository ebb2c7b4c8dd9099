#include "form1.h"
#include "platform/qtplatform.h"
#include "quillfen_version.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>

namespace {

bool hasDisplay() {
    const auto isSet = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "quillfen: no display to open the window on (DISPLAY is not set); start it "
                     "in a desktop session, or on a virtual screen: xvfb-run -a %s\n",
                     argv[0]);
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillfen"));
    QApplication::setOrganizationName(QStringLiteral("Quillfen"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLFEN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.quillfen.Quillfen"));
    QIcon icon(QStringLiteral(":/icons/quillfen-32.png"));
    icon.addFile(QStringLiteral(":/icons/quillfen.svg"));
    QApplication::setWindowIcon(icon);

    quillfen::QtPlatform platform;
    quillfen::Form1 form(platform);
    if (!form.Form_Load()) {
        return 1;
    }
    form.show();
    return QApplication::exec();
}
