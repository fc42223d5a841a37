// MessageBoxes: how the Qt window tells the user something.
//
// Every message of the program is a modal box with a single OK button, owned by the main
// dialog and captioned with the program's name (the executable's file name without folder
// and extension: "tamberlow"). Two kinds exist (BoxKind):
//   Plain  the exclamation-mark icon (the program's usual messages);
//   Error  the error icon (the adapter detection's failures).
// A box is at least wide enough for its caption in the title bar (CaptionWidth()), so the
// window manager need not cut it. Show() returns once the user has dismissed the box. The
// window reaches boxes only through this interface, so tests can record them instead.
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

// The width in pixels a window needs for `caption` in its title bar: the caption in a bold
// title font, with room for the window icon and the close button.
int CaptionWidth(const QString& caption);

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
