#include "cli/Station.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "serial/PortLink.h"

namespace tamberlow::cli {
namespace {

// What the board threads and the thread that runs the station share.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ended = 0;
};

}  // namespace

Station::Station(const FlashImage& image, const LoadResult& load, Clock& clock)
    : m_image(image), m_load(load), m_clock(clock) {}

std::vector<BoardResult> Station::Run(const std::vector<StationBoard>& boards,
                                      const std::atomic<bool>& cancel,
                                      const std::function<void()>& tick,
                                      std::chrono::milliseconds tickPeriod) {
    std::vector<BoardResult> results(boards.size());
    Shared shared;
    // Each board's way to its port, opening or open; stopping the station interrupts all.
    std::vector<PortInterrupter> interrupters(boards.size());

    auto runBoard = [&](std::size_t index) {
        const StationBoard& board = boards[index];
        BoardResult& result = results[index];
        PortInterrupter& interrupter = interrupters[index];
        result.startMs = m_clock.NowMs();
        OpenedPort opened = board.open(interrupter);
        if (opened.port == nullptr && interrupter.Interrupted()) {
            result.download.end = DownloadEnd::Cancelled;  // stopped while it was opening
            board.observer->OnFinished(result.download);
        } else if (opened.port == nullptr) {
            result.portError = opened.error;
            board.observer->OnPortFailed(opened.error);
        } else {
            SerialPort& port = *opened.port;
            interrupter.Attach(port);  // interrupted at once if the stop came meanwhile
            result.opened = true;
            board.observer->OnPortOpened();
            PortLink link(port);
            Downloader downloader(link, m_clock, *board.observer);
            downloader.SetCancelFlag(&cancel);
            // Whatever the end, the download leaves RTS and DTR low: the board runs.
            result.download = downloader.Download(m_image, m_load);
            interrupter.Detach();  // before the port goes
            port.Close();
        }
        result.endMs = m_clock.NowMs();
        std::lock_guard lock(shared.mutex);
        ++shared.ended;
        shared.changed.notify_all();
    };

    std::vector<std::thread> threads;
    threads.reserve(boards.size());
    for (std::size_t index = 0; index < boards.size(); ++index) {
        threads.emplace_back(runBoard, index);
    }

    {
        bool stopped = false;
        std::unique_lock lock(shared.mutex);
        while (shared.ended < boards.size()) {
            shared.changed.wait_for(lock, tickPeriod);
            if (cancel.load() && !stopped) {
                stopped = true;
                for (PortInterrupter& interrupter : interrupters) {
                    interrupter.Interrupt();
                }
            }
            if (tick) {
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

}  // namespace tamberlow::cli
