#include "form1.h"
#include "platform/qtplatform.h"
#include "printable.h"
#include "quillfen_version.h"

#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char* const kDisplayVariables[] = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"};

// What the program tries to open its window on: a -platform option and the display variables
// that are set.
std::string displayTried(int argc, char* argv[]) {
    std::string tried;
    const auto add = [&tried](const std::string& what) {
        tried += (tried.empty() ? "" : ", ") + what;
    };
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-platform" || option == "--platform") {
            add(option + ' ' + argv[i + 1]);
        }
    }
    for (const char* name : kDisplayVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            add(std::string(name) + '=' + value);
        }
    }
    return tried;
}

[[noreturn]] void endWithoutDisplay(const char* program, const std::string& tried) {
    const std::string reason =
        tried.empty() ? std::string("DISPLAY is not set") : "could not open " + tried;
    std::fprintf(stderr,
                 "quillfen: no display to open the window on (%s); start it in a desktop "
                 "session, or on a virtual screen: xvfb-run -a %s (xvfb-run is in the package "
                 "xvfb)\n",
                 quillfen::printable(reason).c_str(), quillfen::shellWord(program).c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// While the application connects to the display, Qt's messages are held back: when no
// display opens, Qt ends the process with advice that does not apply (reinstalling).
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};
std::vector<HeldMessage> heldMessages;
const char* programPath = "quillfen";
std::string startTried;

void holdStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        endWithoutDisplay(programPath, startTried);
    }
    heldMessages.push_back({type, context.category != nullptr ? context.category : "", text});
}

// --help and --version, answered before the application looks for a display; every other
// argument is Qt's. Returns the exit status when one of them was given.
std::optional<int> answerInformationOption(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--version") {
            std::printf("quillfen (Quillfen) %s\n", QUILLFEN_VERSION);
        } else if (option == "--help") {
            std::printf(
                "Usage: quillfen [QT-OPTION...]\n"
                "Copy volumes of a CF card to disk files and back, in a window. Each copy runs\n"
                "in a terminal through the console tools volpull.exe and volpush.exe.\n"
                "\n"
                "      --help     show this help and exit\n"
                "      --version  show the version and exit\n"
                "Other options are Qt's, such as -platform xcb.\n"
                "\n"
                "The window, its settings and the card are described in: man quillfen\n");
        } else {
            continue;
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fprintf(stderr, "quillfen: cannot write to standard output\n");
            return 1;
        }
        return 0;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (const std::optional<int> status = answerInformationOption(argc, argv)) {
        return *status;
    }
    programPath = argv[0];
    startTried = displayTried(argc, argv);
    if (startTried.empty()) {
        endWithoutDisplay(programPath, startTried);
    }
    const QtMessageHandler previousHandler = qInstallMessageHandler(holdStartMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage& message : heldMessages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
        qt_message_output(message.type, context, message.text);
    }
    heldMessages.clear();

    QApplication::setApplicationName(QStringLiteral("Quillfen"));
    QApplication::setOrganizationName(QStringLiteral("Quillfen"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLFEN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.quillfen.Quillfen"));
    // PNGs at the sizes that title bars and task switchers show, read by Qt's own PNG reader.
    // An SVG, or any image read with format detection on, would load the SVG engine and every
    // image plugin before the first paint.
    QIcon icon;
    for (const char* size : {"16", "24", "32", "48", "64"}) {
        QImageReader png(QStringLiteral(":/icons/quillfen-%1.png").arg(QLatin1String(size)), "png");
        png.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(png.read()));
    }
    QApplication::setWindowIcon(icon);

    quillfen::QtPlatform platform;
    quillfen::Form1 form(platform);
    if (!form.Form_Load()) {
        return 1;
    }
    form.show();
    return QApplication::exec();
}
