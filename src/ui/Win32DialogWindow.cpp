/*
 * Shows the main dialog and carries traffic both ways between Windows and the CTamberlowDlg core.
 * Window messages enter DialogProc, which finds the object through the pointer kept in DWLP_USER,
 * and OnMessage turns them into core calls; the core answers through the control, box and file
 * methods, which convert between UTF-8 and UTF-16. The window handle is set at WM_INITDIALOG, so
 * those methods have a window to act on only once Run has opened the dialog. Post queues a
 * heap-held call that the message loop later runs and frees.
 */
#include "ui/Win32DialogWindow.h"

#include <commctrl.h>
#include <commdlg.h>

#include <string>
#include <vector>

#include "ui/FlashFileTypes.h"
#include "ui/Win32Text.h"

namespace tamberlow {
namespace {

constexpr UINT kPostedCall = WM_APP + 1;  // lParam: a heap std::function<void()>
constexpr int kIconResource = 128;
constexpr int kAboutEntryString = 101;

// Centres `window` over `over` (the work area of the screen when null).
void Centre(HWND window, HWND over) {
    RECT area;
    if (over != nullptr) {
        GetWindowRect(over, &area);
    } else {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    }
    RECT rect;
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    // The zero width and height are ignored because of SWP_NOSIZE. A window 400 wide over an area
    // from 0 to 1920 gets x = (1920 - 400) / 2 = 760.
    SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// GetKeyState is negative while a key is down, so this holds only with Shift, Ctrl and Alt all up.
bool HelpKeyAlone() {
    return GetKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_CONTROL) >= 0 &&
           GetKeyState(VK_MENU) >= 0;
}

}  // namespace

bool Win32HelpEngine::ShowHelp(const HelpRequest& request) {
    const std::wstring file = Wide(request.file);
    // A missing file is reported to the caller without starting WinHelp.
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    return WinHelpW(nullptr, file.c_str(), HELP_CONTEXT, request.topic) != FALSE;
}

Win32DialogWindow::Win32DialogWindow(HINSTANCE instance, DialogServices services)
    : m_hInstance(instance),
      m_hIcon(LoadIconW(instance, MAKEINTRESOURCEW(kIconResource))),
      m_core(std::make_unique<CTamberlowDlg>(*this, services)) {}

Win32DialogWindow::~Win32DialogWindow() {
    m_core.reset();  // stops a running download before the window's members go
}

// Blocks until EndDialog and returns its result, or -1 when the dialog could not be created.
// `this` reaches DialogProc as the lParam of WM_INITDIALOG.
INT_PTR Win32DialogWindow::Run() {
    return DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(kMainDialogTemplate), nullptr,
                           &Win32DialogWindow::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Win32DialogWindow::DialogProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
    // The handle is stored before OnMessage runs, because the initialisation there already uses
    // it. Messages that arrive earlier, such as WM_SETFONT, find a null pointer and get the
    // default handling.
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        reinterpret_cast<Win32DialogWindow*>(lParam)->m_hWnd = window;
    }
    auto* self = reinterpret_cast<Win32DialogWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    return self != nullptr ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR Win32DialogWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            // With a range of 0 to 100, SetProgress can pass its percentage on unchanged.
            SendDlgItemMessageW(m_hWnd, kIdProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
            SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
            SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
            Centre(m_hWnd, nullptr);
            m_core->OnInitDialog();
            return FALSE;  // the core has placed the focus

        case WM_COMMAND:
            // Escape and the close box also arrive here, as IDCANCEL with BN_CLICKED. Other
            // notifications, such as an edit field's changes, stay with the dialog manager.
            if (HIWORD(wParam) == BN_CLICKED) {
                m_core->OnCommand(LOWORD(wParam));
                return TRUE;
            }
            return FALSE;

        case WM_SYSCOMMAND:
            if (m_core->OnSysCommand(static_cast<unsigned>(wParam))) {
                // For this message TRUE only says "handled"; the result itself has to go through
                // DWLP_MSGRESULT. FALSE leaves commands such as move and close to Windows.
                SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;

        case WM_HELP:
            if (HelpKeyAlone()) {
                m_core->OnHelp(kMainDialogTemplate);
            }
            // Handled either way, so F1 with a modifier key does nothing.
            return TRUE;

        case WM_PAINT:
            if (IsIconic(m_hWnd)) {
                OnPaint();
                return TRUE;
            }
            return FALSE;

        case WM_QUERYDRAGICON:
            // One of the few messages whose result a dialog procedure returns directly, without
            // DWLP_MSGRESULT.
            return reinterpret_cast<INT_PTR>(m_hIcon);

        case WM_SETCURSOR:
            if (m_bBusy) {
                SetCursor(LoadCursorW(nullptr, IDC_WAIT));
                // A TRUE result stops further processing, which would put the normal cursor back.
                SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
                return TRUE;
            }
            return FALSE;

        case kPostedCall: {
            // Takes back the ownership Post gave up, so the call is freed after it has run, even
            // if it throws.
            std::unique_ptr<std::function<void()>> call(
                reinterpret_cast<std::function<void()>*>(lParam));
            (*call)();
            return TRUE;
        }

        default:
            return FALSE;
    }
}

void Win32DialogWindow::OnPaint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_hWnd, &paint);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(m_hWnd, &client);
    // The + 1 rounds the margin up when the space left is odd: a 32-pixel icon in a client area 37
    // wide starts at (37 - 32 + 1) / 2 = 3.
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(m_hWnd, &paint);
}

void Win32DialogWindow::SetTitle(std::string_view title) {
    SetWindowTextW(m_hWnd, Wide(title).c_str());
}

std::string Win32DialogWindow::GetText(int id) const {
    return Utf8(WindowText(GetDlgItem(m_hWnd, id)));
}

void Win32DialogWindow::SetText(int id, std::string_view text) {
    SetDlgItemTextW(m_hWnd, id, Wide(text).c_str());
}

void Win32DialogWindow::EnableControl(int id, bool enabled) {
    EnableWindow(GetDlgItem(m_hWnd, id), enabled ? TRUE : FALSE);
}

bool Win32DialogWindow::IsControlEnabled(int id) const {
    return IsWindowEnabled(GetDlgItem(m_hWnd, id)) != FALSE;
}

void Win32DialogWindow::FocusControl(int id) {
    // Through the dialog manager, so the default button follows and an edit field has its
    // text selected.
    if (HWND control = GetDlgItem(m_hWnd, id)) {
        // TRUE says that wParam is a control's handle, not a next-or-previous direction.
        SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    }
}

int Win32DialogWindow::FocusedControl() const {
    HWND focus = GetFocus();
    // Focus in another window, or none at all, gives kIdNone.
    return focus != nullptr && IsChild(m_hWnd, focus) ? GetDlgCtrlID(focus) : kIdNone;
}

void Win32DialogWindow::SetProgress(int percent) {
    SendDlgItemMessageW(m_hWnd, kIdProgress, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void Win32DialogWindow::ShowBox(BoxKind kind, std::string_view text) {
    const UINT icon = kind == BoxKind::Error ? MB_ICONERROR : MB_ICONEXCLAMATION;
    // Waits for the operator, but the box runs its own message loop, so posted calls are still
    // carried out meanwhile.
    MessageBoxW(m_hWnd, Wide(text).c_str(), ApplicationName().c_str(), MB_OK | icon);
}

std::optional<std::string> Win32DialogWindow::ChooseFlashFile(std::string_view currentPath) {
    // "name|patterns|...|" with each '|' a NUL, ending in two.
    std::wstring filter = Wide(kFlashFileFilter);
    for (wchar_t& c : filter) {
        if (c == L'|') {
            c = L'\0';
        }
    }
    filter.push_back(L'\0');
    const std::wstring extension = Wide(kFlashFileDefaultExtension);
    const std::wstring folder = Wide(FolderOfPath(currentPath));
    // Serves both ways: it holds the suggested name going in and the chosen path coming out.
    std::vector<wchar_t> file(32768, L'\0');
    const std::wstring initial = Wide(kFlashFileInitialName);
    std::copy(initial.begin(), initial.end(), file.begin());

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = m_hWnd;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.lpstrDefExt = extension.c_str();
    dialog.Flags = kFlashFileDialogFlags;
    if (!GetOpenFileNameW(&dialog)) {
        // Cancelling and a failed dialog look the same to the caller.
        return std::nullopt;
    }
    return Utf8(file.data());
}

void Win32DialogWindow::AddAboutEntry(std::string_view text) {
    // FALSE asks for this window's own copy of the system menu, which may be changed.
    HMENU menu = GetSystemMenu(m_hWnd, FALSE);
    // The entry's text is string 101 of the resources; the core's text where it is missing.
    const wchar_t* resource = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself. That text
    // need not end in a NUL, hence the copy by length.
    const int length = LoadStringW(m_hInstance, kAboutEntryString,
                                   reinterpret_cast<LPWSTR>(&resource), 0);
    const std::wstring entry = length > 0 ? std::wstring(resource, static_cast<std::size_t>(length))
                                          : Wide(text);
    if (menu == nullptr || entry.empty()) {
        return;
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    // Choosing the entry comes back as WM_SYSCOMMAND, which OnMessage offers to the core.
    AppendMenuW(menu, MF_STRING, kAboutCommand, entry.c_str());
}

INT_PTR CALLBACK Win32DialogWindow::AboutProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            // Kept for the WM_HELP case below, which needs the object to reach the core.
            SetWindowLongPtrW(window, DWLP_USER, lParam);
            Centre(window, GetWindow(window, GW_OWNER));
            return TRUE;  // the focus goes to the OK button
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                ::EndDialog(window, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        case WM_HELP:
            if (HelpKeyAlone()) {
                auto* self = reinterpret_cast<Win32DialogWindow*>(GetWindowLongPtrW(window, DWLP_USER));
                self->m_core->OnHelp(kAboutDialogTemplate);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

void Win32DialogWindow::ShowAbout() {
    DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(kAboutDialogTemplate), m_hWnd,
                    &Win32DialogWindow::AboutProc, reinterpret_cast<LPARAM>(this));
}

void Win32DialogWindow::SetBusy(bool busy) {
    // Set first, since WM_SETCURSOR reads it. Disabling the window shuts out mouse and keyboard
    // for as long as the work lasts.
    m_bBusy = busy;
    EnableWindow(m_hWnd, busy ? FALSE : TRUE);
    if (busy) {
        // Shown at once; WM_SETCURSOR would change it only at the next mouse movement.
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    } else {
        // Comes after the window is enabled again, so that it can take input when it is brought
        // forward.
        SetForegroundWindow(m_hWnd);
    }
}

void Win32DialogWindow::EndDialog(int result) {
    ::EndDialog(m_hWnd, result);
}

std::string Win32DialogWindow::ProgramPath() const {
    return Utf8(ModulePath());
}

// Returns without waiting; the call runs later on the window's thread, from OnMessage. Once
// posted, the object belongs to the message, so it must not be touched here again.
void Win32DialogWindow::Post(std::function<void()> call) {
    auto* posted = new std::function<void()>(std::move(call));
    if (!PostMessageW(m_hWnd, kPostedCall, 0, reinterpret_cast<LPARAM>(posted))) {
        delete posted;  // the window is gone
    }
}

}  // namespace tamberlow
