// Win32StationWindow: the station on Windows, in a window of its own (TamberlowStation.exe).
//
// It draws what the station presenter says (station/StationPresenter.h) and nothing else:
// above, the job line and the big counters with the "다시 쓰기" button at their right, and a
// note line; below, a grid of tiles (ui/StationTileGrid.h), one per slot in the order given,
// each painted whole in its colour class, with the slot's title, the time, the adapter's
// serial number, the label, the state word (with its symbol) in the largest type, a bar
// while writing, the system's message and the English detail. Every behaviour is its
// owner's (the Events): the window only says what was pressed.
//
// Controls, so that a test (tests/wine/StationDriver.cpp), a screen reader or an automation
// tool reads the window as a user does; every text is a window text (WM_GETTEXT):
//   1100 the job line          1101 the note line          1200 the "다시 쓰기" button
//   1120 + i  counter i's caption, 1140 + i  its value (i in the presenter's order)
//   2000 + 16 k  tile k (k from 0, in the order shown); its window text is the slot's title;
//     its children: 1 title, 2 serial, 3 state, 4 message, 5 detail, 6 label, 7 time,
//     8 the bar (msctls_progress32, shown only while writing), 9 the colour class's name
//     ("green"; hidden)
// The texts are drawn by the window itself (owner-drawn statics), so that a character the
// Korean face lacks (the state's ✔) is taken from the symbol face instead of showing as a box.
//
// Keys go to the window whatever control has the focus, as a barcode scanner or a foot
// switch types them: Enter reports the characters typed since the last Enter (`enter`);
// Space on the focused button presses it. Closing (the close box, Alt+F4) asks the owner
// whether to put a question first (`closeQuestion`); the close goes on only after a "yes".
//
// Threads: every member on the thread that made the window, except Post().
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/StationPresenter.h"
#include "ui/StationTileGrid.h"
#include "ui/Win32Window.h"

namespace tamberlow {

class Win32StationWindow {
public:
    struct Events {
        std::function<void()> flashAgain;               // the button
        std::function<void(const std::string&)> enter;  // Enter, with what was typed before it
        std::function<std::string()> closeQuestion;     // the question to ask first; "" none
        std::function<void()> close;                    // closing, answered or not asked
    };

    enum : int {
        kIdJob = 1100,
        kIdNote = 1101,
        kIdCounterCaption = 1120,
        kIdCounterValue = 1140,
        kIdFlashAgain = 1200,
        kIdFirstTile = 2000,
        kTileIdStep = 16,
        // A tile's children.
        kPartTitle = 1,
        kPartSerial,
        kPartState,
        kPartMessage,
        kPartDetail,
        kPartLabel,
        kPartTime,
        kPartBar,
        kPartColour,
    };
    static constexpr int kMaxCounters = 8;

    Win32StationWindow(HINSTANCE instance, std::string title, std::string buttonText,
                       Events events);
    ~Win32StationWindow();
    Win32StationWindow(const Win32StationWindow&) = delete;
    Win32StationWindow& operator=(const Win32StationWindow&) = delete;

    // Makes the window and shows it (`show`: SW_SHOWMAXIMIZED as a line screen wants it).
    bool Create(int show);
    HWND Handle() const { return m_hWnd; }

    // What is shown; each redraws only what changed.
    void ShowJob(const station::JobView& job);
    void ShowCounters(const station::CountersView& counters);
    void ShowSlots(const std::vector<station::SlotView>& slots);
    void ShowNote(const std::string& note);

    // Asks a yes/no question in a box owned by the window; true for yes.
    bool Ask(const std::string& question);
    // A box with an error, owned by the window (or by none before it exists).
    void ShowError(const std::string& text);

    // Takes the keys meant for the window (Enter, typed characters) from the message loop;
    // true when the message was taken and must not be dispatched.
    bool PreTranslate(const MSG& message);

    // Calls `call` on the window's thread. Any thread; dropped once the window is gone.
    void Post(std::function<void()> call);

    // Closes the window without asking; the message loop then ends (WM_QUIT).
    void Destroy();

private:
    struct Tile;
    struct Fonts;

    template <class Window>
    friend LRESULT CALLBACK ObjectWindowProc(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK TileProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void LayOut();
    void MakeFonts(const HeaderLayout& header, const TileType& type);
    void EnsureTiles(std::size_t count);
    void ShowTile(Tile& tile, const station::SlotView& slot);
    void PlaceWords(Tile& tile);
    void DrawPart(const DRAWITEMSTRUCT& item, const Tile& tile);
    static void SetText(HWND control, std::wstring& shown, const std::string& text);

    HINSTANCE m_hInstance;
    std::wstring m_title;
    std::wstring m_buttonText;
    Events m_events;
    HWND m_hWnd = nullptr;
    HWND m_hJob = nullptr;
    HWND m_hNote = nullptr;
    HWND m_hButton = nullptr;
    std::wstring m_jobShown;
    std::wstring m_noteShown;
    std::vector<std::array<HWND, 2>> m_counterControls;   // caption, value
    std::vector<std::array<std::wstring, 2>> m_counterShown;
    std::vector<bool> m_counterAlert;
    std::vector<std::unique_ptr<Tile>> m_tiles;
    std::unique_ptr<Fonts> m_fonts;
    HBRUSH m_hBackground = nullptr;
    std::wstring m_typed;  // characters typed since the last Enter
    bool m_bDestroyed = false;
};

}  // namespace tamberlow
