// tamberlow_screenshots: takes docs/screenshot-dialog.png and docs/screenshot-about.png.
//
//   tamberlow_screenshots OUTPUT_FOLDER
//
// Runs the real dialog against the demo board: connects, starts a download of the sample
// image and photographs the window, frame included, part-way through; then opens the About
// box from its entry and photographs it. Needs an X server with a window manager
// (take-screenshots.sh starts both).
#include <functional>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "ui/QtDialogWindow.h"
#include "serial/ComPort.h"
#include "app/DemoMode.h"
#include "GuiDoubles.h"

namespace {

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

void Settle(int ms) {
    WaitUntil([] { return false; }, ms);
}

// The window as the screen shows it, with the window manager's frame.
bool Photograph(QWidget& window, const QString& file) {
    const QRect frame = window.frameGeometry();
    const QPixmap shot =
        window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    std::printf("%s: %dx%d (client %dx%d)\n", qPrintable(file), shot.width(), shot.height(),
                window.width(), window.height());
    return shot.save(file);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tamberlow_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    using namespace tamberlow;

    DemoMode demo;
    QString error;
    if (!demo.Start(&error)) {
        std::fprintf(stderr, "demo: %s\n", qPrintable(error));
        return 1;
    }
    // A path as a technician's would look, rather than the temporary folder's.
    const QString firmware = QDir::temp().filePath(QStringLiteral("firmware/main_board_v1.2.hex"));
    QDir().mkpath(QFileInfo(firmware).path());
    QFile::remove(firmware);
    QFile::copy(demo.SampleFile(), firmware);

    RecordingBoxes boxes;  // the connect and completion boxes are not part of the pictures
    QtDialogWindow dialog(DialogServices{&demo.Adapters()}, QtWindowServices{&boxes});
    boxes.dialog = &dialog;
    dialog.show();
    static_cast<QLineEdit*>(dialog.GetDlgItem(kIdPathField))->setText(firmware);
    // The window manager frames the window.
    WaitUntil([&] { return dialog.frameGeometry().size() != dialog.size(); }, 5000);
    Settle(500);

    dialog.Core().OnConnect();
    dialog.Core().OnDownload();
    const auto* progress = static_cast<QProgressBar*>(dialog.GetDlgItem(kIdProgress));
    if (!WaitUntil([&] { return progress->value() >= 45; }, 20000) ||
        !Photograph(dialog, output.filePath(QStringLiteral("screenshot-dialog.png")))) {
        return 1;
    }
    if (!WaitUntil([&] { return !dialog.Core().IsDownloading(); }, 20000)) {
        return 1;
    }

    bool photographed = false;
    QTimer::singleShot(0, [&] {
        QWidget* about = QApplication::activeModalWidget();
        if (about != nullptr) {
            WaitUntil([&] { return about->frameGeometry().size() != about->size(); }, 5000);
            Settle(500);
            photographed =
                Photograph(*about, output.filePath(QStringLiteral("screenshot-about.png")));
            about->close();
        }
    });
    for (QAction* action : dialog.actions()) {
        action->trigger();  // the About entry, the only one
    }
    dialog.Core().OnDisconnect();
    return photographed ? 0 : 1;
}
