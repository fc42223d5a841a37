// Win32NamingWindow: naming mode on Windows (`TamberlowStation --name-slots FILE`).
//
// It asks for each position of the fixture in turn, in large type ("슬롯 3에 어댑터를
// 꽂으십시오"); the location of each adapter that appears takes that position's name
// (station/SlotNames.h, SlotNaming), and a location already named says so. Nothing is
// flashed.
//
// The file is written whole (station::WriteSlotNamesFile: a temporary file renamed over it)
// after each position named, as the Linux window and `tamberlow-cli station --name-slots`
// write it, so a naming cut short keeps what was named and the window can be closed at any
// time; OK (and Enter, when the message loop gives the window's messages to
// IsDialogMessage) ends naming too, for a fixture with fewer positions than asked for. A
// line under the list says what the file holds. A file that cannot be written is said in a
// box, and the window stays so that OK can try again.
//
// Controls, so that a test (tests/wine/StationDriver.cpp) or a screen reader reads the
// window as a user does; every text is a window text (WM_GETTEXT):
//   1300 the file's path     1301 the prompt     1302 the notice (a location already named,
//   or why the file was not written)     1303 the names given, one "NAME  ←  LOCATION" a
//   line (a read-only edit, scrolled to its newest line)     1304 what the file holds
//   1310 the OK button
//
// Threads: OnAdapterEvent() from any thread (the watcher's); everything else on the thread
// that made the window.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "serial/AdapterWatcher.h"
#include "station/SlotNames.h"
#include "ui/Win32Window.h"

namespace tamberlow {

class Win32NamingWindow {
public:
    enum : int {
        kIdFile = 1300,
        kIdPrompt = 1301,
        kIdNotice = 1302,
        kIdNamed = 1303,
        kIdWritten = 1304,
        kIdDone = 1310,
    };

    // What the run left in the file once the window is gone.
    enum class Outcome {
        Written,      // the file holds the names given
        NotWritten,   // closed before any position was named: the file is as it was
        WriteFailed,  // the last try to write it failed (WriteError()); it holds the names
                      // of the last write that succeeded, or is as it was
    };

    // `positions` named "1" to "positions".
    Win32NamingWindow(HINSTANCE instance, std::string path, int positions);
    ~Win32NamingWindow();
    Win32NamingWindow(const Win32NamingWindow&) = delete;
    Win32NamingWindow& operator=(const Win32NamingWindow&) = delete;

    // Makes the window (900 x 600) and shows it (`show`: ShowWindow's; SW_HIDE leaves it
    // hidden); false when it cannot be made.
    bool Create(int show);
    HWND Handle() const { return m_hWnd; }

    // Any thread: the event is handled on the window's thread; dropped once it is gone.
    void OnAdapterEvent(const AdapterEvent& event);

    // A box with an error, owned by the window (or by none before it exists).
    void ShowError(const std::string& text);

    Outcome End() const;
    const station::SlotNames& Names() const { return m_naming.Names(); }
    const std::string& WriteError() const { return m_writeError; }

private:
    struct Fonts;

    template <class Window>
    friend LRESULT CALLBACK ObjectWindowProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void Handle(const AdapterEvent& event);
    bool Write();
    void ShowNames();
    void ShowWritten();
    void LayOut();

    HINSTANCE m_hInstance;
    const std::string m_path;
    station::SlotNaming m_naming;
    bool m_bWritten = false;     // the file holds every name given so far
    bool m_bDoneSeen = false;    // the step that named the last position was handled
    bool m_bInBox = false;       // the box of a failed write is up
    std::string m_writeError;
    HWND m_hWnd = nullptr;
    HWND m_hFile = nullptr;
    HWND m_hPrompt = nullptr;
    HWND m_hNotice = nullptr;
    HWND m_hNamed = nullptr;
    HWND m_hWrittenLine = nullptr;
    HWND m_hDone = nullptr;
    std::unique_ptr<Fonts> m_fonts;
    HBRUSH m_hBackground = nullptr;
    bool m_bDestroyed = false;
};

}  // namespace tamberlow
