// CTamberlowDlg: the main dialog (template 102), the whole behaviour of `tamberlow`,
// without any toolkit.
//
// The core owns the dialog's members and handlers; it reaches the screen only through a
// DialogWindow (DialogWindow.h), which the Qt window (Linux), the Win32 dialog (Windows) and
// the tests' scripted window implement. The window hands every input to the core:
//   OnCommand(id)      a click of a button, Enter (id 1, the default button, unless another
//                      button has the focus: that button's id), Escape and the window's
//                      close (id 2)
//   OnSysCommand(cmd)  the About entry (kAboutCommand)
//   OnHelp(template)   F1 in the main dialog (102) or the About box (100)
// Buttons: 1000 OnConnect, 1001 OnDisconnect, 1002 OnBrowse, 1 OnDownload, 1011 OnRescan,
// 2 ends the dialog (the port is left open).
//
// Every connect and every download ends with exactly one box; the box comes before the
// buttons change and before a written download returns the bar to 0.
//
// The download runs on a worker thread so the window repaints and the bar moves; the
// worker posts its progress and its end to the window's thread. While it runs the dialog
// takes no input (the window is busy, and the core refuses every command), so no second
// download can start. Focus never lands on a button the user did not choose: when the
// focused button is disabled, the default button takes the focus, and a download gives the
// focus back to where it was when it began.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "download/Clock.h"
#include "download/Download.h"
#include "download/Link.h"
#include "serial/AdapterDetection.h"
#include "ui/DialogWindow.h"
#include "ui/HelpRoute.h"

namespace tamberlow {


// What the dialog works with; each must outlive the dialog. No adapter library: detection
// is skipped. No help engine: F1 shows DialogMessage::HelpFailed. No link or clock: the
// process-wide port (serial/ComPort.h) and the steady clock.
struct DialogServices {
    AdapterLibrary* adapters = nullptr;
    HelpEngine* help = nullptr;
    Link* link = nullptr;
    Clock* clock = nullptr;
};

class CTamberlowDlg {
public:
    CTamberlowDlg(DialogWindow& window, DialogServices services);
    // Stops a running download (only when the window goes away under it: the dialog itself
    // refuses to close then) and waits for its worker.
    ~CTamberlowDlg();
    CTamberlowDlg(const CTamberlowDlg&) = delete;
    CTamberlowDlg& operator=(const CTamberlowDlg&) = delete;

    // The window is about to show: the port field shows m_nComPort, the About entry is
    // offered, the title set, the adapter detected, and button 1 has the focus.
    void OnInitDialog();

    // The port field's data exchange. Towards the field (false): shows m_nComPort as "%u".
    // Towards the member (true): reads the field as PortNumberText.h says; when no number
    // can be read, shows DialogMessage::PortFieldPrompt, gives the field the focus with its whole text
    // selected, keeps m_nComPort and returns false.
    bool UpdateData(bool saveAndValidate = true);

    // Input from the window (see above). Ignored while a download runs.
    void OnCommand(int id);
    // True when it was the About command; other system commands are the window's own.
    bool OnSysCommand(unsigned command);
    void OnHelp(int templateId);

    // The handlers.
    void OnConnect();
    void OnDisconnect();
    void OnBrowse();
    void OnDownload();
    void OnRescan();
    void OnAbout();
    void OnCancel();  // button 2, Escape, the window's close

    bool IsDownloading() const { return m_bDownloading; }

    // The port number shown in edit 1008: 1 after construction, then the detected number.
    std::uint32_t m_nComPort = 1;

private:
    class WorkerReports;

    void ApplyDetection(const DetectionResult& result);
    void SetConnectButtons(bool connected);
    void EnableControl(int id, bool enabled);
    void BeginDownload(const std::string& path);
    void EndDownload(DownloadEnd end, std::optional<int> progressAfterBox);

    DialogWindow& m_window;
    DialogServices m_services;
    // Shared with the calls the worker posts, which do nothing once it is gone.
    std::shared_ptr<CTamberlowDlg*> m_alive;

    // The running download: only the worker thread touches the engine, the link and the
    // reports; the window's thread joins it in EndDownload().
    bool m_bDownloading = false;
    int m_nFocusBeforeDownload = kIdNone;
    std::unique_ptr<WorkerReports> m_reports;
    std::thread m_worker;
    std::atomic<bool> m_cancel{false};
};

}  // namespace tamberlow
