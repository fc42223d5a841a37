/*
 * Runs one download per board, each on its own thread, and gathers how they ended.
 * BoardRunner::Run starts the threads and then watches the cancel flag; each thread goes through
 * WriteBoard, which opens the port, downloads and closes. OpenPorts links the two sides: every
 * attempt registers its interrupter there before opening, so a single InterruptAll() reaches
 * boards in any phase.
 */
#include "station/BoardRunner.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "serial/PortLink.h"

namespace tamberlow::station {

void OpenPorts::Add(PortInterrupter& interrupter) {
    std::lock_guard lock(m_mutex);
    m_interrupters.push_back(&interrupter);
    // The flag stays set for good, and it is read under the same lock that InterruptAll() takes,
    // so a board is stopped either here or by the loop there, whichever comes second.
    if (m_interrupted) {
        interrupter.Interrupt();  // added after the others were stopped
    }
}

void OpenPorts::Remove(PortInterrupter& interrupter) {
    // Not while another thread may be interrupting through it.
    std::lock_guard lock(m_mutex);
    m_interrupters.erase(std::remove(m_interrupters.begin(), m_interrupters.end(), &interrupter),
                         m_interrupters.end());
}

void OpenPorts::InterruptAll() {
    std::lock_guard lock(m_mutex);
    m_interrupted = true;
    for (PortInterrupter* interrupter : m_interrupters) {
        interrupter->Interrupt();
    }
}

OpenedPort OpenRetrying(const std::function<OpenedPort()>& open, Clock& clock,
                        const std::atomic<bool>& cancel, std::int64_t retryMs) {
    const std::int64_t start = clock.NowMs();
    for (;;) {
        OpenedPort opened = open();
        const bool passing = opened.error.what == OpenFailure::NotFound ||
                             opened.error.what == OpenFailure::AccessDenied;
        // Tested after the open, so there is at least one try even with `retryMs` 0. A stop during
        // the sleep is noticed after one more open(). With 3000 and 50 ms, opens that fail at once
        // are tried about 60 times.
        if (opened.port != nullptr || !passing || cancel.load() ||
            clock.NowMs() - start >= retryMs) {
            return opened;
        }
        clock.SleepUntilMs(clock.NowMs() + kOpenRetryPeriodMs);
    }
}

BoardResult WriteBoard(const BoardOpen& open, BoardObserver& observer,
                       const FlashImage& image, const LoadResult& load, Clock& clock,
                       const std::atomic<bool>& cancel, OpenPorts& openPorts,
                       std::int64_t retryMs) {
    BoardResult result;
    result.startMs = clock.NowMs();
    PortInterrupter interrupter;
    openPorts.Add(interrupter);
    const auto openOnce = [&] { return open(interrupter); };
    OpenedPort opened = retryMs > 0 ? OpenRetrying(openOnce, clock, interrupter.Flag(), retryMs)
                                    : openOnce();
    // Both are tested because `cancel` may be set a moment before the watching thread calls
    // InterruptAll(). A failed open is then reported as a stop, and portError stays at its
    // default.
    if (opened.port == nullptr && (interrupter.Interrupted() || cancel.load())) {
        result.download.end = DownloadEnd::Cancelled;  // stopped while it was opening
        observer.OnFinished(result.download);
    } else if (opened.port == nullptr) {
        result.portError = opened.error;
        observer.OnPortFailed(opened.error);
    } else {
        SerialPort& port = *opened.port;
        interrupter.Attach(port);  // interrupted at once if the stop came meanwhile
        result.opened = true;
        observer.OnPortOpened();
        PortLink link(port);
        Downloader downloader(link, clock, observer);
        downloader.SetCancelFlag(&cancel);
        // Whatever the end, the download leaves RTS and DTR low: the board runs.
        result.download = downloader.Download(image, load);
        interrupter.Detach();  // before the port goes
        port.Close();
    }
    // OpenPorts holds a plain pointer to this local object, so it must be taken out on every path
    // before the function returns.
    openPorts.Remove(interrupter);
    result.endMs = clock.NowMs();
    return result;
}

namespace {

// What the board threads and the thread that runs them share.
struct Shared {
    // Guards `ended`; `changed` is signalled after each increase.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ended = 0;
};

}  // namespace

// The load result is copied, but image and clock are kept by reference and must outlive the
// runner.
BoardRunner::BoardRunner(const FlashImage& image, const LoadResult& load, Clock& clock)
    : m_image(image), m_load(load), m_clock(clock) {}

std::vector<BoardResult> BoardRunner::Run(const std::vector<RunnerBoard>& boards,
                                          const std::atomic<bool>& cancel,
                                          const std::function<void()>& tick,
                                          std::chrono::milliseconds tickPeriod) {
    // Sized before any thread starts and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<BoardResult> results(boards.size());
    Shared shared;
    OpenPorts openPorts;

    auto runBoard = [&](std::size_t index) {
        const RunnerBoard& board = boards[index];
        results[index] =
            WriteBoard(board.open, *board.observer, m_image, m_load, m_clock, cancel, openPorts);
        // Counted only once the result is stored and WriteBoard has let go of the OpenPorts lock,
        // so a board thread does not hold both locks at once.
        std::lock_guard lock(shared.mutex);
        ++shared.ended;
        shared.changed.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(boards.size());
    for (std::size_t index = 0; index < boards.size(); ++index) {
        threads.emplace_back(runBoard, index);
    }

    bool interrupted = false;
    {
        std::unique_lock lock(shared.mutex);
        // The count is read again under the lock on each round, so a signal given during tick() is
        // not lost. With no boards the loop is skipped and tick is not called.
        while (shared.ended < boards.size()) {
            // Setting `cancel` signals nothing, so the timeout is what bounds how long a stop goes
            // unnoticed. A board that ends wakes this early, and tick then comes sooner than its
            // period.
            shared.changed.wait_for(lock, tickPeriod);
            if (cancel.load() && !interrupted) {
                interrupted = true;
                openPorts.InterruptAll();
            }
            if (tick) {
                // The lock is released so that boards can end while tick runs.
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }
    // The threads use `results`, `shared` and `openPorts` by reference, so all must have finished
    // before these are returned or destroyed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

}  // namespace tamberlow::station
