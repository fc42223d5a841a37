// DialogWindow: what the dialog core (CTamberlowDlg.h) asks of the window that shows it.
//
// Each toolkit implements it once: the Qt window on Linux (QtDialogWindow.h) and the Win32
// dialog on Windows (Win32DialogWindow.h); the core's tests script it. A window holds no
// behaviour of its own: it shows what the core sets, and hands every click, key and close
// request to the core (CTamberlowDlg::OnCommand and friends).
//
// Controls are named by their template ids (kIdDownload ... kIdRescan). Texts are UTF-8.
// Every call is made on the window's own thread, except Post(), which any thread may call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/BoxKind.h"
#include "ui/DialogTemplates.h"

namespace tamberlow {

class DialogWindow {
public:
    virtual ~DialogWindow() = default;

    // The window's title.
    virtual void SetTitle(std::string_view title) = 0;

    // The text of an edit field (kIdPortField, kIdPathField).
    virtual std::string GetText(int id) const = 0;
    virtual void SetText(int id, std::string_view text) = 0;

    // Enables or disables a button.
    virtual void EnableControl(int id, bool enabled) = 0;
    virtual bool IsControlEnabled(int id) const = 0;

    // Gives a control the keyboard focus; an edit field then has its whole text selected.
    virtual void FocusControl(int id) = 0;
    // The control that has the focus, kIdNone when none of the dialog's has it. While a box
    // owned by the dialog is up, or has just gone and the dialog is not yet active again,
    // that is the control that gets the focus back.
    virtual int FocusedControl() const = 0;

    // The progress bar's position, 0..100.
    virtual void SetProgress(int percent) = 0;

    // A modal box with one OK button, owned by the window and captioned with the program's
    // name: the exclamation-mark icon for Plain, the error icon for Error. Returns once the
    // user has dismissed it.
    virtual void ShowBox(BoxKind kind, std::string_view text) = 0;

    // The file-open dialog for flash update files (FlashFileTypes.h), starting in the folder
    // of `currentPath` where it names one. The chosen file's full path, or nothing when the
    // user cancelled.
    virtual std::optional<std::string> ChooseFlashFile(std::string_view currentPath) = 0;

    // Offers the About entry with `text` (an empty text offers nothing): in the system menu
    // after a separator where the platform has one, in the context menu otherwise. Choosing
    // it calls CTamberlowDlg::OnSysCommand(kAboutCommand).
    virtual void AddAboutEntry(std::string_view text) = 0;

    // Runs the About box (template 100) modally, owned by the window. F1 in it calls
    // CTamberlowDlg::OnHelp(kAboutDialogTemplate).
    virtual void ShowAbout() = 0;

    // While busy (a download runs) the window takes no input at all: no clicks, keys,
    // context menu or close; the mouse shows the busy cursor over it.
    virtual void SetBusy(bool busy) = 0;

    // Ends the modal dialog with `result`.
    virtual void EndDialog(int result) = 0;

    // The running program's full path (UTF-8), for the help file beside it.
    virtual std::string ProgramPath() const = 0;

    // Runs `call` on the window's thread, soon, in the order of posting. Callable from any
    // thread; calls posted after the window is gone are dropped.
    virtual void Post(std::function<void()> call) = 0;
};

}  // namespace tamberlow
