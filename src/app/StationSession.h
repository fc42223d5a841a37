// StationSession: one run of `tamberlow-station`, the station in a window.
//
// Prepare() does what the station command does before any adapter is watched (the job and
// its lock, the slot names, the image read once, hashed, checked against its expected
// SHA-256 and judged, the record opened); a refusal comes back as the text of the box the
// program shows (nothing was touched). Start() then runs the station on a thread of its own
// while the window (ui/QtStationWindow.h) draws it; the window's close ends it like Ctrl-C.
// Naming mode (--name-slots) runs the watcher under a QtNamingWindow instead.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "download/FlashImage.h"
#include "serial/AdapterWatcher.h"
#include "station/FlashRecord.h"
#include "station/RunOptions.h"
#include "station/SlotNames.h"
#include "station/Station.h"
#include "ui/QtNamingWindow.h"
#include "ui/QtStationWindow.h"

namespace tamberlow {

struct StationRefusal {
    int exitCode = 0;     // as `tamberlow-cli station` would exit
    std::string message;  // the system's text, for the box
    std::string detail;   // the English lines under it
    bool said = false;    // the reason is already on stderr (said while preparing)
};

class StationSession {
public:
    // nullptr with `refusal` filled when the run cannot begin.
    static std::unique_ptr<StationSession> Prepare(const station::StationCommandOptions& options,
                                                   bool scan, StationRefusal& refusal);
    ~StationSession();

    QtStationWindow& Window() { return *m_window; }
    station::Station& Station() { return *m_station; }
    // Starts watching and flashing; the window's RunEnded() is called (queued) at the end.
    void Start();
    // Ends the run as Ctrl-C does, and the window with it. Async-signal-safe.
    void Stop();
    // The run's result, once the window was told it ended.
    const station::StationResult& Result() const { return m_result; }

private:
    StationSession() = default;

    station::FlashRecord m_record;
    station::SlotNames m_names;
    FlashImage m_image;
    LoadResult m_load;
    SteadyClock m_clock;
    std::unique_ptr<AdapterWatcher> m_watcher;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<QtStationWindow> m_window;
    std::unique_ptr<station::Station> m_station;
    std::thread m_thread;
    station::StationResult m_result;
};

// Naming mode: the watcher feeding a naming window. The watcher stops with it.
class NamingSession {
public:
    // nullptr with `error` when the adapters cannot be watched.
    static std::unique_ptr<NamingSession> Start(const station::StationCommandOptions& options,
                                                std::string& error);
    ~NamingSession();
    QtNamingWindow& Window() { return *m_window; }

private:
    std::unique_ptr<QtNamingWindow> m_window;
    std::unique_ptr<AdapterWatcher> m_watcher;
};

}  // namespace tamberlow
