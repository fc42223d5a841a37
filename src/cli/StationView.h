// StationView: how `tamberlow-cli station` shows the station core (station/Station.h).
//
// Three forms, all on stdout (docs/cli.md, docs/station.md):
//   Table  (stdout is a terminal)  the whole screen redrawn in place at each Tick(): the
//                                  image (name, size, the first 12 hex digits of its
//                                  SHA-256) and the counters (written, failed, yield, boards
//                                  per hour) above a row per slot: location, serial number,
//                                  state (waiting, writing n %, written, failed with its
//                                  message, interrupted, gone) and time
//   Lines  (stdout is not)         one line per event: a slot's adapter appearing or going,
//                                  an attempt starting and how it ended
//   JSON   (--json)                the single-board events of each attempt (started,
//                                  reset_done, loaded, block, progress, finished), each with
//                                  "port" and "slot"; a "slot" event when a slot's state
//                                  changes; a "station" event with the totals after each
//                                  attempt and as the last line
// Messages are the system's texts, the same as the dialog's for the same outcome.
//
// Threads: the station calls the observer one call at a time; Tick() and the other members
// are called on the thread that runs the station. The view writes through its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "download/FlashImage.h"
#include "station/Station.h"
#include "station/StationPresenter.h"

namespace tamberlow::cli {

enum class StationForm { Table, Lines, Json };

// What the view says of the image above the slots.
struct StationImage {
    std::string file;    // as given
    int size = 0;        // bytes loaded
    std::string sha256;  // 64 hex digits; empty when not known
    std::string operatorName;  // as given (--operator or the job); empty: none
};

class StationView : public station::StationObserver {
public:
    // The station's slots and counters, for the table: set before the station runs.
    virtual void Attach(const station::Station& station) = 0;
    // The file was read and judged Ok; the station is about to watch.
    virtual void Started(const StationImage& image) = 0;
    // The file cannot be opened (FileNotFound, with the OS's reason) or would be refused
    // (FileEmpty, FileDamaged, FileTooLarge): nothing was touched.
    virtual void FileFailed(const std::string& file, DownloadEnd end,
                            const std::string& reason) = 0;
    // Called about every 100 ms while the station runs.
    virtual void Tick() {}
    // The station has ended: the totals, and why it ended.
    virtual void Finished(const station::StationResult& result, int exitCode) = 0;

    // How many records wait for the database (--record postgresql://...): the table shows it
    // beside the counters, the lines tell each change. Set before the station runs.
    void CountWaitingRecords(std::function<std::size_t()> count) {
        m_waitingRecords = std::move(count);
    }

    // The fixture's names for the slots: the table and the lines show a slot by its name.
    // Set before the station runs.
    void UseSlotNames(station::SlotNames names) {
        m_presenter = station::StationPresenter(std::move(names));
    }

protected:
    const station::StationPresenter& Presenter() const { return m_presenter; }
    std::size_t WaitingRecords() const { return m_waitingRecords ? m_waitingRecords() : 0; }
    bool CountsWaitingRecords() const { return static_cast<bool>(m_waitingRecords); }

private:
    std::function<std::size_t()> m_waitingRecords;
    station::StationPresenter m_presenter;
};

std::unique_ptr<StationView> MakeStationView(StationForm form);

// StationRunExitCode(), the exit code of a station run, is in station/ExitCode.h.

}  // namespace tamberlow::cli
