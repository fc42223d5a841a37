// Win32DialogWindow: the main dialog's window on Windows, the Win32 dialog API over the
// dialog core.
//
// The window is template 102 of the program's resources (res/tamberlow.rc), run modally by
// the dialog manager; every behaviour is the core's (CTamberlowDlg.h), which this class owns.
// What the dialog manager gives:
//   - Enter in an edit field, or on button 1, is a click of the default button 1; Enter on
//     another focused button clicks that button; Escape, button 2 and the window's Close are
//     IDCANCEL (2). Each reaches the core as a WM_COMMAND.
//   - F1 (WM_HELP), with neither Shift, Ctrl nor Alt held, asks the core for help on
//     template 102, or on 100 while the About box has the focus.
// What the window adds: icon 128 as big and small icon (WM_SETICON), the About entry at the
// bottom of the system menu after a separator (command 0x10, text from string 101), the icon
// drawn centred in the minimised window and returned as the drag icon, the dialog centred in
// the work area and the About box over the dialog.
// Message boxes (MessageBoxW): one OK button, owned by the dialog, captioned with the
// executable's base name, exclamation icon (plain) or error icon (error). The file-open
// dialog: GetOpenFileNameW with the four types, default extension, initial name
// "*.hex;*.rom" and flags 0x1004, starting in the path field's folder.
// While busy the dialog window is disabled (no clicks, keys, menus or close reach it) and
// shows the busy cursor.
//
// Texts cross to the window as UTF-16 (the wide-character API), so Korean texts and file
// names show on a Windows of any language.
#pragma once

#include <windows.h>

#include <memory>

#include "ui/CTamberlowDlg.h"
#include "ui/DialogWindow.h"
#include "ui/HelpRoute.h"

namespace tamberlow {

// WinHelp, asked only for a help file that exists: where none lies beside the program (none
// is shipped), the engine is not started and the core says "도움말을 시작하지 못했습니다.".
class Win32HelpEngine final : public HelpEngine {
public:
    bool ShowHelp(const HelpRequest& request) override;
};

class Win32DialogWindow final : public DialogWindow {
public:
    Win32DialogWindow(HINSTANCE instance, DialogServices services);
    ~Win32DialogWindow() override;

    // Runs the dialog modally; returns its end (2 for button 2, Escape and Close).
    INT_PTR Run();

    CTamberlowDlg& Core() { return *m_core; }

    // DialogWindow
    void SetTitle(std::string_view title) override;
    std::string GetText(int id) const override;
    void SetText(int id, std::string_view text) override;
    void EnableControl(int id, bool enabled) override;
    bool IsControlEnabled(int id) const override;
    void FocusControl(int id) override;
    int FocusedControl() const override;
    void SetProgress(int percent) override;
    void ShowBox(BoxKind kind, std::string_view text) override;
    std::optional<std::string> ChooseFlashFile(std::string_view currentPath) override;
    void AddAboutEntry(std::string_view text) override;
    void ShowAbout() override;
    void SetBusy(bool busy) override;
    void EndDialog(int result) override;
    std::string ProgramPath() const override;
    void Post(std::function<void()> call) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static INT_PTR CALLBACK AboutProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnPaint();

    HINSTANCE m_hInstance;
    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr;
    bool m_bBusy = false;
    std::unique_ptr<CTamberlowDlg> m_core;
};

}  // namespace tamberlow
