/*
 * Stands in for the dialog's boxes, adapter library, file chooser and help engine, so GUI tests
 * run without a person or hardware. The adapter and chooser doubles answer from fields the test
 * sets beforehand; the box, chooser and help doubles note what they were asked, for the test to
 * check afterwards. A recorded box also keeps a snapshot of the dialog, taken through StateOf.
 */
#include "GuiDoubles.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressBar>
#include <QThread>

namespace tamberlow {

DialogState StateOf(const QtDialogWindow& dialog) {
    DialogState state;
    state.connectEnabled = dialog.GetDlgItem(kIdConnect)->isEnabled();
    state.disconnectEnabled = dialog.GetDlgItem(kIdDisconnect)->isEnabled();
    // The casts are unchecked, so these ids must keep naming a QLineEdit and a QProgressBar.
    state.portField = static_cast<QLineEdit*>(dialog.GetDlgItem(kIdPortField))->text();
    state.progress = static_cast<QProgressBar*>(dialog.GetDlgItem(kIdProgress))->value();
    state.onUiThread = QThread::currentThread() == qApp->thread();
    return state;
}

void RecordingBoxes::Show(BoxKind kind, const QString& text) {
    QElapsedTimer open;
    open.start();
    while (open.elapsed() < 20) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Posted events too, even when this box was itself opened by one.
        QCoreApplication::sendPostedEvents();
        QThread::msleep(1);
    }
    // Read only after the wait of at least 20 ms, so changes made by events served meanwhile are
    // included; with no dialog set, progress stays -1.
    shown.push_back({kind, text, dialog != nullptr ? StateOf(*dialog) : DialogState{}});
}

QStringList RecordingBoxes::Texts() const {
    QStringList texts;
    for (const RecordedBox& box : shown) {
        texts << (box.kind == BoxKind::Error ? QStringLiteral("error: ")
                                             : QStringLiteral("plain: ")) +
                     box.text;
    }
    return texts;
}

int ScriptedAdapters::CountDevices(std::uint32_t& out) {
    out = 0;
    if (countStatus == 0) {
        out = count;
    }
    return countStatus;
}

int ScriptedAdapters::OpenDevice(int /*index*/, AdapterHandle& handle) {
    if (openStatus != 0) {
        return openStatus;
    }
    // Only a successful open counts, so a balanced run ends at 0 and one close too many gives -1.
    ++openDevices;
    // The member's address serves as a non-null handle; nothing here reads through it.
    handle = &m_nDevice;
    return 0;
}

int ScriptedAdapters::GetComPortNumber(AdapterHandle /*handle*/, std::int32_t& out) {
    if (numberStatus == 0) {
        out = number;
    }
    return numberStatus;
}

int ScriptedAdapters::CloseDevice(AdapterHandle /*handle*/) {
    --openDevices;
    return 0;
}

std::optional<QString> AnsweringChooser::ChooseFlashFile(QWidget* ownerWidget,
                                                         const QString& path) {
    owner = ownerWidget;
    currentPath = path;
    ++calls;
    return answer;
}

bool RecordingHelp::ShowHelp(const HelpRequest& request) {
    requests.push_back(request);
    return false;  // as where no help engine can be started
}

}  // namespace tamberlow
