/*
 * Asks for one position after another and gives its name to the location of the next new adapter,
 * saving the list after each name. An event enters through OnAdapterEvent() on any thread and is
 * posted to the window as a heap copy; OnMessage() takes it on the window's thread and passes it
 * to Handle(), which advances m_naming, refreshes the texts and calls Write(). m_bWritten, cleared
 * by a new name and set by a successful Write(), drives the status line and its colour, whether OK
 * writes again, and End(). Create() has to succeed before events arrive, since one without a
 * window is dropped.
 */
#include "download/FilePath.h"
#include "ui/Win32NamingWindow.h"

#include <algorithm>
#include <utility>

#include "messages/Messages.h"
#include "ui/Win32Text.h"
#include "ui/Win32Window.h"

namespace tamberlow {
namespace {

// WM_APP and above is kept for an application's own messages, so no system message shares this
// number. Once the post succeeds, the handler owns the pointer.
constexpr UINT kAdapterEvent = WM_APP + 2;  // lParam: a heap AdapterEvent
constexpr int kIconResource = 128;
constexpr int kMargin = 16;
constexpr wchar_t kWindowClass[] = L"TamberlowNaming";
using station_look::kBackground;
using station_look::kText;
using station_look::kTextFace;
// The station window's look; the notice in its notes' amber.
constexpr COLORREF kNoticeText = station_look::kNoteText;
constexpr COLORREF kQuietText = RGB(0x9c, 0xa3, 0xaf);
constexpr COLORREF kWrittenText = RGB(0x4a, 0xde, 0x80);

// Type sizes in pixels, as the Qt window has them: the prompt read from a step away.
constexpr int kPromptPx = 48;
constexpr int kNoticePx = 24;
constexpr int kNamedPx = 24;
constexpr int kSmallPx = 18;

// The negative height asks for letters of `px` pixels without the cell's internal leading; a
// positive one would count the leading in and give smaller letters. The caller owns the font.
HFONT MakeFont(int px, int weight) {
    return CreateFontW(-px, 0, 0, 0, weight, FALSE, FALSE, FALSE, HANGUL_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, kTextFace);
}

std::string WindowTitle() {
    return std::string(StationMessage(StationText::WindowTitle)) + ": " +
           std::string(StationMessage(StationText::NamingTitle));
}

}  // namespace

// As a member, it is destroyed after the destructor's body has destroyed the window, so no control
// still uses a font when it is deleted.
struct Win32NamingWindow::Fonts {
    HFONT prompt = MakeFont(kPromptPx, FW_BOLD);
    HFONT notice = MakeFont(kNoticePx, FW_BOLD);
    HFONT named = MakeFont(kNamedPx, FW_NORMAL);
    HFONT small = MakeFont(kSmallPx, FW_NORMAL);
    HFONT button = MakeFont(kNoticePx, FW_BOLD);

    ~Fonts() {
        for (HFONT font : {prompt, notice, named, small, button}) {
            if (font != nullptr) {
                DeleteObject(font);
            }
        }
    }
};

Win32NamingWindow::Win32NamingWindow(HINSTANCE instance, std::string path, int positions)
    : m_hInstance(instance), m_path(std::move(path)), m_naming(positions) {}

Win32NamingWindow::~Win32NamingWindow() {
    // m_hWnd keeps its value when the user closes the window, so the flag is what prevents a
    // second DestroyWindow.
    if (m_hWnd != nullptr && !m_bDestroyed) {
        DestroyWindow(m_hWnd);
    }
    // Deleted after the window, which paints its background and its controls' with this brush.
    if (m_hBackground != nullptr) {
        DeleteObject(m_hBackground);
    }
}

bool Win32NamingWindow::Create(int show) {
    m_hBackground = CreateSolidBrush(kBackground);
    const HICON icon = LoadIconW(m_hInstance, MAKEINTRESOURCEW(kIconResource));
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &ObjectWindowProc<Win32NamingWindow>;
    windowClass.hInstance = m_hInstance;
    windowClass.hIcon = icon;
    windowClass.hIconSm = icon;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = m_hBackground;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);

    // The result is read from m_hWnd, which is set while this call runs: `this` goes along as the
    // create parameter for the window procedure.
    CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, Wide(WindowTitle()).c_str(),
                    WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 900, 600,
                    nullptr, nullptr, m_hInstance, this);
    if (m_hWnd == nullptr) {
        return false;
    }
    // The fonts have to exist before the first child, which is given its font as it is made.
    m_fonts = std::make_unique<Fonts>();
    // Children start with no size, and LayOut() places them. For a child window, the menu argument
    // carries the control's id.
    const auto child = [this](const wchar_t* className, const std::string& text, DWORD style,
                              int id, HFONT font) {
        const HWND control = CreateWindowExW(
            0, className, Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, m_hWnd,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_hInstance, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return control;
    };
    // SS_NOPREFIX keeps an ampersand in the path from turning into an underline; SS_PATHELLIPSIS
    // shortens a long path in its middle, so that the file name stays in view.
    m_hFile = child(L"STATIC", m_path, SS_LEFT | SS_NOPREFIX | SS_PATHELLIPSIS, kIdFile,
                    m_fonts->small);
    m_hPrompt = child(L"STATIC", m_naming.Prompt(), SS_LEFT | SS_NOPREFIX, kIdPrompt,
                      m_fonts->prompt);
    m_hNotice = child(L"STATIC", "", SS_LEFT | SS_NOPREFIX, kIdNotice, m_fonts->notice);
    // A read-only edit, so that a long list scrolls (its newest line kept in sight).
    m_hNamed = child(L"EDIT", "", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                     kIdNamed, m_fonts->named);
    m_hWrittenLine = child(L"STATIC", "", SS_LEFT | SS_NOPREFIX, kIdWritten, m_fonts->small);
    m_hDone = child(L"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, kIdDone, m_fonts->button);
    ShowWritten();
    LayOut();
    ShowWindow(m_hWnd, show);
    UpdateWindow(m_hWnd);
    return true;
}

// There is no case for WM_CLOSE: DefWindowProcW answers it by destroying the window, which leads
// to WM_DESTROY below.
LRESULT Win32NamingWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE:
            LayOut();
            return 0;

        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            // This is the smallest size of the whole window, frame and title bar included, not of
            // its client area.
            limits->ptMinTrackSize = {480, 360};
            return 0;
        }

        case WM_COMMAND:
            // The button, or Enter (the dialog manager's IDOK) once it can be pressed.
            if ((LOWORD(wParam) == kIdDone && HIWORD(wParam) == BN_CLICKED) ||
                (LOWORD(wParam) == IDOK && IsWindowEnabled(m_hDone))) {
                // OK ends naming with the positions named so far: they are the fixture.
                if (m_naming.Names().Empty() || m_bWritten || Write()) {
                    // Reached when nothing was named, when the file already holds the names, or
                    // when the repeated write succeeds. After a failed write the window stays.
                    DestroyWindow(m_hWnd);
                }
                return 0;
            }
            break;

        // A read-only edit asks for its colours with this message too, so the list of names comes
        // through here and gets kText.
        case WM_CTLCOLORSTATIC: {
            const HDC dc = reinterpret_cast<HDC>(wParam);
            const HWND control = reinterpret_cast<HWND>(lParam);
            COLORREF colour = kText;
            if (control == m_hNotice) {
                colour = kNoticeText;
            } else if (control == m_hFile) {
                colour = kQuietText;
            } else if (control == m_hWrittenLine) {
                colour = m_bWritten ? kWrittenText : kQuietText;
            }
            SetTextColor(dc, colour);
            SetBkColor(dc, kBackground);
            // The brush fills the control behind the text; SetBkColor has to give the same colour,
            // or the letters would stand in boxes.
            return reinterpret_cast<LRESULT>(m_hBackground);
        }

        case WM_DESTROY:
            // From here on ShowError() uses no owner and the destructor leaves the handle alone.
            m_bDestroyed = true;
            PostQuitMessage(0);
            return 0;

        case kAdapterEvent: {
            // Takes the copy over before it is handled, so it is freed also when Handle() returns
            // early.
            const std::unique_ptr<AdapterEvent> event(reinterpret_cast<AdapterEvent*>(lParam));
            Handle(*event);
            return 0;
        }

        default:
            break;
    }
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// The event is copied because the caller's reference may end before the message is handled.
// Posting, unlike sending, does not make the calling thread wait for the window.
void Win32NamingWindow::OnAdapterEvent(const AdapterEvent& event) {
    auto* posted = new AdapterEvent(event);
    // m_hWnd is set before the watcher starts and never changes; a window that is gone
    // takes no message.
    if (m_hWnd == nullptr ||
        !PostMessageW(m_hWnd, kAdapterEvent, 0, reinterpret_cast<LPARAM>(posted))) {
        delete posted;  // the window is gone
    }
}

// Ignored changes nothing and AlreadyNamed sets only the notice. Other steps have named a
// position: the list, the prompt and the file follow.
void Win32NamingWindow::Handle(const AdapterEvent& event) {
    if (m_bDoneSeen) {
        return;  // every position is named; later adapters change nothing
    }
    const station::SlotNaming::Step step = m_naming.OnAdapterEvent(event);
    if (step == station::SlotNaming::Step::Ignored) {
        return;
    }
    const auto& [location, name] = m_naming.LastNamed();
    if (step == station::SlotNaming::Step::AlreadyNamed) {
        std::string text(StationMessage(StationText::NamingAlready));
        // The 2 is the length of "%s". A message without the mark is shown as it stands.
        if (const std::size_t at = text.find("%s"); at != std::string::npos) {
            text.replace(at, 2, name);
        }
        SetWindowTextW(m_hNotice, Wide(location + ": " + text).c_str());
        return;
    }
    SetWindowTextW(m_hNotice, L"");
    // Cleared before Write(), so that a failure shows the names as not written and OK tries again.
    m_bWritten = false;
    ShowNames();
    SetWindowTextW(m_hPrompt, Wide(m_naming.Prompt()).c_str());
    // Set before Write(), whose error box runs a message loop: an adapter event handled there
    // after the last position must already find the flag.
    m_bDoneSeen = step == station::SlotNaming::Step::Done;
    Write();
}

// Writes the whole list, not just the newest name, so one success also saves names left over from
// earlier failures. The result tells OK whether it may close the window.
bool Win32NamingWindow::Write() {
    if (!station::WriteSlotNamesFile(m_path, m_naming.Names(), m_writeError)) {
        SetWindowTextW(m_hNotice, Wide(m_writeError).c_str());
        // The status line is brought up to date before the box opens and holds this call up.
        ShowWritten();
        // One box at a time: adapters that appear while it is up are named under it (its
        // message loop is the window's), and their failed writes are in the notice.
        if (!m_bInBox) {
            m_bInBox = true;
            ShowError("The slot names could not be written:\n" + m_writeError +
                      "\n\nThe file is as it was before. OK tries again.");
            m_bInBox = false;
        }
        return false;
    }
    m_writeError.clear();
    m_bWritten = true;
    SetWindowTextW(m_hNotice, L"");
    ShowWritten();
    return true;
}

void Win32NamingWindow::ShowNames() {
    std::string list;
    for (const auto& [where, named] : m_naming.Names().Entries()) {
        // The edit breaks lines at the pair \r\n. A location L named "3" gives "3  ←  L".
        list += named + "  \u2190  " + where + "\r\n";
    }
    SetWindowTextW(m_hNamed, Wide(list).c_str());
    const auto end = static_cast<WPARAM>(GetWindowTextLengthW(m_hNamed));
    // Equal start and end select nothing and put the caret behind the last character, which
    // EM_SCROLLCARET then brings into view.
    SendMessageW(m_hNamed, EM_SETSEL, end, static_cast<LPARAM>(end));
    SendMessageW(m_hNamed, EM_SCROLLCARET, 0, 0);
}

// The order of the tests matters: a written list is reported first, and only an unwritten one is
// told apart by its count. One unwritten name gives "1 slot named, not written: OK tries again."
void Win32NamingWindow::ShowWritten() {
    std::string line;
    const std::size_t count = m_naming.Names().Entries().size();
    if (m_bWritten) {
        line = "Written: " + std::to_string(count) + (count == 1 ? " slot" : " slots") +
               " named in this file.";
    } else if (count == 0) {
        line = "Nothing named yet: the file is as it was.";
    } else {
        line = std::to_string(count) + (count == 1 ? " slot" : " slots") +
               " named, not written: OK tries again.";
    }
    SetWindowTextW(m_hWrittenLine, Wide(line).c_str());
    // The colour depends on m_bWritten and is asked for only when the control paints.
    InvalidateRect(m_hWrittenLine, nullptr, TRUE);
}

void Win32NamingWindow::LayOut() {
    // m_hDone is the last control made, so a WM_SIZE during creation finds it null and no
    // half-made set is laid out.
    if (m_hWnd == nullptr || m_hDone == nullptr) {
        return;
    }
    RECT client;
    GetClientRect(m_hWnd, &client);
    const int width = client.right - client.left - 2 * kMargin;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) {
        return;  // minimised
    }
    const auto place = [](HWND control, int x, int y, int w, int h) {
        MoveWindow(control, x, y, std::max(w, 0), std::max(h, 0), TRUE);
    };
    int y = kMargin;
    place(m_hFile, kMargin, y, width, kSmallPx * 3 / 2);
    y += kSmallPx * 3 / 2 + kMargin;
    // Room for the prompt on two lines, should a position's name make it long.
    const int promptHeight = kPromptPx * 13 / 10 * 2;
    place(m_hPrompt, kMargin, y, width, promptHeight);
    y += promptHeight + kMargin / 2;
    place(m_hNotice, kMargin, y, width, kNoticePx * 3 / 2);
    y += kNoticePx * 3 / 2 + kMargin / 2;
    const int buttonWidth = 140;
    const int buttonHeight = kNoticePx * 2;
    const int bottom = height - kMargin;
    // The list gets what lies between the notice and the bottom row. In a client area 600 high, y
    // is 16 + 27 + 16 + 124 + 8 + 36 + 8 = 235 and bottom is 584, which leaves 584 - 48 - 16 - 235
    // = 285.
    place(m_hNamed, kMargin, y, width, bottom - buttonHeight - kMargin - y);
    place(m_hDone, kMargin + width - buttonWidth, bottom - buttonHeight, buttonWidth,
          buttonHeight);
    // Shares the button's row and ends one margin before it.
    place(m_hWrittenLine, kMargin, bottom - buttonHeight, width - buttonWidth - kMargin,
          buttonHeight);
    RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void Win32NamingWindow::ShowError(const std::string& text) {
    // A box given the handle of a destroyed window would not open, so it then has no owner.
    MessageBoxW(m_hWnd != nullptr && !m_bDestroyed ? m_hWnd : nullptr, Wide(text).c_str(),
                ApplicationName().c_str(), MB_OK | MB_ICONERROR);
}

// m_bWritten is tested first. Without it, an error text left by the last Write() tells a failed
// write from a window closed before any name.
Win32NamingWindow::Outcome Win32NamingWindow::End() const {
    if (m_bWritten) {
        return Outcome::Written;
    }
    return m_writeError.empty() ? Outcome::NotWritten : Outcome::WriteFailed;
}

}  // namespace tamberlow
