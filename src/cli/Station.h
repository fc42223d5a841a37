// Station: one image written into several boards at once, as a production line does.
//
// Each board gets the single-board download on its own port and its own thread: its port
// opened, its own reset, drain, blocks, replies, resends and four-rejection end, and the
// port closed, with RTS and DTR low as the download leaves them on every end. The image was read
// and checked once before (Downloader::Download(image, load)); every board sends from that one
// copy.
//
// Boards never wait for each other: a board whose port will not open, that hangs up, stays
// silent or rejects a block four times ends alone, and the others go on at full speed.
// One cancel flag stops them all: the thread that called Run() sees it within one tick and
// interrupts every board's port through the board's PortInterrupter, whether the port is
// still opening (a network port connecting or negotiating: the open ends at once) or open
// (a pending read ends at once). Each board then ends as Cancelled (a reset under way still
// lowers both lines) and closes its port.
//
// Threads: Run() is called on one thread (the program's main thread), which also calls
// `tick` between waits; each board's observer is called on that board's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/Clock.h"
#include "download/Download.h"
#include "download/FlashImage.h"
#include "serial/PortInterrupter.h"
#include "serial/SerialPort.h"

namespace tamberlow::cli {

// A board's download as the engine reports it, plus the port's own two events.
class BoardObserver : public DownloadObserver {
public:
    virtual void OnPortOpened() {}
    virtual void OnPortFailed(const PortError& /*error*/) {}
};

struct StationBoard {
    // Opens this board's port (called on its thread); passes the interrupter on to
    // OpenPort(), so that a stop reaches a port that is still opening.
    std::function<OpenedPort(PortInterrupter&)> open;
    BoardObserver* observer = nullptr;
};

// How one board ended.
struct BoardResult {
    bool opened = false;  // false: the port did not open and nothing ran: `portError` tells
                          // why, or the stop came while it was opening (download.end is
                          // then Cancelled, and the observer was told OnFinished)
    PortError portError;
    DownloadOutcome download;  // the download's outcome when the port opened
    std::int64_t startMs = 0;  // on the station's clock: the board's thread started
    std::int64_t endMs = 0;    // its port was closed again
};

class Station {
public:
    // `clock` is shared by every board's thread, so it must be safe to call from several
    // threads at once (SteadyClock is).
    Station(const FlashImage& image, const LoadResult& load, Clock& clock);

    // Runs every board and returns when all have ended, results in the boards' order.
    // `cancel` may be set from any thread or a signal handler; `tick` is called on this
    // thread about every `tickPeriod` until the last board has ended.
    std::vector<BoardResult> Run(
        const std::vector<StationBoard>& boards, const std::atomic<bool>& cancel,
        const std::function<void()>& tick = {},
        std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(100));

private:
    const FlashImage& m_image;
    const LoadResult m_load;
    Clock& m_clock;
};

}  // namespace tamberlow::cli
