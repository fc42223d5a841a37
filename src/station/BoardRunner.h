// BoardRunner: one image written into boards, each with the single-board download on its
// own port and its own thread, as a production line does.
//
// WriteBoard() is one board's whole attempt: its port opened (retried for a moment while a
// new adapter's device node is not yet usable), its own reset, drain, blocks, replies,
// resends and four-rejection end, and the port closed, with RTS and DTR low as the download
// leaves them on every end. The image was read and checked once before
// (Downloader::Download(image, load)); every board sends from that one copy. `flash` with
// several boards runs a fixed list of boards at once through BoardRunner::Run(); the station
// (Station.h) runs one WriteBoard() per plug-in.
//
// Boards never wait for each other: a board whose port will not open, that hangs up, stays
// silent or rejects a block four times ends alone, and the others go on at full speed.
// One cancel flag stops them all: whoever watches it calls OpenPorts::InterruptAll(), which
// interrupts every board's port through the board's PortInterrupter, whether the port is
// still opening (a network port connecting or negotiating: the open ends at once) or open
// (a pending read ends at once). Each board then ends as Cancelled (a reset under way still
// lowers both lines) and closes its port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download/Clock.h"
#include "download/Download.h"
#include "download/FlashImage.h"
#include "serial/PortInterrupter.h"
#include "serial/SerialPort.h"

namespace tamberlow::station {

// A board's download as the engine reports it, plus the port's own two events. Called on
// the board's thread only.
class BoardObserver : public DownloadObserver {
public:
    virtual void OnPortOpened() {}
    virtual void OnPortFailed(const PortError& /*error*/) {}
};

// How one board ended.
struct BoardResult {
    bool opened = false;  // false: the port did not open and nothing ran: `portError` tells
                          // why, or the stop came while it was opening (download.end is
                          // then Cancelled, and the observer was told OnFinished)
    PortError portError;
    DownloadOutcome download;  // the download's outcome when the port opened
    std::int64_t startMs = 0;  // on the runner's clock: the board's attempt began
    std::int64_t endMs = 0;    // its port was closed again

    // The port would not open (not: the stop came while it was opening).
    bool PortFailed() const { return !opened && download.end != DownloadEnd::Cancelled; }
};

// The boards' ports, opening or open at the moment, each through its board's interrupter,
// so that one stop reaches them all. Thread-safe.
class OpenPorts {
public:
    // Adds a board's interrupter before its port is opened. After InterruptAll() it is
    // interrupted at once.
    void Add(PortInterrupter& interrupter);
    // Removes it again, after its port was detached and before the interrupter goes.
    void Remove(PortInterrupter& interrupter);
    // Interrupts every board's port, now and every one added later.
    void InterruptAll();

private:
    std::mutex m_mutex;
    std::vector<PortInterrupter*> m_interrupters;
    bool m_interrupted = false;
};

// Opens a board's port; the interrupter is passed on to OpenPort(), so that a stop reaches
// a port that is still opening.
using BoardOpen = std::function<OpenedPort(PortInterrupter&)>;

// How long an open is tried again while a new adapter's device node is missing or not yet
// accessible (on a desktop, udev sets its owner and mode a moment after it appears), and how
// long between tries. A port that fails otherwise (held by another program, not a serial
// port) is not tried again.
inline constexpr std::int64_t kOpenRetryMs = 3000;
inline constexpr std::int64_t kOpenRetryPeriodMs = 50;

// Calls `open` until it succeeds, fails for another reason than a missing (NotFound) or
// inaccessible (AccessDenied) device, `retryMs` have passed, or `cancel` is set; the last
// result. Sleeps on `clock` between tries.
OpenedPort OpenRetrying(const std::function<OpenedPort()>& open, Clock& clock,
                        const std::atomic<bool>& cancel, std::int64_t retryMs = kOpenRetryMs);

// One board's whole attempt (see above), on the calling thread. `open` opens its port;
// `retryMs` > 0 retries the open as OpenRetrying() does. The observer sees OnPortFailed, or
// OnPortOpened and then the download's events.
BoardResult WriteBoard(const BoardOpen& open, BoardObserver& observer,
                       const FlashImage& image, const LoadResult& load, Clock& clock,
                       const std::atomic<bool>& cancel, OpenPorts& openPorts,
                       std::int64_t retryMs = 0);

struct RunnerBoard {
    BoardOpen open;  // opens this board's port (called on its thread)
    BoardObserver* observer = nullptr;
};

class BoardRunner {
public:
    // `clock` is shared by every board's thread, so it must be safe to call from several
    // threads at once (SteadyClock is).
    BoardRunner(const FlashImage& image, const LoadResult& load, Clock& clock);

    // Runs every board and returns when all have ended, results in the boards' order.
    // `cancel` may be set from any thread or a signal handler; `tick` is called on this
    // thread about every `tickPeriod` until the last board has ended. Run() is called on one
    // thread (the program's main thread), which also watches `cancel`.
    std::vector<BoardResult> Run(
        const std::vector<RunnerBoard>& boards, const std::atomic<bool>& cancel,
        const std::function<void()>& tick = {},
        std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(100));

private:
    const FlashImage& m_image;
    const LoadResult m_load;
    Clock& m_clock;
};

}  // namespace tamberlow::station
