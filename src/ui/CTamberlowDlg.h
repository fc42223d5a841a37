// CTamberlowDlg: the main dialog (template 102), the whole user interface of `tamberlow`.
//
// Layout, in dialog units (DialogUnits.h), controls in tab order:
//   1     "다운로드" default button   209,111  50x14     1000  "연결"    184,16  50x14
//   2     "닫기"                      262,111  50x14     1001  "끊기"    245,16  50x14
//   -1    "포트번호(COM)" label        15,19   48x8      1002  "..."     208,46  26x14
//   1008  port field (m_nComPort)     66,16   40x14     1009  path      36,46  168x14
//   1010  progress bar                 7,76  305x14     1011  "재스캔"  116,16  39x14
//   -1    "HEX" label                  14,50   14x8
// Client area 319 x 132, title "Vellistrand    Okkaro", no minimise or maximise box.
//
// Buttons: 1000 OnConnect, 1001 OnDisconnect, 1002 OnBrowse, 1 OnDownload, 1011 OnRescan,
// 2 ends the dialog. Enter in either field, or on button 1, starts a download and never
// ends the dialog; Enter on another focused button clicks that button. Escape, button 2 and
// the window's close end the dialog even while a port is open (the port is left open).
// F1 runs the help route (HelpRoute.h). The About box is offered as AboutEntry.h says.
//
// The download runs on a worker thread so the window repaints and the progress bar moves.
// While it runs the dialog takes no input at all (no clicks, keys, close or context menu),
// so no second download can start. Every box is shown by the user-interface thread; the
// completion box comes before the bar returns to 0.
//
// The dialog reaches its surroundings only through DialogServices, so tests drive it with
// recorded boxes, a scripted adapter library and a file chooser that answers by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include <QDialog>
#include <QIcon>

#include "serial/AdapterDetection.h"
#include "ui/FileChooser.h"
#include "ui/HelpRoute.h"
#include "ui/BoxKind.h"
#include "ui/MessageBoxes.h"

class QCloseEvent;
class QKeyEvent;
class QLineEdit;
class QProgressBar;

namespace tamberlow {

// Control ids of template 102.
inline constexpr int kIdDownload = 1;
inline constexpr int kIdClose = 2;
inline constexpr int kIdConnect = 1000;
inline constexpr int kIdDisconnect = 1001;
inline constexpr int kIdBrowse = 1002;
inline constexpr int kIdPortField = 1008;
inline constexpr int kIdPathField = 1009;
inline constexpr int kIdProgress = 1010;
inline constexpr int kIdRescan = 1011;

inline constexpr char kMainDialogTitle[] = "Vellistrand    Okkaro";

// What the dialog works with. The adapter library must outlive the dialog; a null box,
// chooser or help engine means the real one (boxes, file-open dialog) or none (help).
struct DialogServices {
    AdapterLibrary* adapters = nullptr;
    MessageBoxes* boxes = nullptr;
    FileChooser* fileChooser = nullptr;
    HelpEngine* help = nullptr;
};

class CTamberlowDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTamberlowDlg(DialogServices services, QWidget* parent = nullptr);
    ~CTamberlowDlg() override;

    // The port field's data exchange. Towards the field (false): shows m_nComPort as "%u".
    // Towards the member (true): reads the field as PortNumberText.h says; when no number
    // can be read, shows DialogMessage::PortFieldPrompt, selects the field's whole text,
    // gives it the focus, keeps m_nComPort and returns false.
    bool UpdateData(bool saveAndValidate = true);

    // The control with a template id (nullptr for an unknown id).
    QWidget* GetDlgItem(int id) const;

    bool IsDownloading() const { return m_bDownloading; }

    // The first showing runs OnInitDialog() before the window appears.
    void setVisible(bool visible) override;
    // Ends the dialog, except while a download runs.
    void reject() override;

    // Button handlers, also callable directly.
    void OnConnect();
    void OnDisconnect();
    void OnBrowse();
    void OnDownload();
    void OnRescan();
    void OnAbout();
    void OnHelp(int templateId);

    // The port number shown in edit 1008: 1 after construction, then the detected number.
    std::uint32_t m_nComPort = 1;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class DownloadBridge;

    void CreateControls();
    void OnInitDialog();
    void ShowBox(BoxKind kind, std::string_view text);
    void ApplyDetection(const DetectionResult& result);
    void SetConnectButtons(bool connected);
    void BeginDownload(const QString& path);
    void OnDownloadEnded();

    DialogServices m_services;
    std::unique_ptr<MessageBoxes> m_ownBoxes;
    std::unique_ptr<FileChooser> m_ownFileChooser;

    QIcon m_hIcon;
    QLineEdit* m_editComPort = nullptr;
    QLineEdit* m_editHexPath = nullptr;
    QProgressBar* m_progress = nullptr;
    std::map<int, QWidget*> m_controls;
    bool m_bInitialised = false;

    // The running download: only the worker thread touches the engine and the port.
    std::unique_ptr<DownloadBridge> m_bridge;
    std::thread m_worker;
    std::atomic<bool> m_workerRunning{false};
    std::atomic<bool> m_cancel{false};
    bool m_bDownloading = false;
    bool m_bClosing = false;
};

}  // namespace tamberlow
