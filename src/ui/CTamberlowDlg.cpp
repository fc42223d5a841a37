#include "ui/CTamberlowDlg.h"

#include "messages/Messages.h"
#include "serial/ComPort.h"
#include "serial/PortLink.h"
#include "ui/PortNumberText.h"

namespace tamberlow {

// The engine's reports, on the worker thread, turned into calls posted to the window.
// The bar follows the accepted share until the download has ended; what the engine reports
// after its end (a written image's return to 0) waits until the user has seen the box.
class CTamberlowDlg::WorkerReports final : public DownloadObserver {
public:
    WorkerReports(DialogWindow& window, std::weak_ptr<CTamberlowDlg*> dialog)
        : m_window(window), m_dialog(std::move(dialog)) {}

    void OnProgress(int percent, int /*ackedBytes*/, int /*imageSize*/) override {
        if (m_bFinished) {
            m_progressAfterBox = percent;
            return;
        }
        m_window.Post([dialog = m_dialog, window = &m_window, percent] {
            if (!dialog.expired()) {
                window->SetProgress(percent);
            }
        });
    }

    void OnFinished(const DownloadOutcome& outcome) override {
        m_bFinished = true;
        m_end = outcome.end;
    }

    // After Download() has returned: hands the end to the window's thread.
    void PostEnd() {
        m_window.Post([dialog = m_dialog, end = m_end, after = m_progressAfterBox] {
            if (const std::shared_ptr<CTamberlowDlg*> alive = dialog.lock()) {
                (*alive)->EndDownload(end, after);
            }
        });
    }

private:
    DialogWindow& m_window;
    std::weak_ptr<CTamberlowDlg*> m_dialog;
    bool m_bFinished = false;
    DownloadEnd m_end = DownloadEnd::Cancelled;
    std::optional<int> m_progressAfterBox;
};

CTamberlowDlg::CTamberlowDlg(DialogWindow& window, DialogServices services)
    : m_window(window), m_services(services), m_alive(std::make_shared<CTamberlowDlg*>(this)) {}

CTamberlowDlg::~CTamberlowDlg() {
    m_alive.reset();  // calls still posted by the worker find the dialog gone
    if (m_worker.joinable()) {
        m_cancel = true;
        if (m_services.link == nullptr) {
            InterruptComPort();
        }
        m_worker.join();
    }
}

void CTamberlowDlg::OnInitDialog() {
    UpdateData(false);
    m_window.AddAboutEntry(kAboutEntryText);
    m_window.SetTitle(kMainDialogTitle);
    if (m_services.adapters != nullptr) {
        ApplyDetection(DetectAdapterPort(*m_services.adapters));
    }
    // The first control with a tab stop has the focus.
    m_window.FocusControl(kIdDownload);
}

bool CTamberlowDlg::UpdateData(bool saveAndValidate) {
    if (!saveAndValidate) {
        m_window.SetText(kIdPortField, FormatPortNumber(m_nComPort));
        return true;
    }
    const std::optional<std::uint32_t> number = ReadPortField(m_window.GetText(kIdPortField));
    if (!number) {
        m_window.ShowBox(BoxKind::Plain, OutcomeMessage(DialogMessage::PortFieldPrompt));
        m_window.FocusControl(kIdPortField);
        return false;
    }
    m_nComPort = *number;
    return true;
}

void CTamberlowDlg::OnCommand(int id) {
    if (m_bDownloading) {
        return;
    }
    switch (id) {
        case kIdDownload: OnDownload(); break;
        case kIdClose: OnCancel(); break;
        case kIdConnect: OnConnect(); break;
        case kIdDisconnect: OnDisconnect(); break;
        case kIdBrowse: OnBrowse(); break;
        case kIdRescan: OnRescan(); break;
        default: break;
    }
}

bool CTamberlowDlg::OnSysCommand(unsigned command) {
    if ((command & 0xFFF0u) != kAboutCommand) {
        return false;
    }
    if (!m_bDownloading) {
        OnAbout();
    }
    return true;
}

void CTamberlowDlg::OnHelp(int templateId) {
    if (m_bDownloading) {
        return;
    }
    const HelpRequest request = HelpRequestFor(m_window.ProgramPath(), templateId);
    if (m_services.help == nullptr || !m_services.help->ShowHelp(request)) {
        m_window.ShowBox(BoxKind::Plain, OutcomeMessage(DialogMessage::HelpFailed));
    }
}

void CTamberlowDlg::ApplyDetection(const DetectionResult& result) {
    for (const DetectionMessage message : result.messages) {
        m_window.ShowBox(BoxKindFor(message), OutcomeMessage(message));
    }
    if (result.comPort) {
        m_nComPort = *result.comPort;
        UpdateData(false);
    }
    if (result.confirmation) {
        m_window.ShowBox(BoxKindFor(*result.confirmation), OutcomeMessage(*result.confirmation));
    }
}

void CTamberlowDlg::EnableControl(int id, bool enabled) {
    // A disabled button cannot keep the focus; leave Enter to the default button rather
    // than to whichever control the toolkit would pick next.
    if (!enabled && m_window.FocusedControl() == id) {
        m_window.FocusControl(kIdDownload);
    }
    m_window.EnableControl(id, enabled);
}

void CTamberlowDlg::SetConnectButtons(bool connected) {
    // Enable first, so that focus never passes through a disabled pair.
    if (connected) {
        EnableControl(kIdDisconnect, true);
        EnableControl(kIdConnect, false);
    } else {
        EnableControl(kIdConnect, true);
        EnableControl(kIdDisconnect, false);
    }
}

void CTamberlowDlg::OnConnect() {
    UpdateData(true);  // after a rejected entry the previous number is used
    // "COM%0d": the number printed as a signed decimal, so 4294967295 names COM-1.
    g_bComOpen = OpenComPort(FormatComName(static_cast<std::int32_t>(m_nComPort)));
    // One message for an opened port, one for every failure (messages/Messages.h).
    m_window.ShowBox(BoxKind::Plain, OutcomeMessage(ProcessComPort().LastError().what));
    SetConnectButtons(g_bComOpen);
}

void CTamberlowDlg::OnDisconnect() {
    CloseComPort();
    g_bComOpen = false;
    SetConnectButtons(false);
}

void CTamberlowDlg::OnRescan() {
    if (m_services.adapters != nullptr) {
        ApplyDetection(RescanAdapterPort(*m_services.adapters));
    }
}

void CTamberlowDlg::OnBrowse() {
    const std::optional<std::string> path =
        m_window.ChooseFlashFile(m_window.GetText(kIdPathField));
    if (path) {
        m_window.SetText(kIdPathField, *path);
    }
}

void CTamberlowDlg::OnDownload() {
    if (m_bDownloading) {
        return;
    }
    const std::string path = m_window.GetText(kIdPathField);
    if (!g_bComOpen) {
        m_window.ShowBox(BoxKind::Plain, OutcomeMessage(DownloadEnd::PortNotOpen));
        return;
    }
    BeginDownload(path);
}

void CTamberlowDlg::BeginDownload(const std::string& path) {
    m_bDownloading = true;
    m_nFocusBeforeDownload = m_window.FocusedControl();
    m_window.SetBusy(true);
    m_cancel = false;
    m_reports = std::make_unique<WorkerReports>(m_window, m_alive);
    m_worker = std::thread([this, path] {
        PortLink portLink(ProcessComPort());
        SteadyClock steadyClock;
        Link& link = m_services.link != nullptr ? *m_services.link : portLink;
        Clock& clock = m_services.clock != nullptr ? *m_services.clock : steadyClock;
        Downloader downloader(link, clock, *m_reports);
        downloader.SetCancelFlag(&m_cancel);
        downloader.Download(path);
        m_reports->PostEnd();
    });
}

void CTamberlowDlg::EndDownload(DownloadEnd end, std::optional<int> progressAfterBox) {
    if (m_worker.joinable()) {
        m_worker.join();  // it has posted its end and is leaving
    }
    m_reports.reset();
    m_bDownloading = false;
    m_window.SetBusy(false);
    if (m_nFocusBeforeDownload != kIdNone) {
        m_window.FocusControl(m_nFocusBeforeDownload);
    }
    m_window.ShowBox(BoxKind::Plain, OutcomeMessage(end));
    if (progressAfterBox) {
        m_window.SetProgress(*progressAfterBox);
    }
}

void CTamberlowDlg::OnAbout() {
    m_window.ShowAbout();
}

void CTamberlowDlg::OnCancel() {
    if (m_bDownloading) {
        return;
    }
    m_window.EndDialog(kIdClose);
}

}  // namespace tamberlow
