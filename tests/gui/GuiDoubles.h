// Test doubles for the dialog's services: boxes that are recorded instead of shown, an
// adapter library that answers as scripted, a file chooser that answers by itself, and a
// help engine that records what F1 asked for.
#pragma once

#include <cstdint>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "serial/AdapterDetection.h"
#include "ui/QtDialogWindow.h"
#include "ui/FileChooser.h"
#include "ui/HelpRoute.h"
#include "ui/MessageBoxes.h"

namespace tamberlow {

// The dialog as the user sees it at one moment.
struct DialogState {
    bool connectEnabled = false;
    bool disconnectEnabled = false;
    QString portField;
    int progress = -1;
    bool onUiThread = false;
};

DialogState StateOf(const QtDialogWindow& dialog);

struct RecordedBox {
    BoxKind kind;
    QString text;
    DialogState state;  // as the user dismissed the box
};

// Records each box instead of showing it. Like a modal box, Show() keeps serving events for
// a moment before it returns, so anything that should wait for the box's dismissal but does
// not would show up in the recorded state.
class RecordingBoxes final : public MessageBoxes {
public:
    void Show(BoxKind kind, const QString& text) override;

    // "plain: text" / "error: text", one entry a box, in order.
    QStringList Texts() const;

    const QtDialogWindow* dialog = nullptr;  // whose state each box records
    QList<RecordedBox> shown;
};

class ScriptedAdapters final : public AdapterLibrary {
public:
    int CountDevices(std::uint32_t& count) override;
    int OpenDevice(int index, AdapterHandle& handle) override;
    int GetComPortNumber(AdapterHandle handle, std::int32_t& number) override;
    int CloseDevice(AdapterHandle handle) override;

    int countStatus = 0;
    std::uint32_t count = 1;
    int openStatus = 1;  // no adapter unless a test says otherwise
    int numberStatus = 0;
    std::int32_t number = 1;
    int openDevices = 0;  // opened and not yet closed

private:
    int m_nDevice = 0;
};

class AnsweringChooser final : public FileChooser {
public:
    std::optional<QString> ChooseFlashFile(QWidget* owner, const QString& currentPath) override;

    std::optional<QString> answer;
    QWidget* owner = nullptr;
    QString currentPath;  // as the chooser was called
    int calls = 0;
};

class RecordingHelp final : public HelpEngine {
public:
    bool ShowHelp(const HelpRequest& request) override;

    QList<HelpRequest> requests;
};

}  // namespace tamberlow
