#include "ui/CTamberlowDlg.h"

#include <chrono>

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "ui/AboutEntry.h"
#include "ui/CAboutDlg.h"
#include "serial/ComPort.h"
#include "ui/DialogUnits.h"
#include "download/Download.h"
#include "messages/Messages.h"
#include "ui/PortNumberText.h"
#include "ui/ProgramIcon.h"

namespace tamberlow {
namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Input that the dialog refuses while a download runs.
bool IsUserInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Carries the engine's reports from the worker thread to the user-interface thread.
class CTamberlowDlg::DownloadBridge final : public DownloadObserver {
public:
    explicit DownloadBridge(CTamberlowDlg& dialog) : m_dialog(dialog) {}

    void OnProgress(int percent, int /*ackedBytes*/, int /*imageSize*/) override {
        CTamberlowDlg* dialog = &m_dialog;
        QMetaObject::invokeMethod(
            dialog, [dialog, percent] { dialog->m_progress->setValue(percent); },
            Qt::QueuedConnection);
    }

    // Blocks the worker until the user has dismissed the box: the engine moves the bar back
    // to 0 only after this returns.
    void OnFinished(const DownloadOutcome& outcome) override {
        CTamberlowDlg* dialog = &m_dialog;
        const DownloadEnd end = outcome.end;
        QMetaObject::invokeMethod(
            dialog,
            [dialog, end] {
                if (!dialog->m_bClosing) {
                    dialog->ShowBox(BoxKind::Plain, OutcomeMessage(end));
                }
            },
            Qt::BlockingQueuedConnection);
    }

private:
    CTamberlowDlg& m_dialog;
};

CTamberlowDlg::CTamberlowDlg(DialogServices services, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_services(services),
      m_hIcon(ProgramIcon()),
      m_bridge(std::make_unique<DownloadBridge>(*this)) {
    if (m_services.boxes == nullptr) {
        m_ownBoxes = std::make_unique<QtMessageBoxes>(this);
        m_services.boxes = m_ownBoxes.get();
    }
    if (m_services.fileChooser == nullptr) {
        m_ownFileChooser = std::make_unique<QtFileChooser>();
        m_services.fileChooser = m_ownFileChooser.get();
    }
    setWindowTitle(QStringLiteral("Tamberlow"));  // replaced by OnInitDialog()
    CreateControls();
}

CTamberlowDlg::~CTamberlowDlg() {
    if (m_worker.joinable()) {
        // Only reached when the dialog is destroyed under a running download (the dialog
        // itself refuses to close then): stop the transfer, and serve the worker's calls
        // without boxes until it has ended.
        m_bClosing = true;
        m_cancel = true;
        InterruptComPort();
        while (m_workerRunning) {
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_worker.join();
    }
    if (m_bDownloading) {
        qApp->removeEventFilter(this);
    }
}

void CTamberlowDlg::CreateControls() {
    setFont(DialogFont());
    const QSize base = DialogBaseUnits(font());
    setFixedSize(MapDialogRect(QRect(0, 0, 319, 132), base).size());

    QWidget* previous = nullptr;
    const auto place = [&](QWidget* control, int id, const char* name, QRect dialogUnits) {
        control->setObjectName(QString::fromLatin1(name));
        control->setGeometry(MapDialogRect(dialogUnits, base));
        if (id != -1) {
            m_controls[id] = control;
        }
        if (control->focusPolicy() & Qt::TabFocus) {
            if (previous != nullptr) {
                setTabOrder(previous, control);
            }
            previous = control;
        }
    };
    const auto button = [&](int id, const char* name, const char* text, QRect dialogUnits) {
        auto* control = new QPushButton(QString::fromUtf8(text), this);
        control->setAutoDefault(true);
        place(control, id, name, dialogUnits);
        return control;
    };
    const auto label = [&](const char* name, const char* text, QRect dialogUnits) {
        auto* control = new QLabel(QString::fromUtf8(text), this);
        control->setTextFormat(Qt::PlainText);
        control->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        place(control, -1, name, dialogUnits);
    };

    // Template order, which is also the tab order.
    QPushButton* download = button(kIdDownload, "download", "다운로드", {209, 111, 50, 14});
    download->setDefault(true);
    QPushButton* close = button(kIdClose, "close", "닫기", {262, 111, 50, 14});
    label("portLabel", "포트번호(COM)", {15, 19, 48, 8});
    QPushButton* connectButton = button(kIdConnect, "connect", "연결", {184, 16, 50, 14});
    QPushButton* disconnect = button(kIdDisconnect, "disconnect", "끊기", {245, 16, 50, 14});
    QPushButton* browse = button(kIdBrowse, "browse", "...", {208, 46, 26, 14});
    m_editComPort = new QLineEdit(this);
    place(m_editComPort, kIdPortField, "portField", {66, 16, 40, 14});
    m_editHexPath = new QLineEdit(this);
    place(m_editHexPath, kIdPathField, "pathField", {36, 46, 168, 14});
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    place(m_progress, kIdProgress, "progress", {7, 76, 305, 14});
    QPushButton* rescan = button(kIdRescan, "rescan", "재스캔", {116, 16, 39, 14});
    label("hexLabel", "HEX", {14, 50, 14, 8});

    connect(download, &QPushButton::clicked, this, &CTamberlowDlg::OnDownload);
    connect(close, &QPushButton::clicked, this, &CTamberlowDlg::reject);
    connect(connectButton, &QPushButton::clicked, this, &CTamberlowDlg::OnConnect);
    connect(disconnect, &QPushButton::clicked, this, &CTamberlowDlg::OnDisconnect);
    connect(browse, &QPushButton::clicked, this, &CTamberlowDlg::OnBrowse);
    connect(rescan, &QPushButton::clicked, this, &CTamberlowDlg::OnRescan);
}

QWidget* CTamberlowDlg::GetDlgItem(int id) const {
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

void CTamberlowDlg::setVisible(bool visible) {
    if (visible && !m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

void CTamberlowDlg::OnInitDialog() {
    UpdateData(false);
    AddAboutEntry(*this, QString::fromUtf8(kAboutEntryText), [this] { OnAbout(); });
    setWindowIcon(m_hIcon);
    setWindowTitle(QString::fromUtf8(kMainDialogTitle));
    if (m_services.adapters != nullptr) {
        ApplyDetection(DetectAdapterPort(*m_services.adapters));
    }
    // The first control with a tab stop has the focus.
    GetDlgItem(kIdDownload)->setFocus();
}

bool CTamberlowDlg::UpdateData(bool saveAndValidate) {
    if (!saveAndValidate) {
        m_editComPort->setText(FormatPortNumber(m_nComPort));
        return true;
    }
    const std::optional<std::uint32_t> number = ReadPortField(m_editComPort->text());
    if (!number) {
        ShowBox(BoxKind::Plain, OutcomeMessage(DialogMessage::PortFieldPrompt));
        m_editComPort->setFocus();
        m_editComPort->selectAll();
        return false;
    }
    m_nComPort = *number;
    return true;
}

void CTamberlowDlg::ShowBox(BoxKind kind, std::string_view text) {
    m_services.boxes->Show(kind, FromUtf8(text));
}

void CTamberlowDlg::ApplyDetection(const DetectionResult& result) {
    for (const DetectionMessage message : result.messages) {
        ShowBox(BoxKindFor(message), OutcomeMessage(message));
    }
    if (result.comPort) {
        m_nComPort = *result.comPort;
        UpdateData(false);
    }
    if (result.confirmation) {
        ShowBox(BoxKindFor(*result.confirmation), OutcomeMessage(*result.confirmation));
    }
}

void CTamberlowDlg::SetConnectButtons(bool connected) {
    GetDlgItem(kIdConnect)->setEnabled(!connected);
    GetDlgItem(kIdDisconnect)->setEnabled(connected);
}

void CTamberlowDlg::OnConnect() {
    UpdateData(true);  // after a rejected entry the previous number is used
    // "COM%0d": the number printed as a signed decimal, so 4294967295 names COM-1.
    const QString name = QStringLiteral("COM%1").arg(static_cast<std::int32_t>(m_nComPort));
    g_bComOpen = OpenComPort(name.toStdString());
    ShowBox(BoxKind::Plain, OutcomeMessage(g_bComOpen ? OpenFailure::None : OpenFailure::Other));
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
    const std::optional<QString> path = m_services.fileChooser->ChooseFlashFile(this);
    if (path) {
        m_editHexPath->setText(*path);
    }
}

void CTamberlowDlg::OnDownload() {
    if (m_bDownloading) {
        return;
    }
    const QString path = m_editHexPath->text();
    if (!g_bComOpen) {
        ShowBox(BoxKind::Plain, OutcomeMessage(DownloadEnd::PortNotOpen));
        return;
    }
    BeginDownload(path);
}

void CTamberlowDlg::BeginDownload(const QString& path) {
    m_bDownloading = true;
    qApp->installEventFilter(this);
    m_cancel = false;
    m_workerRunning = true;
    m_worker = std::thread([this, file = QFile::encodeName(path).toStdString()] {
        ComPortLink link;
        SteadyClock clock;
        Downloader downloader(link, clock, *m_bridge);
        downloader.SetCancelFlag(&m_cancel);
        downloader.Download(file);
        m_workerRunning = false;
        QMetaObject::invokeMethod(
            this, [this] { OnDownloadEnded(); }, Qt::QueuedConnection);
    });
}

void CTamberlowDlg::OnDownloadEnded() {
    if (m_bClosing || !m_worker.joinable()) {
        return;
    }
    m_worker.join();
    qApp->removeEventFilter(this);
    m_bDownloading = false;
}

void CTamberlowDlg::OnAbout() {
    CAboutDlg about(this, [this] { OnHelp(kAboutDialogTemplate); });
    about.exec();
}

void CTamberlowDlg::OnHelp(int templateId) {
    const HelpRequest request = HelpRequestFor(templateId);
    if (m_services.help == nullptr || !m_services.help->ShowHelp(request)) {
        ShowBox(BoxKind::Plain, OutcomeMessage(DialogMessage::HelpFailed));
    }
}

void CTamberlowDlg::reject() {
    if (m_bDownloading) {
        return;
    }
    QDialog::reject();
}

void CTamberlowDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        OnHelp(kMainDialogTemplate);
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTamberlowDlg::closeEvent(QCloseEvent* event) {
    if (m_bDownloading) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool CTamberlowDlg::eventFilter(QObject* watched, QEvent* event) {
    if (m_bDownloading && watched->isWidgetType()) {
        const auto* widget = static_cast<QWidget*>(watched);
        // Boxes and menus are windows of their own and keep their input.
        if (widget->window() == this &&
            (IsUserInput(event->type()) || event->type() == QEvent::Close)) {
            event->ignore();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace tamberlow
