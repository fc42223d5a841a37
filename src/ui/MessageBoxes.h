// MessageBoxes: how the dialog tells the user something.
//
// Every message of the program is a modal box with a single OK button, owned by the main
// dialog and captioned with the program's name (the executable's file name without folder
// and extension: "tamberlow", or "Tamberlow" for Tamberlow.exe). Two kinds exist (BoxKind):
//   Plain  the exclamation-mark icon (the program's usual messages);
//   Error  the error icon (the adapter detection's failures).
// Show() returns once the user has dismissed the box. The dialog reaches boxes only through
// this interface, so tests can record them instead.
#pragma once

#include <memory>

#include <QString>

#include "ui/BoxKind.h"

class QMessageBox;
class QWidget;

namespace tamberlow {

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void Show(BoxKind kind, const QString& text) = 0;
};

// The caption of every box: the running executable's base name.
QString ApplicationName();

// The box as the program shows it, not yet shown.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, BoxKind kind, const QString& text);

// Real boxes owned by `owner`, each run modally.
class QtMessageBoxes final : public MessageBoxes {
public:
    explicit QtMessageBoxes(QWidget* owner) : m_owner(owner) {}
    void Show(BoxKind kind, const QString& text) override;

private:
    QWidget* m_owner;
};

}  // namespace tamberlow
