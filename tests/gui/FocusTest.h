// The main dialog on a real X display (the xcb platform under Xvfb, run-on-xvfb.sh): real
// modal boxes, real window activation and focus. The offscreen platform activates windows
// at once and the other GUI tests record their boxes instead of showing them; here a box
// takes the activation away from the dialog, and the dialog gets it back only with a later
// event, once the box has gone and the dialog has carried on. On a desktop the window
// manager gives it back; Xvfb has none, so the test asks for it at that point.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include "GuiDoubles.h"
#include "board/VirtualBoard.h"
#include "ui/QtDialogWindow.h"

class QMessageBox;

namespace tamberlow {

// Answers every real box as it comes up, once the box has become the active window (so a key
// lands where a user's would): notes its text, then dismisses it with Enter or with a click
// on its OK button. A box that never becomes active is closed after a bounded wait and noted.
class BoxAnswerer final : public QObject {
    Q_OBJECT

public:
    enum class Dismiss { EnterKey, ClickOk };

    explicit BoxAnswerer(Dismiss how);

    QStringList texts;     // each box's text, in order
    QStringList problems;  // boxes that had to be closed without the user's way

private:
    void Poll();

    Dismiss m_how;
    QTimer m_timer;
    QPointer<QMessageBox> m_waiting;  // a box seen but not yet active
    int m_waitedTicks = 0;
};

class FocusTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Connect (by mouse or keyboard), dismiss "통신이 열렸습니다", press Enter: a download.
    void enterAfterConnectDownloads_data();
    void enterAfterConnectDownloads();

private:
    std::unique_ptr<VirtualBoard> m_board;
    std::unique_ptr<QTemporaryDir> m_folder;
    AnsweringChooser m_chooser;
    std::unique_ptr<QtDialogWindow> m_dialog;
};

}  // namespace tamberlow
