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
    std::vector<SerialPort*> open;  // each board's port while it is open, else null
    std::size_t ended = 0;
    bool interrupted = false;  // every open port has been interrupted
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
    shared.open.assign(boards.size(), nullptr);

    auto runBoard = [&](std::size_t index) {
        const StationBoard& board = boards[index];
        BoardResult& result = results[index];
        result.startMs = m_clock.NowMs();
        OpenedPort opened = board.open();
        if (opened.port == nullptr) {
            result.portError = opened.error;
            board.observer->OnPortFailed(opened.error);
        } else {
            SerialPort& port = *opened.port;
            {
                std::lock_guard lock(shared.mutex);
                shared.open[index] = &port;
                if (shared.interrupted) {
                    port.Interrupt();  // opened after the others were stopped
                }
            }
            result.opened = true;
            board.observer->OnPortOpened();
            PortLink link(port);
            Downloader downloader(link, m_clock, *board.observer);
            downloader.SetCancelFlag(&cancel);
            // Whatever the end, the download leaves RTS and DTR low: the board runs.
            result.download = downloader.Download(m_image, m_load);
            {
                // Not while the other thread may be interrupting it.
                std::lock_guard lock(shared.mutex);
                shared.open[index] = nullptr;
            }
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
        std::unique_lock lock(shared.mutex);
        while (shared.ended < boards.size()) {
            shared.changed.wait_for(lock, tickPeriod);
            if (cancel.load() && !shared.interrupted) {
                shared.interrupted = true;
                for (SerialPort* port : shared.open) {
                    if (port != nullptr) {
                        port->Interrupt();
                    }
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
