/*
 * Shows a station as a header (job, note, button, counters) above a grid of coloured tiles, one
 * for each slot. The Show functions bring new views in, and SetText() compares texts with those
 * last shown, so that unchanged controls are left alone; LayOut() runs again when the window's
 * size, the number of tiles or counters, or the presence of a note changes. Each tile is a window
 * of its own, whose TileProc() hands its parts to DrawPart(). User actions go out through the
 * callbacks in m_events. Typed keys are gathered only if the message loop calls PreTranslate()
 * first.
 */
#include "ui/Win32StationWindow.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "ui/Win32Text.h"
#include "ui/Win32Window.h"

namespace tamberlow {
namespace {

using station::SlotView;
using station::TileColour;

// A number from the range kept for an application's own messages. The handler owns the function
// once the message is posted.
constexpr UINT kPostedCall = WM_APP + 1;  // lParam: a heap std::function<void()>
constexpr int kIconResource = 128;
constexpr int kGap = 8;
// Relies on kPartColour being the highest part id; a part numbered above it would index past the
// end of a tile's arrays.
constexpr int kPartCount = Win32StationWindow::kPartColour + 1;  // index = part id
constexpr wchar_t kWindowClass[] = L"TamberlowStation";
constexpr wchar_t kTileClass[] = L"TamberlowStationTile";
using station_look::kBackground;
using station_look::kNoteText;
using station_look::kText;
using station_look::kTextFace;
// Where the state's symbols (✔ ✖ ■) are when the Korean face lacks them.
constexpr wchar_t kSymbolFace[] = L"Segoe UI Symbol";

constexpr COLORREF kAlertText = RGB(0xf8, 0x71, 0x71);

COLORREF ToColorRef(station::Rgb rgb) {
    return RGB(rgb.r, rgb.g, rgb.b);
}

// GDI takes a height of 0 as its default size, hence at least 1: MakeFonts() passes counterPx / 2,
// which is 0 when counterPx is 1. The minus sign asks for the height of the letters without
// internal leading.
HFONT MakeFont(int px, int weight, const wchar_t* face, BYTE charset) {
    return CreateFontW(-std::max(px, 1), 0, 0, 0, weight, FALSE, FALSE, FALSE, charset,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, face);
}

// Negative sizes are cut to 0, since rectangles got by subtraction, such as a counter's caption
// below its value, can turn negative in a small window.
void Place(HWND control, const GridRect& r) {
    MoveWindow(control, r.x, r.y, std::max(r.width, 0), std::max(r.height, 0), TRUE);
}

// Runs of a line that one face can draw: the text face, or the symbol face for what the
// text face lacks.
struct Run {
    // Start and length count UTF-16 units, as the GDI calls expect.
    std::size_t start;
    std::size_t length;
    bool symbol;
    // In pixels, measured with the run's own font.
    int width;
};

// Splits the text wherever it passes between characters the text face has and characters it lacks.
// If the face lacks ✔, "✔ OK" gives a symbol run of length 1 at 0 and a text run of length 3 at 1.
// Empty text gives no runs. The DC is left with another font selected, so callers select their
// own.
std::vector<Run> Runs(HDC dc, const std::wstring& text, HFONT font, HFONT symbol) {
    std::vector<Run> runs;
    if (text.empty()) {
        return runs;
    }
    std::vector<WORD> glyphs(text.size());
    // GetGlyphIndicesW looks in the font that is selected, so the text font has to be in the DC
    // first.
    SelectObject(dc, font);
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                     GGI_MARK_NONEXISTING_GLYPHS);
    for (std::size_t k = 0; k < text.size(); ++k) {
        // 0xFFFF is the mark that GGI_MARK_NONEXISTING_GLYPHS asks for.
        const bool missing = glyphs[k] == 0xFFFF;
        if (runs.empty() || runs.back().symbol != missing) {
            // A run starts with length 0; the line after this block counts its first character
            // too.
            runs.push_back({k, 0, missing, 0});
        }
        ++runs.back().length;
    }
    for (Run& run : runs) {
        SIZE size{};
        SelectObject(dc, run.symbol ? symbol : font);
        GetTextExtentPoint32W(dc, text.c_str() + run.start, static_cast<int>(run.length), &size);
        run.width = size.cx;
    }
    return runs;
}

int Width(const std::vector<Run>& runs) {
    int width = 0;
    for (const Run& run : runs) {
        width += run.width;
    }
    return width;
}

// One line in `rect`, vertically centred, aligned left or right; cut with "…" when too wide.
void DrawLine(HDC dc, const RECT& rect, std::wstring text, HFONT font, HFONT symbol, bool right) {
    // Shortens the text until it fits `room`, then draws its runs one after another on one
    // baseline.
    const int room = rect.right - rect.left;
    std::vector<Run> runs = Runs(dc, text, font, symbol);
    // The first pass replaces the last character by "…", later ones take the character before it:
    // "ABCD" becomes "ABC…", then "AB…". It stops at a single character, so a very narrow
    // rectangle still ends the loop.
    while (Width(runs) > room && text.size() > 1) {
        text.erase(text.size() - (text.back() == L'\u2026' ? 2 : 1));
        text += L'\u2026';
        // Split and measured afresh, because the "…" itself may need the symbol face.
        runs = Runs(dc, text, font, symbol);
    }
    SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    // The text face alone sets the baseline, so that symbols from the other face stand level with
    // the words. With a rectangle 40 high, a tmHeight of 30 and an ascent of 24, it lies 5 + 24 =
    // 29 below the top.
    const int baseline =
        rect.top + (rect.bottom - rect.top - metrics.tmHeight) / 2 + metrics.tmAscent;
    int x = right ? rect.right - Width(runs) : rect.left;
    // The y given to ExtTextOutW is the baseline, not the default top of the cell.
    SetTextAlign(dc, TA_BASELINE | TA_LEFT);
    for (const Run& run : runs) {
        SelectObject(dc, run.symbol ? symbol : font);
        // Clipped, since a lone "…" may still be wider than the rectangle.
        ExtTextOutW(dc, x, baseline, ETO_CLIPPED, &rect, text.c_str() + run.start,
                    static_cast<UINT>(run.length), nullptr);
        x += run.width;
    }
}

}  // namespace

// The fonts of the current layout; made again when the sizes change.
struct Win32StationWindow::Fonts {
    // The sizes these fonts were made for; MakeFonts() compares them with the new layout's.
    HeaderLayout header;
    TileType type;
    HFONT job = nullptr, note = nullptr, counterValue = nullptr, counterCaption = nullptr,
          button = nullptr, title = nullptr, titleSymbol = nullptr, state = nullptr,
          stateSymbol = nullptr, small = nullptr, smallSymbol = nullptr, message = nullptr;

    ~Fonts() {
        for (HFONT font : {job, note, counterValue, counterCaption, button, title, titleSymbol,
                           state, stateSymbol, small, smallSymbol, message}) {
            if (font != nullptr) {
                DeleteObject(font);
            }
        }
    }
};

// One slot's window, its part controls and what they last showed. The window keeps a raw pointer
// to this object, so it must not move in memory; m_tiles holds it through a pointer for that
// reason.
struct Win32StationWindow::Tile {
    Win32StationWindow* owner = nullptr;
    HWND window = nullptr;
    std::array<HWND, kPartCount> parts{};
    std::array<std::wstring, kPartCount> shown{};
    std::wstring titleShown;
    TileColour colour = TileColour::Grey;
    // Owned by the tile and in its background colour. The tile's window and its parts are filled
    // with it, so it is replaced whenever `colour` changes.
    HBRUSH brush = nullptr;
    COLORREF foreground = RGB(0xff, 0xff, 0xff);
    // Matches the bar as EnsureTiles() makes it, without WS_VISIBLE.
    bool barShown = false;
    // Lies outside the bar's range of 0 to 100, so the first percentage within the range counts as
    // a change and is sent.
    int percent = -1;
    GridRect words;  // the message and the detail share it, the message first

    ~Tile() {
        // The window goes before the brush it paints with. Destroying it takes the part controls
        // along, so they need no call of their own.
        if (window != nullptr) {
            DestroyWindow(window);
        }
        if (brush != nullptr) {
            DeleteObject(brush);
        }
    }
};

Win32StationWindow::Win32StationWindow(HINSTANCE instance, std::string title,
                                       std::string buttonText, Events events)
    : m_hInstance(instance),
      m_title(Wide(title)),
      m_buttonText(Wide(buttonText)),
      m_events(std::move(events)) {}

Win32StationWindow::~Win32StationWindow() {
    // Tiles go before the main window: destroying the main window destroys its children as well,
    // and the tiles would then call DestroyWindow on handles already dead.
    m_tiles.clear();
    if (m_hWnd != nullptr && !m_bDestroyed) {
        DestroyWindow(m_hWnd);
    }
    if (m_hBackground != nullptr) {
        DeleteObject(m_hBackground);
    }
}

bool Win32StationWindow::Create(int show) {
    m_hBackground = CreateSolidBrush(kBackground);
    const HICON icon = LoadIconW(m_hInstance, MAKEINTRESOURCEW(kIconResource));

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &ObjectWindowProc<Win32StationWindow>;
    windowClass.hInstance = m_hInstance;
    windowClass.hIcon = icon;
    windowClass.hIconSm = icon;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = m_hBackground;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);

    // Has no background brush, because TileProc() fills each tile in its own colour.
    WNDCLASSEXW tileClass{};
    tileClass.cbSize = sizeof tileClass;
    tileClass.lpfnWndProc = &Win32StationWindow::TileProc;
    tileClass.hInstance = m_hInstance;
    tileClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    tileClass.lpszClassName = kTileClass;
    RegisterClassExW(&tileClass);

    // As m_hWnd is set while this call runs, through `this` as the create parameter, the check
    // below reads the member and not a result.
    CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, m_title.c_str(),
                    WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 1024,
                    700, nullptr, nullptr, m_hInstance, this);
    if (m_hWnd == nullptr) {
        return false;
    }
    // The controls have no size until LayOut() places them. The menu argument is the control's id.
    const auto child = [this](const wchar_t* className, const wchar_t* text, DWORD style, int id) {
        return CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                               m_hWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               m_hInstance, nullptr);
    };
    // SS_CENTERIMAGE centres the single line vertically in whatever height the layout gives.
    m_hJob = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS | SS_CENTERIMAGE, kIdJob);
    m_hNote = child(L"STATIC", L"", SS_RIGHT | SS_NOPREFIX | SS_ENDELLIPSIS | SS_CENTERIMAGE,
                    kIdNote);
    m_hButton = child(L"BUTTON", m_buttonText.c_str(), BS_PUSHBUTTON | WS_TABSTOP, kIdFlashAgain);
    // Called here because a WM_SIZE before the controls exist does nothing. This first call also
    // makes the fonts.
    LayOut();
    ShowWindow(m_hWnd, show);
    UpdateWindow(m_hWnd);
    SetFocus(m_hWnd);
    return true;
}

// Handles the main window's messages; those of the tiles' parts go to their parent, the tile, and
// so to TileProc().
LRESULT Win32StationWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE:
            LayOut();
            return 0;

        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            limits->ptMinTrackSize = {480, 360};
            return 0;
        }

        case WM_SETFOCUS:
            return 0;  // the window keeps the keys (Enter, a scanner's text)

        case WM_COMMAND:
            if (LOWORD(wParam) == kIdFlashAgain && HIWORD(wParam) == BN_CLICKED) {
                // The focus goes back to the window, so that a space a scanner types never
                // presses the button.
                SetFocus(m_hWnd);
                // A callback may be left empty, and calling an empty std::function would throw.
                if (m_events.flashAgain) {
                    m_events.flashAgain();
                }
                return 0;
            }
            break;

        case WM_CTLCOLORSTATIC: {
            const HDC dc = reinterpret_cast<HDC>(wParam);
            const HWND control = reinterpret_cast<HWND>(lParam);
            COLORREF colour = kText;
            if (control == m_hNote) {
                colour = kNoteText;
            }
            for (std::size_t i = 0; i < m_counterControls.size(); ++i) {
                // Index 1 is the value: an alert colours the number, while the caption at index 0
                // keeps the normal text colour.
                if (control == m_counterControls[i][1] && m_counterAlert[i]) {
                    colour = kAlertText;
                }
            }
            SetTextColor(dc, colour);
            SetBkColor(dc, kBackground);
            return reinterpret_cast<LRESULT>(m_hBackground);
        }

        case WM_CLOSE: {
            // An empty question closes without asking, and an answer other than Yes ends the
            // matter here. Returning 0 in all cases keeps DefWindowProcW from destroying the
            // window at once.
            const std::string question = m_events.closeQuestion ? m_events.closeQuestion() : "";
            if (!question.empty() && !Ask(question)) {
                return 0;
            }
            if (m_events.close) {
                m_events.close();
            }
            return 0;  // the owner destroys the window once the station has ended
        }

        case WM_DESTROY:
            // m_hWnd keeps its old value, so this flag tells the other methods that the window no
            // longer exists.
            m_bDestroyed = true;
            PostQuitMessage(0);
            return 0;

        case kPostedCall: {
            // Takes the function over before running it, so it is freed however the call ends.
            std::unique_ptr<std::function<void()>> call(
                reinterpret_cast<std::function<void()>*>(lParam));
            (*call)();
            return 0;
        }

        default:
            break;
    }
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CALLBACK Win32StationWindow::TileProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
    auto* tile = reinterpret_cast<Tile*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The messages sent while CreateWindowExW runs arrive before EnsureTiles() has stored the
    // pointer.
    if (tile == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
        case WM_ERASEBKGND: {
            RECT client;
            GetClientRect(window, &client);
            FillRect(reinterpret_cast<HDC>(wParam), &client, tile->brush);
            // A result other than 0 says the background is done, so the system does not erase it
            // again.
            return 1;
        }
        // An owner-drawn static sends this to its parent, which is why the tile's window receives
        // it and not the main window.
        case WM_DRAWITEM:
            tile->owner->DrawPart(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), *tile);
            return TRUE;
        // Gives a static part the tile's colour as background, the same colour DrawPart() fills it
        // with.
        case WM_CTLCOLORSTATIC:
            SetBkColor(reinterpret_cast<HDC>(wParam), ToColorRef(station::TileBackground(tile->colour)));
            return reinterpret_cast<LRESULT>(tile->brush);
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Runs with each layout, so it returns early while the six sizes that matter are unchanged;
// resizing the window would otherwise rebuild twelve fonts at each step.
void Win32StationWindow::MakeFonts(const HeaderLayout& header, const TileType& type) {
    if (m_fonts && m_fonts->header.jobPx == header.jobPx &&
        m_fonts->header.counterPx == header.counterPx &&
        m_fonts->header.buttonPx == header.buttonPx && m_fonts->type.titlePx == type.titlePx &&
        m_fonts->type.statePx == type.statePx && m_fonts->type.smallPx == type.smallPx) {
        return;
    }
    auto fonts = std::make_unique<Fonts>();
    fonts->header = header;
    fonts->type = type;
    fonts->job = MakeFont(header.jobPx, FW_NORMAL, kTextFace, HANGUL_CHARSET);
    fonts->note = MakeFont(header.jobPx, FW_BOLD, kTextFace, HANGUL_CHARSET);
    fonts->counterValue = MakeFont(header.counterPx, FW_BOLD, kTextFace, HANGUL_CHARSET);
    fonts->counterCaption = MakeFont(header.counterPx / 2, FW_NORMAL, kTextFace, HANGUL_CHARSET);
    fonts->button = MakeFont(header.buttonPx, FW_BOLD, kTextFace, HANGUL_CHARSET);
    fonts->title = MakeFont(type.titlePx, FW_BOLD, kTextFace, HANGUL_CHARSET);
    fonts->titleSymbol = MakeFont(type.titlePx, FW_BOLD, kSymbolFace, DEFAULT_CHARSET);
    fonts->state = MakeFont(type.statePx, FW_BOLD, kTextFace, HANGUL_CHARSET);
    fonts->stateSymbol = MakeFont(type.statePx, FW_BOLD, kSymbolFace, DEFAULT_CHARSET);
    fonts->small = MakeFont(type.smallPx, FW_NORMAL, kTextFace, HANGUL_CHARSET);
    fonts->smallSymbol = MakeFont(type.smallPx, FW_NORMAL, kSymbolFace, DEFAULT_CHARSET);
    fonts->message = MakeFont(type.smallPx, FW_BOLD, kTextFace, HANGUL_CHARSET);
    const auto setFont = [](HWND control, HFONT font) {
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    };
    // Only these plain controls are told their font. The tiles' parts are owner-drawn, and
    // DrawPart() picks from m_fonts when they paint.
    setFont(m_hJob, fonts->job);
    setFont(m_hNote, fonts->note);
    setFont(m_hButton, fonts->button);
    for (const auto& controls : m_counterControls) {
        setFont(controls[0], fonts->counterCaption);
        setFont(controls[1], fonts->counterValue);
    }
    m_fonts = std::move(fonts);  // the old fonts go once no control uses them
    RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Places the header first and gives the tiles the height that is left. The fonts come before the
// tiles, because PlaceWords() measures the message with them.
void Win32StationWindow::LayOut() {
    if (m_hWnd == nullptr || m_hJob == nullptr) {
        return;
    }
    RECT client;
    GetClientRect(m_hWnd, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) {
        return;  // minimised
    }
    const HeaderLayout header = LayOutHeader(width, height, kGap);
    const TileGrid grid = LayOutTiles(static_cast<int>(m_tiles.size()),
                                      {0, header.header, width, height - header.header}, kGap);
    // Without tiles there is no tile size to take from the grid, so fixed sizes keep the fonts
    // valid.
    MakeFonts(header, m_tiles.empty() ? TileType{16, 16, 12} : grid.type);

    // The job on the left of its line, the note (when there is one) on the right.
    GridRect job = header.job;
    GridRect note = header.job;
    job.width = m_noteShown.empty() ? header.job.width : header.job.width * 62 / 100;
    note.x = job.Right();
    note.width = header.job.width - job.width;
    Place(m_hJob, job);
    Place(m_hNote, note);
    Place(m_hButton, header.button);

    const int count = static_cast<int>(m_counterControls.size());
    if (count > 0) {
        // Whole pixels only: 1000 shared by 3 counters gives 333 each, and the one left over stays
        // empty at the right.
        const int share = header.counters.width / count;
        const int valueHeight = header.counterPx * 5 / 4;
        for (int i = 0; i < count; ++i) {
            const int x = header.counters.x + i * share;
            // The value stands on top, five quarters of its type size high (50 for 40), and the
            // caption fills the rest below it.
            Place(m_counterControls[static_cast<std::size_t>(i)][1],
                  {x, header.counters.y, share, valueHeight});
            Place(m_counterControls[static_cast<std::size_t>(i)][0],
                  {x, header.counters.y + valueHeight, share,
                   header.counters.height - valueHeight});
        }
    }

    for (std::size_t k = 0; k < m_tiles.size(); ++k) {
        Tile& tile = *m_tiles[k];
        const GridRect& at = grid.tiles[k];
        Place(tile.window, at);
        // Starts at 0, 0 because the parts are children of the tile's window and are placed
        // relative to it, not to the main window.
        const TileParts parts = LayOutTile({0, 0, at.width, at.height}, grid.type);
        Place(tile.parts[kPartTitle], parts.title);
        Place(tile.parts[kPartTime], parts.time);
        Place(tile.parts[kPartSerial], parts.serial);
        Place(tile.parts[kPartLabel], parts.label);
        Place(tile.parts[kPartState], parts.state);
        Place(tile.parts[kPartBar], parts.bar);
        // Spans from the top of the message to the bottom of the detail. It is kept in the tile so
        // that PlaceWords() can divide it again when the message alone changes.
        tile.words = {parts.message.x, parts.message.y, parts.message.width,
                      parts.detail.Bottom() - parts.message.y};
        PlaceWords(tile);
    }
    // The children are painted again as well, since their sizes may have changed where their texts
    // have not.
    RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Adds or removes tiles at the end, so the tiles that stay keep their windows, ids and shown
// texts. An unchanged count costs nothing and causes no layout.
void Win32StationWindow::EnsureTiles(std::size_t count) {
    if (count == m_tiles.size()) {
        return;
    }
    while (m_tiles.size() > count) {
        // The tile's destructor destroys its window and brush.
        m_tiles.pop_back();
    }
    while (m_tiles.size() < count) {
        auto tile = std::make_unique<Tile>();
        tile->owner = this;
        // Made before the window, so that the brush is there as soon as TileProc() can reach the
        // tile.
        tile->brush = CreateSolidBrush(ToColorRef(station::TileBackground(tile->colour)));
        tile->foreground = ToColorRef(station::TileForeground(tile->colour));
        const int id = kIdFirstTile + kTileIdStep * static_cast<int>(m_tiles.size());
        tile->window = CreateWindowExW(0, kTileClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN,
                                       0, 0, 0, 0, m_hWnd,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                       m_hInstance, nullptr);
        SetWindowLongPtrW(tile->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tile.get()));
        // Relies on the part ids running without a gap from kPartTitle to kPartColour.
        for (int part = kPartTitle; part <= kPartColour; ++part) {
            const bool bar = part == kPartBar;
            // The colour part and the bar are made hidden. The first only carries the colour's
            // name as its window text; ShowTile() shows the second when there is progress.
            const DWORD style = bar ? PBS_SMOOTH
                                    : (SS_OWNERDRAW | (part == kPartColour ? 0 : WS_VISIBLE));
            tile->parts[static_cast<std::size_t>(part)] = CreateWindowExW(
                0, bar ? PROGRESS_CLASSW : L"STATIC", L"", WS_CHILD | style, 0, 0, 0, 0,
                tile->window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(part)), m_hInstance,
                nullptr);
        }
        const HWND bar = tile->parts[kPartBar];
        SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        SendMessageW(bar, PBM_SETBARCOLOR, 0, RGB(0xff, 0xff, 0xff));
        SendMessageW(bar, PBM_SETBKCOLOR, 0, RGB(0x1e, 0x3a, 0x8a));
        // Set here because ShowTile() writes the name only when the colour changes, and a first
        // slot in the starting grey would be no change.
        SetText(tile->parts[kPartColour], tile->shown[kPartColour],
                std::string(station::TileColourName(tile->colour)));
        m_tiles.push_back(std::move(tile));
    }
    // New tiles have no size yet, and a different count changes the place and type size of the
    // others.
    LayOut();
}

void Win32StationWindow::PlaceWords(Tile& tile) {
    // The message takes the lines it needs (at most all but one), the detail the rest.
    const GridRect& words = tile.words;
    int height = 0;
    if (m_fonts && !tile.shown[kPartMessage].empty()) {
        const HDC dc = GetDC(tile.window);
        const HGDIOBJ old = SelectObject(dc, m_fonts->message);
        // With DT_CALCRECT nothing is drawn: the box keeps its width and its bottom grows to the
        // height of the wrapped text. The wrapping flags match those in DrawPart(), or the
        // measured lines would differ from the drawn ones.
        RECT box{0, 0, words.width, 0};
        DrawTextW(dc, tile.shown[kPartMessage].c_str(),
                  static_cast<int>(tile.shown[kPartMessage].size()), &box,
                  DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
        // The old font goes back before the DC is released, so that m_fonts->message is not left
        // selected in it.
        SelectObject(dc, old);
        ReleaseDC(tile.window, dc);
        const int line = m_fonts->type.smallPx * 13 / 10;
        // With smallPx 20 a line is 26. A text 72 high asks for 72 + 8 = 80, but in a space of 100
        // it gets at most 100 - 26 = 74, which leaves the detail one line.
        height = std::min(static_cast<int>(box.bottom - box.top) + line / 3,
                          std::max(0, words.height - line));
    }
    // An empty message has height 0, so the detail starts at the top of the space.
    Place(tile.parts[kPartMessage], {words.x, words.y, words.width, height});
    Place(tile.parts[kPartDetail],
          {words.x, words.y + height, words.width, words.height - height});
}

// Leaves an unchanged text alone, which spares a repaint at each refresh. This works only while a
// control's text is changed through here with its own `shown`. `shown` is set before the control,
// because DrawPart() draws from it.
void Win32StationWindow::SetText(HWND control, std::wstring& shown, const std::string& text) {
    std::wstring wide = Wide(text);
    if (wide != shown) {
        shown = std::move(wide);
        SetWindowTextW(control, shown.c_str());
    }
}

// Brings one tile in line with its slot, touching only what differs from the values kept in the
// tile.
void Win32StationWindow::ShowTile(Tile& tile, const SlotView& slot) {
    if (slot.colour != tile.colour) {
        tile.colour = slot.colour;
        // The new brush and foreground are in place before the redraw below, and no painting can
        // come between them on this thread.
        DeleteObject(tile.brush);
        tile.brush = CreateSolidBrush(ToColorRef(station::TileBackground(slot.colour)));
        tile.foreground = ToColorRef(station::TileForeground(slot.colour));
        SetText(tile.parts[kPartColour], tile.shown[kPartColour],
                std::string(station::TileColourName(slot.colour)));
        // The parts are included because DrawPart() fills each of them with the brush; their
        // unchanged texts alone would not make them repaint.
        RedrawWindow(tile.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
    // The tile's own window carries the title as its text too, with a separate record of what it
    // shows.
    SetText(tile.window, tile.titleShown, slot.title);
    SetText(tile.parts[kPartTitle], tile.shown[kPartTitle], slot.title);
    SetText(tile.parts[kPartSerial], tile.shown[kPartSerial], slot.serial);
    SetText(tile.parts[kPartState], tile.shown[kPartState], slot.stateText);
    // SetText() does not report a change, so the old text is kept for the comparison. A new
    // message may need another height, which moves the detail.
    const std::wstring messageBefore = tile.shown[kPartMessage];
    SetText(tile.parts[kPartMessage], tile.shown[kPartMessage], slot.message);
    if (tile.shown[kPartMessage] != messageBefore) {
        PlaceWords(tile);
    }
    SetText(tile.parts[kPartDetail], tile.shown[kPartDetail], slot.detail);
    SetText(tile.parts[kPartLabel], tile.shown[kPartLabel], slot.label);
    SetText(tile.parts[kPartTime], tile.shown[kPartTime], slot.time);
    const HWND bar = tile.parts[kPartBar];
    if (slot.showProgress != tile.barShown) {
        tile.barShown = slot.showProgress;
        // The bar takes the message's place: a writing tile has no message.
        ShowWindow(bar, slot.showProgress ? SW_SHOWNA : SW_HIDE);
        // SW_SHOWNA shows a control without activating it, so the main window keeps the keys.
        ShowWindow(tile.parts[kPartMessage], slot.showProgress ? SW_HIDE : SW_SHOWNA);
    }
    if (slot.percent != tile.percent) {
        tile.percent = slot.percent;
        SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(slot.percent), 0);
    }
}

// Paints one part from the text kept in the tile, not from the control's window text.
void Win32StationWindow::DrawPart(const DRAWITEMSTRUCT& item, const Tile& tile) {
    const HDC dc = item.hDC;
    const RECT rect = item.rcItem;
    // Filled before the checks for fonts and text, so that a part whose text has become empty
    // loses its old letters.
    FillRect(dc, &rect, tile.brush);
    if (!m_fonts) {
        return;
    }
    // The control's id is the part id given in EnsureTiles(), and so the index into `shown`.
    const int part = static_cast<int>(item.CtlID);
    const std::wstring& text = tile.shown[static_cast<std::size_t>(part)];
    if (text.empty()) {
        return;
    }
    // RestoreDC() below undoes the colours, alignment and fonts set in between, so none of the
    // fonts in m_fonts stays selected in the control's DC.
    const int saved = SaveDC(dc);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, tile.foreground);
    const Fonts& fonts = *m_fonts;
    switch (part) {
        case kPartTitle:
            DrawLine(dc, rect, text, fonts.title, fonts.titleSymbol, false);
            break;
        case kPartState:
            DrawLine(dc, rect, text, fonts.state, fonts.stateSymbol, false);
            break;
        case kPartSerial:
            DrawLine(dc, rect, text, fonts.small, fonts.smallSymbol, false);
            break;
        case kPartTime:
        case kPartLabel:
            DrawLine(dc, rect, text, fonts.small, fonts.smallSymbol, true);
            break;
        case kPartMessage:
        case kPartDetail: {
            SelectObject(dc, part == kPartMessage ? fonts.message : fonts.small);
            RECT box = rect;
            // With DT_EDITCONTROL a last line that fits only in part is left out instead of being
            // cut through.
            DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box,
                      DT_LEFT | DT_TOP | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
            break;
        }
        default:
            break;
    }
    RestoreDC(dc, saved);
}

void Win32StationWindow::ShowJob(const station::JobView& job) {
    SetText(m_hJob, m_jobShown, job.line);
}

void Win32StationWindow::ShowNote(const std::string& note) {
    // Read before SetText() overwrites m_noteShown. Replacing one note by another changes nothing
    // in the layout; going from none to one, or back, does.
    const bool had = !m_noteShown.empty();
    SetText(m_hNote, m_noteShown, note);
    if (had != !m_noteShown.empty()) {
        LayOut();  // the job line takes the whole width when there is no note
    }
}

// m_counterControls, m_counterShown and m_counterAlert are parallel and must keep the same length.
// Counters beyond kMaxCounters are not shown.
void Win32StationWindow::ShowCounters(const station::CountersView& counters) {
    const std::size_t count =
        std::min(counters.counters.size(), static_cast<std::size_t>(kMaxCounters));
    bool relayout = false;
    while (m_counterControls.size() < count) {
        const int i = static_cast<int>(m_counterControls.size());
        std::array<HWND, 2> controls{};
        for (int k = 0; k < 2; ++k) {
            // Counter i has the ids kIdCounterCaption + i and kIdCounterValue + i.
            const int id = (k == 0 ? kIdCounterCaption : kIdCounterValue) + i;
            controls[static_cast<std::size_t>(k)] = CreateWindowExW(
                0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, 0, 0, 0, 0,
                m_hWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_hInstance, nullptr);
            // MakeFonts() returns early when the sizes are unchanged, so a counter added later
            // would miss its font without this. Before the first layout there are no fonts, and
            // MakeFonts() sets them then.
            if (m_fonts) {
                SendMessageW(controls[static_cast<std::size_t>(k)], WM_SETFONT,
                             reinterpret_cast<WPARAM>(k == 0 ? m_fonts->counterCaption
                                                             : m_fonts->counterValue),
                             FALSE);
            }
        }
        m_counterControls.push_back(controls);
        m_counterShown.emplace_back();
        m_counterAlert.push_back(false);
        relayout = true;
    }
    while (m_counterControls.size() > count) {
        // The handles are plain HWNDs without an owner object, so they are destroyed before their
        // entry is removed.
        DestroyWindow(m_counterControls.back()[0]);
        DestroyWindow(m_counterControls.back()[1]);
        m_counterControls.pop_back();
        m_counterShown.pop_back();
        m_counterAlert.pop_back();
        relayout = true;
    }
    if (relayout) {
        LayOut();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const station::CounterView& counter = counters.counters[i];
        SetText(m_counterControls[i][0], m_counterShown[i][0], counter.caption);
        SetText(m_counterControls[i][1], m_counterShown[i][1], counter.value);
        if (counter.alert != m_counterAlert[i]) {
            m_counterAlert[i] = counter.alert;
            // The alert can change while the text stays the same; SetText() then does nothing, and
            // the colour would wait for the next repaint.
            InvalidateRect(m_counterControls[i][1], nullptr, TRUE);
        }
    }
}

void Win32StationWindow::ShowSlots(const std::vector<SlotView>& slots) {
    // Comes first so that a tile exists for every index below. Slots and tiles are matched by
    // position alone, so a slot that moves in the list is shown by another tile.
    EnsureTiles(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
        ShowTile(*m_tiles[k], slots[k]);
    }
}

bool Win32StationWindow::Ask(const std::string& question) {
    // No is the default button, so a stray Enter does not confirm. A box that fails to open counts
    // as No too. Its message loop keeps running calls from Post() while the question is up.
    return MessageBoxW(m_hWnd, Wide(question).c_str(), ApplicationName().c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

void Win32StationWindow::ShowError(const std::string& text) {
    MessageBoxW(m_bDestroyed ? nullptr : m_hWnd, Wide(text).c_str(), ApplicationName().c_str(),
                MB_OK | MB_ICONERROR);
}

// Meant to be called for each message before TranslateMessage: true means the message is used up
// and must not be dispatched. A, B, Backspace, C, Enter passes "AC" to the enter callback. Other
// key presses return false, because TranslateMessage has to turn them into the WM_CHAR read here.
bool Win32StationWindow::PreTranslate(const MSG& message) {
    if (m_hWnd == nullptr || m_bDestroyed ||
        (message.hwnd != m_hWnd && !IsChild(m_hWnd, message.hwnd))) {
        return false;
    }
    if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN) {
        const std::string typed = Utf8(m_typed);
        // Emptied before the callback runs, so the next text starts fresh whatever the callback
        // does.
        m_typed.clear();
        if (m_events.enter) {
            m_events.enter(typed);
        }
        return true;
    }
    if (message.message == WM_CHAR) {
        const auto c = static_cast<wchar_t>(message.wParam);
        // Swallowed so that a line end never becomes part of the text; Enter itself is handled as
        // a key press above.
        if (c == L'\r' || c == L'\n') {
            return true;
        }
        if (c == L'\b') {
            if (!m_typed.empty()) {
                m_typed.pop_back();
            }
            return true;
        }
        // Leaves out control characters and DEL (0x7F). A tab (0x09), for example, is not kept and
        // goes on to the window.
        if (c >= 0x20 && c != 0x7F) {
            // Kept whole: the station refuses a label too long, never a part of it.
            m_typed.push_back(c);
            return true;
        }
    }
    return false;
}

// Queues a call to run on the window's thread and returns without waiting for it. Calls posted
// from one thread run in the order they were posted.
void Win32StationWindow::Post(std::function<void()> call) {
    auto* posted = new std::function<void()>(std::move(call));
    // The function is deleted here only when nothing was posted; after a successful post it
    // belongs to the kPostedCall handler.
    if (m_hWnd == nullptr || !PostMessageW(m_hWnd, kPostedCall, 0, reinterpret_cast<LPARAM>(posted))) {
        delete posted;  // the window is gone
    }
}

// May be called more than once. The tiles are cleared while their windows still exist, for the
// same reason as in the destructor; WM_DESTROY then sets the flag and ends the message loop.
void Win32StationWindow::Destroy() {
    if (m_hWnd != nullptr && !m_bDestroyed) {
        m_tiles.clear();
        DestroyWindow(m_hWnd);
    }
}

}  // namespace tamberlow
