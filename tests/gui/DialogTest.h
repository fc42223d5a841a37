// The main dialog driven like a user drives it: recorded boxes, a scripted adapter library,
// an answering file chooser, and a virtual board behind the port.
#pragma once

#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QTemporaryDir>

#include "ui/QtDialogWindow.h"
#include "GuiDoubles.h"
#include "board/VirtualBoard.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tamberlow {

class DialogTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controlsOfTemplate102_data();
    void controlsOfTemplate102();
    void windowOfTemplate102();

    void portFieldExchange_data();
    void portFieldExchange();

    void detectionAtStartUp_data();
    void detectionAtStartUp();
    void rescan_data();
    void rescan();
    void rescanLeavesOpenPortAlone();

    void connectButton_data();
    void connectButton();
    void connectAfterRejectedEntryUsesPreviousNumber();
    void disconnectButton();

    void enterKey_data();
    void enterKey();
    void endingTheDialogLeavesPortOpen_data();
    void endingTheDialogLeavesPortOpen();

    void wholeDownload();
    void rejectedDownloadKeepsProgress();
    void inputIgnoredWhileDownloading();
    void demoMode();

    void browse_data();
    void browse();
    void flashFileDialog();
    void messageBoxes();
    void helpKey();
    void aboutEntry();

    // What a technician found, tried as a new user would.
    void enterAfterConnectAndDisconnectDownloads();
    void ignoredClickDuringDownloadTakesNoFocus();
    void qtTextsInKorean();
    void boxIsWideEnoughForItsCaption();
    void busyCursorWhileDownloading();
    void keyboardOpensTheContextMenu_data();
    void keyboardOpensTheContextMenu();
    void fileChooserStartsAtThePathField_data();
    void fileChooserStartsAtThePathField();

private:
    bool Open(HelpEngine* help);
    bool StartBoard(const BoardOptions& options = {});
    bool Connect();
    // A flash update file of blocks with these payload lengths; `image` gets its bytes.
    QString WriteImage(const std::vector<int>& payloadLengths, QByteArray* image);

    QPushButton* Button(int id) const;
    QLineEdit* Edit(int id) const;
    QProgressBar* Progress() const;

    ScriptedAdapters m_adapters;
    RecordingBoxes m_boxes;
    AnsweringChooser m_chooser;
    RecordingHelp m_help;
    std::unique_ptr<QtDialogWindow> m_dialog;
    std::unique_ptr<VirtualBoard> m_board;
    std::unique_ptr<QTemporaryDir> m_folder;
};

}  // namespace tamberlow
