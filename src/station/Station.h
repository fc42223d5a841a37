// Station: flashes each board as it arrives, on the slot its adapter is plugged into.
//
// The station core, without any window or terminal: the command line draws it
// (cli/StationCommand.cpp), and a station window could do the same. It listens to an
// adapter watcher (serial/AdapterWatcher.h), keeps one slot per physical USB location, and
// gives each board the single-board download on its own thread (BoardRunner.h's
// WriteBoard), from one image read and checked before.
//
// A slot's life:
//   an adapter appears in it        -> waiting, then writing n % (unless held back, below)
//   the attempt ends                -> written | failed (with its message) | interrupted;
//                                      shown until the adapter goes, or the slot is flashed
//                                      again
//   its adapter goes                -> gone (while writing: the attempt ends by itself, as the
//                                      port fails, and the slot shows that outcome)
//   it leaves and returns while its -> nothing more when the attempt wrote the board (a
//   board is written                   loose cable, a hub that re-enumerates: one plug-in
//                                      writes a board once); flashed once more otherwise
// What is flashed follows from the slot, not from the watcher's events: an "appeared" for
// the adapter already in the slot changes nothing, a "gone" for an adapter the slot does not
// hold is ignored, and a slot is flashed once per plug-in:
//   - an adapter that appears is flashed once; one present at start too, unless
//     `waitForNew` (then it waits);
//   - FlashAgain() (Enter, or a foot switch) flashes every slot whose adapter is present and
//     that is not busy, once more;
//   - `slots` not empty: other locations are no slots at all, and are never touched;
//   - `limit` > 0: no attempt starts that could make more than `limit` boards written, and
//     the station ends once `limit` are written.
// Boards start, and with `labels` take the scanned labels, in the order they began to wait
// (their plug-in, or the FlashAgain() that queued them), never in the order of their slots;
// a board's label is its own, and leaves the slot with it.
// With a line's job (`ledger`, UnitLedger.h): no board's control line moves without a unit
// claimed for it. Each board claims its unit before its reset (or takes the one its slot
// claimed ahead), then one unit ahead for its slot's next board (at most one per slot
// beyond the board's), and settles its unit by its outcome once its record is kept. A
// refused claim leaves the board waiting in its slot, which says why (Slot::held); the
// station then starts no board that has no unit until `claimRetryMs` have passed, and asks
// again; when every unit left is claimed, the units this station holds ahead for slots
// where no board waits go back first. While the database cannot be reached, only slots that
// hold a unit go on. A unit held ahead is used only while more than `unitMarginMs` of its
// lease are left (else it is given back and another claimed), so that no board is written
// on a unit the database may have given to another station. A board is written with the
// revision it began with; a claim that names a newer revision makes the station load its
// image through the ledger and check its hash (`hashImage`) before the next board starts
// with it; an image that does not match is refused, and no board starts until a claim names
// another revision. A unit the database refuses to settle stops the counting: no board
// starts any more. At the close, the units claimed ahead are given back.
// Stop (Ctrl-C): every open port is interrupted (a pending read ends at once), each running
// download ends as Cancelled with RTS and DTR low, its port is closed, and the attempt is
// recorded as interrupted.
//
// The record: each attempt becomes one AttemptRecord (made by `makeRecord`), appended to
// `sink` on the attempt's thread before the slot shows its outcome. A record that cannot be
// written stops the station (no board is flashed without its record).
//
// Threads: Run() on one thread (the station's); the watcher's thread and FlashAgain() only
// queue work for it; each attempt on a thread of its own. The observer is called one call at
// a time, from those threads; Slots() and GetTotals() may be called from any thread, also
// from inside the observer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/Clock.h"
#include "download/Download.h"
#include "download/FlashImage.h"
#include "records/AttemptRecord.h"
#include "serial/AdapterWatcher.h"
#include "serial/SerialPort.h"
#include "station/BoardRunner.h"
#include "station/UnitLedger.h"

namespace tamberlow::station {

enum class SlotState { Waiting, Writing, Written, Failed, Interrupted, Gone };

// "waiting", "writing", "written", "failed", "interrupted", "gone".
std::string_view SlotStateName(SlotState state);

// One attempt to write one board: where, on which adapter, how it ended, and when on the
// wall clock (ms since 1970-01-01 UTC, for the record).
struct Attempt {
    std::string location;
    AdapterIdentity adapter;
    BoardResult result;
    std::int64_t startUnixMs = 0;
    std::int64_t endUnixMs = 0;
    int resends = 0;               // blocks sent again after a rejection
    int lastAttempt = 1;           // the attempt of the last block sent
    std::int64_t transferMs = 0;   // from the image loaded to the end; 0 when never loaded
    std::string label;             // the scanned label it was given (`labels`); "" none
    int revision = 0;              // the line's job revision it was written with; 0: no
                                   // line's job (no `ledger`)
};

// Why a board waits with a line's job (`ledger`), as the last claim found it.
enum class JobHold {
    None,
    Complete,         // the limit's boards are written: no board is started
    AllClaimed,       // the units left are claimed by boards under way (on any station)
    Retired,          // the job was retired: no board is started
    NoJob,            // the line has no job
    Away,             // the database cannot be reached: only slots holding a unit go on
    RevisionRefused,  // the line's new revision cannot be used (its image does not match its
                      // hash, cannot be loaded, or holds no flash data): no board is started
    SettleRefused,    // the database refused to settle a unit: the station stops counting
                      // and starts no more boards
};

// "none", "complete", "all_claimed", "retired", "no_job", "away", "revision_refused",
// "settle_refused".
std::string_view JobHoldName(JobHold hold);

// The slot state an attempt ends in: Written, Interrupted (cancelled) or Failed.
SlotState StateAfter(const BoardResult& result);

struct Slot {
    std::string location;
    AdapterIdentity adapter;  // the adapter in it, or the last one that was
    SlotState state = SlotState::Waiting;
    bool present = false;     // its adapter is plugged in
    bool busy = false;        // an attempt runs on it
    int percent = 0;          // of the running attempt's image accepted
    std::int64_t sinceMs = 0; // on the station's clock: when it entered `state`, or when the
                              // running attempt began
    int attempts = 0;         // attempts ended on this slot
    BoardResult last;         // the last ended attempt's result (attempts > 0)
    int lastAttempt = 1;      // the attempt of the last block the last attempt sent
    std::string label;        // the label of the board being written, or of the last one
                              // while it is still plugged in; "" once its adapter leaves or
                              // another adapter arrives
    bool needsLabel = false;  // `labels`: a board is plugged in and waits for a label (its
                              // slot is then Waiting, whatever its last attempt did)
    int labelTurn = 0;        // with needsLabel: its place among the boards waiting for a
                              // label, the one plugged in first (longest waiting) 1: the next
                              // label scanned is its own; 0 when it waits for none
    bool labelRefused = false;  // labelTurn 1, and the last label scanned was refused
                                // (LabelVerdict::TooLong): it waits for a new scan
    JobHold held = JobHold::None;  // with `ledger`: its board waits for this reason (the
                                   // last claim for it was refused); None once it starts or
                                   // its adapter leaves
    bool holdsUnit = false;     // with `ledger`: a unit is claimed ahead for its next board
};

// A scanned label: white space around it is dropped; one of more than kLabelLimit
// characters (Unicode code points of its UTF-8) is refused whole, never shortened, so that
// no record is kept under a part of a label.
inline constexpr std::size_t kLabelLimit = 128;

enum class LabelVerdict {
    Taken,    // queued for the next board that starts
    Empty,    // nothing but white space: ignored
    TooLong,  // over kLabelLimit characters: refused (the next board to take a label says so)
};

// A line's job as the station runs it (`ledger`).
struct JobState {
    std::string line;          // "" without a ledger
    int revision = 0;          // the revision the next board is written with
    std::optional<LineCount> count;  // the line's figures as the last answer gave them
    JobHold hold = JobHold::None;    // why a board waits now (None: none waits for the job)
    std::string holdSlot;      // the slot whose claim met `hold`
    bool holdSlotGoesOn = false;  // Away: that slot still went on with a unit it held
    std::string when;          // Retired: when the job was retired; taken revision: when
    std::string who;           //   it was published; by whom
    std::string error;         // Away, SettleRefused, RevisionRefused (not loaded): why
    int refusedRevision = 0;   // RevisionRefused: which
    std::string imageSha256;   // RevisionRefused by its hash: the image's SHA-256
    std::string storedSha256;  //   and the one the line names
    bool imageHasNoData = false;  // RevisionRefused: its image matches its hash but holds no
                                  // flash data (or too much)
    int takenRevision = 0;     // a revision published while the station ran, taken from the
                               // next board on; 0: none
    std::string takenAt;       // when it was published, and by whom
    std::string takenBy;
    int unitsAhead = 0;        // units this station holds ahead for its slots
};

// How long a unit must still be held (of its lease) for a board to be started with it: the
// longest board's time and a margin.
inline constexpr std::int64_t kUnitMarginMs = 120'000;
// After a refused claim, how long until a board without a unit asks again.
inline constexpr std::int64_t kClaimRetryMs = 2'000;

struct Totals {
    int written = 0;
    int failed = 0;       // ended without writing their board (port, board, rejection)
    int interrupted = 0;  // stopped by the user
    int running = 0;
    std::int64_t firstStartMs = -1;  // on the station's clock: the first attempt began
    std::int64_t nowMs = 0;
};

// Written boards as a percentage of the written and failed ones; nullopt until one of them
// has ended (a yield of no board is no figure: the screens show "—").
std::optional<double> YieldPercent(const Totals& totals);
// Written boards per hour since the first attempt began (at least one minute counted).
double BoardsPerHour(const Totals& totals);

class StationObserver {
public:
    virtual ~StationObserver() = default;
    // A slot's state changed, or the slot is new (not called for each percent).
    virtual void SlotChanged(const Slot& /*slot*/) {}
    // An attempt is about to begin on `slot`; the observer may return an observer for its
    // port's and download's events, valid until AttemptEnded() for it has returned. The
    // download's OnFinished (and OnPortFailed) reach it only once the record is written.
    virtual BoardObserver* AttemptStarting(const Slot& /*slot*/) { return nullptr; }
    // The attempt has ended, its record was appended (`recordError` empty) or could not be
    // (`recordError` says why), and `slot` shows its outcome.
    virtual void AttemptEnded(const Slot& /*slot*/, const Attempt& /*attempt*/,
                              const std::string& /*recordError*/) {}
    // With `ledger`: the line's job changed (its figures, a new revision taken, why boards
    // wait).
    virtual void JobChanged(const JobState& /*job*/) {}
};

struct StationOptions {
    std::vector<std::string> slots;  // only these locations; empty: every location
    bool waitForNew = false;         // adapters present at start wait for FlashAgain()
    int limit = 0;                   // end after this many boards written; 0: no limit
    std::int64_t openRetryMs = kOpenRetryMs;
    records::RecordSink* sink = nullptr;  // where each attempt's record goes; null: nowhere
    std::function<records::AttemptRecord(const Attempt&)> makeRecord;  // needed with `sink`
    // Each board needs a scanned label before it starts (GiveLabel()); a board plugged in
    // without one waits in its slot (Slot::needsLabel).
    bool labels = false;
    // A line's job: each board claims a unit before its reset (see above); null: no line.
    UnitLedger* ledger = nullptr;
    int revision = 0;  // with `ledger`: the revision that `image` is
    // With `ledger`: the SHA-256 (hex) of a revision's image bytes, for its check.
    std::function<std::string(std::string_view bytes)> hashImage;
    std::int64_t unitMarginMs = kUnitMarginMs;
    std::int64_t claimRetryMs = kClaimRetryMs;
};

enum class StationEnd {
    Stopped,        // the stop flag was set
    LimitReached,   // `limit` boards were written
    RecordFailed,   // a record could not be written (StationResult::error)
    WatcherFailed,  // the adapters could not be watched (StationResult::error)
};

struct StationResult {
    StationEnd end = StationEnd::Stopped;
    std::string error;
    Totals totals;
};

// Opens the port of an adapter (called on the attempt's thread).
using AdapterOpener =
    std::function<OpenedPort(const AdapterIdentity& adapter, PortInterrupter& interrupter)>;

class Station {
public:
    // `clock` must be safe to call from several threads at once (SteadyClock is). Everything
    // passed must outlive the station.
    Station(const FlashImage& image, const LoadResult& load, Clock& clock,
            AdapterWatcher& watcher, AdapterOpener open, StationOptions options,
            StationObserver& observer);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Watches and flashes until `stop` is set (from any thread or a signal handler), the
    // limit is reached or a record fails; returns once every attempt has ended and the
    // watcher has stopped. `tick` is called on this thread about every `tickPeriod`.
    StationResult Run(const std::atomic<bool>& stop, const std::function<void()>& tick = {},
                      std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(100));

    // Flashes every slot whose adapter is present and that is not busy once more. Any thread.
    void FlashAgain();

    // With `labels`: a scanned label for the board that has waited longest for one (the
    // first plugged in of those waiting), or else the next board plugged in; labels queue in
    // the order given, one per board. A label refused (TooLong) is not queued, and the board
    // whose turn it is says so (Slot::labelRefused) until a label is taken. Any thread.
    LabelVerdict GiveLabel(std::string label);
    // The labels given and not yet taken by a board, oldest first. Any thread.
    std::vector<std::string> WaitingLabels() const;

    // The slots in the order their locations first appeared, and the counters. Any thread.
    std::vector<Slot> Slots() const;
    Totals GetTotals() const;
    // The line's job (with `ledger`). Any thread.
    JobState GetJobState() const;

private:
    class AttemptView;
    struct Running;
    struct JobImage;
    // A unit claimed ahead for a slot's next board, and when its lease ends on m_clock.
    struct HeldUnit {
        ClaimedUnit unit;
        std::int64_t deadlineMs = 0;
    };
    struct SlotEntry {
        Slot slot;
        bool pending = false;  // a plug-in (or FlashAgain) not yet served
        std::uint64_t queuedAt = 0;  // when `pending` was set (m_queued): the lowest has
                                     // waited longest and starts first
        // Its adapter left and came back while the attempt ran: the same plug-in, served
        // only if that attempt did not write its board.
        bool returnedWhileBusy = false;
        std::optional<HeldUnit> ahead;  // with `ledger`: the unit for its next board
    };

    void OnWatcherEvent(const AdapterEvent& event);
    // Station thread, m_mutex held: `changed` collects the slots to report.
    void HandleEvent(const AdapterEvent& event, std::vector<Slot>& changed);
    bool MayStart() const;  // m_mutex held
    void RunAttempt(Running& running);  // the attempt's thread
    // With `ledger`, on the attempt's thread: the board's unit and image. False when the
    // board is not started (the slot waits again, or has gone); the attempt has then ended.
    bool BeginCounted(Running& running);
    // The image of `revision` (null: the station's own, `image`); false when it is refused.
    bool TakeRevision(int revision, std::shared_ptr<const JobImage>& image);
    // Settles units no board was started with; `changed` is set when the job's figures moved.
    void GiveBack(const std::vector<ClaimedUnit>& units);
    // m_mutex held: whether a board waiting in `entry` may claim (or use its unit) now.
    bool LedgerAllows(const SlotEntry& entry, std::int64_t nowMs) const;
    JobState JobNow() const;  // m_mutex held
    SlotEntry* Find(const std::string& location);  // m_mutex held
    bool Wanted(const std::string& location) const;

    const FlashImage& m_image;
    const LoadResult m_load;
    Clock& m_clock;
    AdapterWatcher& m_watcher;
    AdapterOpener m_open;
    const StationOptions m_options;
    StationObserver& m_observer;

    std::mutex m_observerMutex;  // taken before m_mutex, never after
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<AdapterEvent> m_events;
    bool m_flashAgain = false;
    std::deque<std::string> m_labels;  // given by GiveLabel(), not yet taken
    bool m_labelRefused = false;       // the last label given was refused
    std::uint64_t m_refusedFor = 0;    // the plug-in (queuedAt) it was scanned for: the
                                       // board whose turn it was; 0 until one is found
    bool m_labelNews = false;          // a label was given or refused since the slots
                                       // were last looked at
    std::uint64_t m_queued = 0;        // plug-ins (and FlashAgain's) counted, in order
    std::vector<SlotEntry> m_slots;
    Totals m_totals;
    bool m_stopping = false;
    std::string m_recordError;
    std::atomic<bool> m_cancel{false};
    OpenPorts m_openPorts;
    std::list<std::unique_ptr<Running>> m_running;
    bool m_attemptEnded = false;
    // With `ledger` (m_mutex): the job as the last answers found it; the revision boards
    // start with (null: `image`); the revision refused for its image, not loaded again; when
    // a board without a unit may ask again after a refused claim.
    JobState m_job;
    std::shared_ptr<const JobImage> m_jobImage;
    int m_refusedRevision = 0;
    std::int64_t m_retryAtMs = 0;
    std::mutex m_loadMutex;  // one revision loaded at a time; taken before m_mutex
};

}  // namespace tamberlow::station
