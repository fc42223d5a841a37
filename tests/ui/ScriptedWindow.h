// Test doubles for the dialog core: a window that records what the core shows and runs
// posted calls when the test pumps it, a link whose board answers from a script, and a
// clock whose sleeps end at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/Clock.h"
#include "download/Link.h"
#include "ui/DialogWindow.h"

namespace tamberlow {

// The window as the user saw it when a box came up.
struct BoxSeen {
    BoxKind kind;
    std::string text;
    std::string portField;
    bool connectEnabled;
    bool disconnectEnabled;
    int progress;
    int focus;
    bool busy;
    bool onWindowThread;
};

class ScriptedWindow final : public DialogWindow {
public:
    ScriptedWindow();

    void SetTitle(std::string_view title) override { m_title = title; }
    std::string GetText(int id) const override;
    void SetText(int id, std::string_view text) override { m_texts[id] = text; }
    void EnableControl(int id, bool enabled) override;
    bool IsControlEnabled(int id) const override;
    void FocusControl(int id) override;
    int FocusedControl() const override { return m_focus; }
    void SetProgress(int percent) override;
    void ShowBox(BoxKind kind, std::string_view text) override;
    std::optional<std::string> ChooseFlashFile(std::string_view currentPath) override;
    void AddAboutEntry(std::string_view text) override { m_aboutEntry = text; }
    void ShowAbout() override { ++m_aboutShown; }
    void SetBusy(bool busy) override;
    void EndDialog(int result) override { m_endResult = result; }
    std::string ProgramPath() const override { return "/opt/tamberlow/bin/tamberlow"; }
    void Post(std::function<void()> call) override;

    // Runs posted calls on this (the window's) thread until `done` holds or `timeout` ends.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // "plain: text" / "error: text", one entry a box.
    std::vector<std::string> BoxTexts() const;

    std::thread::id m_windowThread;
    std::string m_title;
    std::string m_aboutEntry;
    std::map<int, std::string> m_texts;
    std::map<int, bool> m_disabled;
    int m_focus = kIdNone;
    bool m_bBusy = false;
    std::vector<bool> m_busyChanges;
    std::vector<int> m_progress;  // every position set, in order
    std::vector<BoxSeen> m_boxes;
    std::optional<std::string> m_chooserAnswer;
    std::vector<std::string> m_chooserStarts;  // currentPath of each call
    int m_aboutShown = 0;
    std::optional<int> m_endResult;
    // Called while a box is up, as if the user acted before dismissing it.
    std::function<void()> m_onBox;

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_queue;
};

// A board that accepts every block unless told to reject it (rejections[k] = n rejects
// block k n times), and that can hold the first write until Release().
class ScriptedLink final : public Link {
public:
    bool IsOpen() const override { return true; }
    bool SetControlLine(ControlLine, bool) override { return true; }
    bool SetReadTimeouts(std::uint32_t ms) override {
        m_nTimeouts = ms;
        return true;
    }
    IoResult Read(std::span<std::uint8_t> buffer) override;
    IoResult Write(std::span<const std::uint8_t> data) override;

    void HoldFirstWrite() { m_bHold = true; }
    bool WaitUntilHeld();  // false when no write came within 10 s
    void Release();

    std::map<int, int> rejections;
    bool silent = false;
    std::vector<std::vector<std::uint8_t>> writes;  // the worker's; read after it ended

private:
    std::uint32_t m_nTimeouts = 2000;
    int m_nBlock = 0;
    int m_nRejected = 0;
    bool m_bPending = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bHold = false;
    bool m_bHeld = false;
};

// Sleeps end at once; time moves only by them.
class InstantClock final : public Clock {
public:
    std::int64_t NowMs() override { return m_nNow; }
    void SleepUntilMs(std::int64_t mark) override {
        if (mark > m_nNow) m_nNow = mark;
    }

private:
    std::atomic<std::int64_t> m_nNow{1000};
};

}  // namespace tamberlow
