// tamberlow_dialog_driver: drives Tamberlow.exe under Wine as a user would. Each test starts
// the dialog as its own process, finds it by its title, clicks its buttons and types keys
// with real input (SendInput), reads and sets its fields, reads the bar, and finds each
// message box: its caption, icon (from the screen's pixels) and text, then answers it.
//
// Environment (set by tests/wine/CMakeLists.txt and with-board.sh; Unix paths):
//   TAMBERLOW_DIALOG      Tamberlow.exe
//   TAMBERLOW_WINE_PORT   COMn linked to the virtual board (with-board.sh), board tests only
//   TAMBERLOW_IMAGE       the flash update file to download
//   TAMBERLOW_RECORD      the board's record of every block it received
//   TAMBERLOW_SCREENSHOTS a folder: the download and the About box are photographed there
//                         (MaybePhotograph), as screenshot-windows-dialog.png and
//                         screenshot-windows-about.png
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::wstring kTitle = L"Vellistrand    Okkaro";
const std::wstring kCaption = L"Tamberlow";

constexpr int kIdDownload = 1, kIdClose = 2, kIdConnect = 1000, kIdDisconnect = 1001,
              kIdRescan = 1011, kIdPortField = 1008, kIdPathField = 1009, kIdProgress = 1010;

std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
        static_cast<int>(wide.size()))));
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    std::string text(wide.size() * 4, '\0');
    text.resize(static_cast<std::size_t>(WideCharToMultiByte(
        CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
        static_cast<int>(text.size()), nullptr, nullptr)));
    return text;
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A Unix path as Wine's drive Z: shows it.
std::wstring WinePath(const std::string& unixPath) {
    std::wstring path = L"Z:" + Wide(unixPath);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::wstring TextOf(HWND window) {
    wchar_t buffer[1024] = {};
    SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK,
                        2000, nullptr);
    return buffer;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// ---- input, as the hardware would give it ---------------------------------------------------

void SendKey(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
}

void PressKey(WORD key, WORD modifier = 0) {
    if (modifier != 0) SendKey(modifier, false);
    SendKey(key, false);
    SendKey(key, true);
    if (modifier != 0) SendKey(modifier, true);
    std::this_thread::sleep_for(150ms);
}

void ClickAt(int x, int y) {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT inputs[3] = {};
    for (INPUT& input : inputs) {
        input.type = INPUT_MOUSE;
        input.mi.dx = static_cast<LONG>((x * 65535LL + width / 2) / (width - 1));
        input.mi.dy = static_cast<LONG>((y * 65535LL + height / 2) / (height - 1));
    }
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    // The pointer arrives first, then presses and lets go, as a hand would.
    for (INPUT& input : inputs) {
        SendInput(1, &input, sizeof(INPUT));
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(150ms);
}

void ClickAt(HWND window) {
    RECT rect;
    GetWindowRect(window, &rect);
    ClickAt((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
}

// ---- the screen ------------------------------------------------------------------------------

// The window's pixels as the screen shows them, top row first, 0x00RRGGBB.
std::vector<COLORREF> Pixels(HWND window, RECT* rectOut = nullptr) {
    RECT rect;
    GetWindowRect(window, &rect);
    if (rectOut != nullptr) *rectOut = rect;
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    const auto* data = static_cast<const COLORREF*>(bits);
    std::vector<COLORREF> pixels(data, data + static_cast<std::size_t>(width) * height);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// Asks for a picture of the window, frame included, when TAMBERLOW_SCREENSHOTS names a
// folder: writes NAME.request there with the window's place on the screen ("WxH+X+Y") and
// waits until the suite, which photographs the X display, has taken it away.
void MaybePhotograph(HWND window, const char* name) {
    const std::string folder = Env("TAMBERLOW_SCREENSHOTS");
    if (folder.empty()) {
        return;
    }
    SetForegroundWindow(window);
    RedrawWindow(window, nullptr, nullptr,
                 RDW_FRAME | RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    std::this_thread::sleep_for(500ms);
    RECT rect;
    GetWindowRect(window, &rect);
    const std::wstring request = WinePath(folder) + L"\\" + Wide(name) + L".request";
    {
        std::ofstream out(request.c_str());
        out << (rect.right - rect.left) << 'x' << (rect.bottom - rect.top) << '+' << rect.left
            << '+' << rect.top << '\n';
    }
    EXPECT_TRUE(WaitFor([&] { return GetFileAttributesW(request.c_str()) == INVALID_FILE_ATTRIBUTES; },
                        10s))
        << "nobody took the picture " << name;
}

enum class Icon { None, Exclamation, Error };

// Which icon a box shows, told by its colours as a user tells it: the exclamation mark's
// triangle is yellow, the error icon's disc red.
Icon IconOf(HWND iconControl) {
    int yellow = 0, red = 0;
    for (const COLORREF p : Pixels(iconControl)) {
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        if (r > 180 && g > 150 && b < 100) ++yellow;
        if (r > 160 && g < 90 && b < 90) ++red;
    }
    if (yellow < 20 && red < 20) return Icon::None;
    return yellow > red ? Icon::Exclamation : Icon::Error;
}

// ---- the stand-in adapter library -------------------------------------------------------------

std::wstring SystemLibraryPath() {
    wchar_t directory[MAX_PATH];
    const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    return std::wstring(directory, length) + L"\\FTD2XX.dll";
}

// The stand-in FTD2XX.dll, built beside the driver, as the system's for as long as it lives.
class StandInLibrary {
public:
    StandInLibrary() {
        wchar_t path[MAX_PATH];
        std::wstring here(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
        here = here.substr(0, here.find_last_of(L'\\'));
        m_bInstalled = CopyFileW((here + L"\\FTD2XX.dll").c_str(), SystemLibraryPath().c_str(),
                                 FALSE) != FALSE;
    }
    ~StandInLibrary() { DeleteFileW(SystemLibraryPath().c_str()); }
    bool Installed() const { return m_bInstalled; }

private:
    bool m_bInstalled = false;
};

// ---- the dialog -------------------------------------------------------------------------------

struct Box {
    HWND window = nullptr;
    std::wstring caption;
    std::wstring text;
    Icon icon = Icon::None;
    std::string Describe() const { return Utf8(caption + L": " + text); }
};

class Dialog {
public:
    // Starts Tamberlow.exe; `firstComPort` makes the stand-in library report that number.
    explicit Dialog(std::optional<int> firstComPort = std::nullopt) {
        if (firstComPort) {
            SetEnvironmentVariableW(L"FAKE_FTD2XX_FIRST_COM", std::to_wstring(*firstComPort).c_str());
        }
        std::wstring command = L"\"" + WinePath(Env("TAMBERLOW_DIALOG")) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        m_bStarted = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &m_process) != FALSE;
        SetEnvironmentVariableW(L"FAKE_FTD2XX_FIRST_COM", nullptr);
        if (m_bStarted) {
            WaitForInputIdle(m_process.hProcess, 10000);
            WaitFor([this] { return (m_hWnd = FindMainWindow()) != nullptr; }, 15s);
        }
        if (m_hWnd != nullptr) {
            // A click on the caption makes it the active window, as a user's first click
            // would; the first click into a fresh desktop only activates.
            RECT rect;
            GetWindowRect(m_hWnd, &rect);
            int attempts = 0;
            do {
                ClickAt(rect.left + 40, rect.top + GetSystemMetrics(SM_CYCAPTION) / 2 + 2);
                SetForegroundWindow(m_hWnd);
            } while (!WaitFor([this] { return GetForegroundWindow() == m_hWnd; }, 1s) &&
                     ++attempts < 3);
            std::this_thread::sleep_for(300ms);
        }
    }

    ~Dialog() {
        if (m_bStarted) {
            if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(m_process.hProcess, 1);
                WaitForSingleObject(m_process.hProcess, 5000);
            }
            CloseHandle(m_process.hThread);
            CloseHandle(m_process.hProcess);
        }
    }

    HWND Window() const { return m_hWnd; }
    HWND Item(int id) const { return GetDlgItem(m_hWnd, id); }

    bool Ended(std::chrono::milliseconds timeout = 5s) const {
        return WaitForSingleObject(m_process.hProcess, static_cast<DWORD>(timeout.count())) ==
               WAIT_OBJECT_0;
    }

    std::wstring Text(int id) const { return TextOf(Item(id)); }
    void SetText(int id, const std::wstring& text) {
        SendMessageTimeoutW(Item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                            SMTO_BLOCK, 2000, nullptr);
    }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    int Bar() const {
        DWORD_PTR position = 0;
        SendMessageTimeoutW(Item(kIdProgress), 0x0408 /*PBM_GETPOS*/, 0, 0, SMTO_BLOCK, 2000,
                            &position);
        return static_cast<int>(position);
    }

    // A click that the dialog must take: it shows in the focus moving, a box, the window
    // turning busy or the dialog ending. Under Wine the first click sent into a desktop by a
    // new process is sometimes lost; such a click is made again.
    void Click(int id) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const HWND focusBefore = Focus();
            SetForegroundWindow(m_hWnd);
            ClickAt(Item(id));
            if (WaitFor([&] {
                    return Focus() != focusBefore || FindOwned() != nullptr ||
                           !IsWindowEnabled(m_hWnd) || Ended(0ms);
                }, 1s)) {
                return;
            }
        }
        ADD_FAILURE() << "the dialog took no click on control " << id;
    }
    // A click meant to be ignored (while a download runs).
    void ClickIgnored(int id) { ClickAt(Item(id)); }

    // The control with the keyboard focus in the dialog's thread.
    HWND Focus() const {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(GetWindowThreadProcessId(m_hWnd, nullptr), &info);
        return info.hwndFocus;
    }
    // Puts the caret in an edit field with a click, then presses `key`.
    void KeyIn(int id, WORD key) {
        Click(id);
        PressKey(key);
    }

    // The windows of the dialog's process of class #32770 other than the main dialog.
    HWND FindOwned(const std::wstring& title = {}) const {
        struct Search {
            DWORD process;
            HWND main;
            const std::wstring* title;
            HWND found;
        } search{m_process.dwProcessId, m_hWnd, &title, nullptr};
        EnumWindows(
            [](HWND window, LPARAM param) -> BOOL {
                auto* s = reinterpret_cast<Search*>(param);
                DWORD process = 0;
                GetWindowThreadProcessId(window, &process);
                if (process == s->process && window != s->main && IsWindowVisible(window) &&
                    ClassOf(window) == L"#32770" &&
                    (s->title->empty() || TextOf(window) == *s->title)) {
                    s->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    // The next message box, once it is painted; nothing when none came within `timeout`.
    std::optional<Box> WaitForBox(std::chrono::milliseconds timeout = 10s) const {
        HWND window = nullptr;
        if (!WaitFor([&] { return (window = FindOwned()) != nullptr; }, timeout)) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(400ms);
        Box box{window, TextOf(window), {}, Icon::None};
        for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT)) {
            if (ClassOf(child) != L"Static") continue;
            if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
                box.icon = IconOf(child);
            } else if (box.text.empty()) {
                box.text = TextOf(child);
            }
        }
        return box;
    }

    // Answers a box with its OK button, as Enter would.
    void Answer(const Box& box) {
        PostMessageW(box.window, WM_COMMAND, IDOK, 0);
        WaitFor([&] { return !IsWindow(box.window); }, 5s);
        std::this_thread::sleep_for(150ms);
    }

    // Waits for a box with `text`: a plain box (exclamation icon) captioned "Tamberlow"
    // unless `icon` says otherwise. Answers it. The bar's position while it was up goes to
    // `barAtBox`.
    void ExpectBox(const std::string& text, Icon icon = Icon::Exclamation,
                   std::chrono::milliseconds timeout = 10s, int* barAtBox = nullptr) {
        const std::optional<Box> box = WaitForBox(timeout);
        ASSERT_TRUE(box.has_value()) << "no box \"" << text << "\"";
        EXPECT_EQ(Utf8(box->text), text);
        EXPECT_EQ(box->caption, kCaption);
        EXPECT_EQ(box->icon, icon) << box->Describe();
        EXPECT_EQ(GetWindow(box->window, GW_OWNER), m_hWnd) << "owned by the dialog";
        if (barAtBox != nullptr) *barAtBox = Bar();
        Answer(*box);
    }

private:
    HWND FindMainWindow() const {
        HWND window = nullptr;
        while ((window = FindWindowExW(nullptr, window, L"#32770", kTitle.c_str())) != nullptr) {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == m_process.dwProcessId && IsWindowVisible(window)) return window;
        }
        return nullptr;
    }

    PROCESS_INFORMATION m_process{};
    bool m_bStarted = false;
    HWND m_hWnd = nullptr;
};

// Values of a flash update file or a board record, as numbers.
std::vector<int> Values(const std::string& unixPath) {
    std::ifstream file(WinePath(unixPath).c_str());
    std::vector<int> values;
    std::string token;
    while (file >> token) values.push_back(std::stoi(token, nullptr, 16));
    return values;
}

int BoardPortNumber() {
    const std::string port = Env("TAMBERLOW_WINE_PORT");  // "COMn"
    return port.size() > 3 ? std::atoi(port.c_str() + 3) : 0;
}

// Connects the dialog to the board and puts the image into the path field.
void ConnectToBoard(Dialog& dialog) {
    ASSERT_NE(BoardPortNumber(), 0) << "run under with-board.sh";
    dialog.SetText(kIdPortField, std::to_wstring(BoardPortNumber()));
    dialog.Click(kIdConnect);
    dialog.ExpectBox("통신이 열렸습니다");
    EXPECT_FALSE(dialog.Enabled(kIdConnect));
    EXPECT_TRUE(dialog.Enabled(kIdDisconnect));
    dialog.SetText(kIdPathField, WinePath(Env("TAMBERLOW_IMAGE")));
}

// ---- without a board ------------------------------------------------------------------------

TEST(Dialog, WindowOfTemplate102) {
    Dialog dialog;
    ASSERT_NE(dialog.Window(), nullptr) << "no window titled \"Vellistrand    Okkaro\"";
    const struct {
        int id;
        const wchar_t* text;
        bool tabStop;
    } controls[] = {{1, L"다운로드", true},     {2, L"닫기", true},      {1000, L"연결", true},
                    {1001, L"끊기", true},      {1002, L"...", true},    {1008, L"1", true},
                    {1009, L"", true},          {1011, L"재스캔", true}, {1010, L"", false}};
    for (const auto& control : controls) {
        SCOPED_TRACE(control.id);
        ASSERT_NE(dialog.Item(control.id), nullptr);
        EXPECT_EQ(dialog.Text(control.id), control.text);
        EXPECT_TRUE(dialog.Enabled(control.id));
        EXPECT_EQ((GetWindowLongW(dialog.Item(control.id), GWL_STYLE) & WS_TABSTOP) != 0,
                  control.tabStop);
    }
    EXPECT_EQ(ClassOf(dialog.Item(kIdProgress)), L"msctls_progress32");
    EXPECT_EQ(dialog.Bar(), 0);
    const LONG style = GetWindowLongW(dialog.Window(), GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_TRUE(GetWindowLongW(dialog.Window(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_EQ(dialog.FindOwned(), nullptr) << "no box at start without an adapter";
}

TEST(Dialog, StartUpDetectionAndRescanThroughTheAdapterLibrary) {
    StandInLibrary library;
    ASSERT_TRUE(library.Installed());
    Dialog dialog(37);
    ASSERT_NE(dialog.Window(), nullptr);
    EXPECT_EQ(dialog.Text(kIdPortField), L"37");
    EXPECT_EQ(dialog.FindOwned(), nullptr) << "start-up detection is silent";

    dialog.SetText(kIdPortField, L"5");
    dialog.Click(kIdRescan);
    dialog.ExpectBox("확인되었습니다");
    EXPECT_EQ(dialog.Text(kIdPortField), L"37");
}

TEST(Dialog, PortFieldPromptEnterAndEscape) {
    StandInLibrary library;
    ASSERT_TRUE(library.Installed());
    Dialog dialog(59);  // nothing answers on COM59
    ASSERT_NE(dialog.Window(), nullptr);

    dialog.SetText(kIdPortField, L"abc");
    dialog.Click(kIdConnect);
    dialog.ExpectBox("양의 정수를 입력하십시오.");
    // The previous number is tried; the field keeps its text, all of it selected.
    dialog.ExpectBox("통신 설정에 문제가 있습니다");
    EXPECT_EQ(dialog.Text(kIdPortField), L"abc");
    const LRESULT selection = SendMessageW(dialog.Item(kIdPortField), EM_GETSEL, 0, 0);
    EXPECT_EQ(LOWORD(selection), 0);
    EXPECT_EQ(HIWORD(selection), 3);
    EXPECT_TRUE(dialog.Enabled(kIdConnect));
    EXPECT_FALSE(dialog.Enabled(kIdDisconnect));

    // Enter in the path field downloads (no port is open) and does not close the window.
    dialog.KeyIn(kIdPathField, VK_RETURN);
    dialog.ExpectBox("통신이 열리지 않았습니다.");
    EXPECT_FALSE(dialog.Ended(300ms));

    // Escape ends the program.
    SetForegroundWindow(dialog.Window());
    PressKey(VK_ESCAPE);
    EXPECT_TRUE(dialog.Ended());
}

TEST(Dialog, AboutBoxFromTheSystemMenuAndF1) {
    Dialog dialog;
    ASSERT_NE(dialog.Window(), nullptr);

    // Alt+Space opens the system menu; its last entry (Up from the first) is the About entry.
    // ("A" is no help here: Wine's own "About Wine" entry takes the same letter.)
    SetForegroundWindow(dialog.Window());
    PressKey(VK_SPACE, VK_MENU);
    PressKey(VK_UP);
    PressKey(VK_RETURN);
    HWND about = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (about = dialog.FindOwned(L"Tamberlow 정보")) != nullptr; }, 5s));
    EXPECT_EQ(GetWindow(about, GW_OWNER), dialog.Window());
    std::vector<std::wstring> texts;
    for (HWND child = GetWindow(about, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        texts.push_back(TextOf(child));
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), L"Tamberlow, 버전 1.0"), texts.end());
    EXPECT_EQ(TextOf(GetDlgItem(about, IDOK)), L"확인");
    // Centred over the dialog.
    RECT a, d;
    GetWindowRect(about, &a);
    GetWindowRect(dialog.Window(), &d);
    EXPECT_LE(std::abs((a.left + a.right) - (d.left + d.right)), 2);
    EXPECT_LE(std::abs((a.top + a.bottom) - (d.top + d.bottom)), 2);
    MaybePhotograph(about, "screenshot-windows-about");

    // F1 in the About box: no help file is shipped, so the help engine cannot start.
    SetForegroundWindow(about);
    PressKey(VK_F1);
    dialog.ExpectBox("도움말을 시작하지 못했습니다.");
    SetForegroundWindow(about);
    PressKey(VK_ESCAPE);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(about); }, 5s));

    // F1 in the main dialog; Shift+F1 is not the help key.
    SetForegroundWindow(dialog.Window());
    PressKey(VK_F1, VK_SHIFT);
    EXPECT_FALSE(dialog.WaitForBox(500ms).has_value());
    PressKey(VK_F1);
    dialog.ExpectBox("도움말을 시작하지 못했습니다.");
    EXPECT_FALSE(dialog.Ended(200ms));
}

// ---- with the virtual board behind a Wine COM port -------------------------------------------

TEST(DialogOnBoard, DownloadWritesTheImageAndTakesNoInputMeanwhile) {
    Dialog dialog;
    ASSERT_NE(dialog.Window(), nullptr);
    ASSERT_NO_FATAL_FAILURE(ConnectToBoard(dialog));
    // A technician's file, in a folder named in Korean.
    const std::wstring folder = L"C:\\펌웨어";
    const std::wstring path = folder + L"\\main_board_v1.2.hex";
    CreateDirectoryW(folder.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(WinePath(Env("TAMBERLOW_IMAGE")).c_str(), path.c_str(), FALSE));
    dialog.SetText(kIdPathField, path);

    dialog.Click(kIdDownload);
    // The reset alone takes 1.2 s: all of this happens while the download runs.
    EXPECT_FALSE(IsWindowEnabled(dialog.Window())) << "busy";
    dialog.ClickIgnored(kIdClose);
    dialog.ClickIgnored(kIdDisconnect);
    dialog.ClickIgnored(kIdDownload);
    SetForegroundWindow(dialog.Window());
    PressKey(VK_ESCAPE);
    PressKey(VK_RETURN);
    PressKey('X');
    EXPECT_FALSE(dialog.Ended(0ms));
    EXPECT_EQ(dialog.FindOwned(), nullptr);

    int highest = 0;
    bool photographed = false;
    WaitFor([&] {
        highest = std::max(highest, dialog.Bar());
        if (!photographed && highest >= 45) {
            MaybePhotograph(dialog.Window(), "screenshot-windows-dialog");
            photographed = true;
        }
        return dialog.FindOwned() != nullptr;
    }, 60s);
    int barAtBox = -1;
    dialog.ExpectBox("Flash Writing이 완료되었습니다.", Icon::Exclamation, 1s, &barAtBox);
    EXPECT_GT(highest, 0) << "the bar moved during the download";
    EXPECT_EQ(barAtBox, 100);
    EXPECT_TRUE(WaitFor([&] { return dialog.Bar() == 0; }, 2s)) << "the bar returns to 0";
    EXPECT_FALSE(dialog.WaitForBox(500ms).has_value()) << "one download, one box";

    // Nothing taken during the download: the port is still open, the path unchanged.
    EXPECT_FALSE(dialog.Enabled(kIdConnect));
    EXPECT_TRUE(dialog.Enabled(kIdDisconnect));
    EXPECT_EQ(dialog.Text(kIdPathField), path);
    const std::vector<int> image = Values(Env("TAMBERLOW_IMAGE"));
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(Values(Env("TAMBERLOW_RECORD")), image) << "the board received the image";
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST(DialogOnBoard, FourRejectionsInARow) {
    Dialog dialog;
    ASSERT_NE(dialog.Window(), nullptr);
    ASSERT_NO_FATAL_FAILURE(ConnectToBoard(dialog));
    dialog.Click(kIdDownload);
    int barAtBox = -1;
    dialog.ExpectBox("CRC 에러. 파일이 손상되었습니다.", Icon::Exclamation, 30s, &barAtBox);
    EXPECT_GT(barAtBox, 0);
    EXPECT_EQ(dialog.Bar(), barAtBox) << "the bar keeps the accepted share";
}

TEST(DialogOnBoard, SilentBoard) {
    Dialog dialog;
    ASSERT_NE(dialog.Window(), nullptr);
    ASSERT_NO_FATAL_FAILURE(ConnectToBoard(dialog));
    const auto start = std::chrono::steady_clock::now();
    dialog.Click(kIdDownload);
    dialog.ExpectBox("오류 : 보드에 문제가 있을 수 있습니다", Icon::Exclamation, 30s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 8s) << "reset and the reply wait";
}

TEST(DialogOnBoard, MissingFile) {
    Dialog dialog;
    ASSERT_NE(dialog.Window(), nullptr);
    ASSERT_NO_FATAL_FAILURE(ConnectToBoard(dialog));
    dialog.SetText(kIdPathField, WinePath(Env("TAMBERLOW_IMAGE") + ".missing"));
    dialog.Click(kIdDownload);
    dialog.ExpectBox("에러 : 파일을 찾을 수 없습니다.", Icon::Exclamation, 15s);
    EXPECT_FALSE(dialog.Ended(0ms));
}

}  // namespace
