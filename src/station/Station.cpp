#include "station/Station.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tamberlow::station {
namespace {

std::int64_t UnixMsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The length in bytes of the white space that `text` begins with (at its end, with
// `fromEnd`): the ASCII white space (tab, line ends, space) and the Unicode spaces a keyboard
// or a paste brings (the no-break space, the IME's full-width space U+3000, ...). `text` is
// UTF-8.
std::size_t WhiteSpaceAt(std::string_view text, bool fromEnd) {
    static constexpr std::string_view kWide[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
        "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    if (text.empty()) {
        return 0;
    }
    const char ascii = fromEnd ? text.back() : text.front();
    if (ascii == ' ' || (ascii >= '\t' && ascii <= '\r')) {
        return 1;
    }
    for (const std::string_view space : kWide) {
        if (fromEnd ? text.ends_with(space) : text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

}  // namespace

std::string_view SlotStateName(SlotState state) {
    switch (state) {
        case SlotState::Waiting:
            return "waiting";
        case SlotState::Writing:
            return "writing";
        case SlotState::Written:
            return "written";
        case SlotState::Failed:
            return "failed";
        case SlotState::Interrupted:
            return "interrupted";
        case SlotState::Gone:
            return "gone";
    }
    return "waiting";
}

SlotState StateAfter(const BoardResult& result) {
    if (result.PortFailed()) {
        return SlotState::Failed;
    }
    switch (result.download.end) {
        case DownloadEnd::Written:
            return SlotState::Written;
        case DownloadEnd::Cancelled:
            return SlotState::Interrupted;
        default:
            return SlotState::Failed;
    }
}

std::string_view JobHoldName(JobHold hold) {
    switch (hold) {
        case JobHold::None:
            return "none";
        case JobHold::Complete:
            return "complete";
        case JobHold::AllClaimed:
            return "all_claimed";
        case JobHold::Retired:
            return "retired";
        case JobHold::NoJob:
            return "no_job";
        case JobHold::Away:
            return "away";
        case JobHold::RevisionRefused:
            return "revision_refused";
        case JobHold::SettleRefused:
            return "settle_refused";
    }
    return "none";
}

std::string_view UnitOutcomeName(UnitOutcome outcome) {
    switch (outcome) {
        case UnitOutcome::Written:
            return "written";
        case UnitOutcome::Failed:
            return "failed";
        case UnitOutcome::Interrupted:
            return "interrupted";
        case UnitOutcome::Unused:
            return "unused";
    }
    return "unused";
}

std::optional<double> YieldPercent(const Totals& totals) {
    const int ended = totals.written + totals.failed;
    if (ended == 0) {
        return std::nullopt;
    }
    return 100.0 * totals.written / ended;
}

double BoardsPerHour(const Totals& totals) {
    if (totals.firstStartMs < 0) {
        return 0.0;
    }
    const std::int64_t ms = std::max<std::int64_t>(totals.nowMs - totals.firstStartMs, 60'000);
    return totals.written * 3'600'000.0 / static_cast<double>(ms);
}

// One attempt under way: its slot, the front end's observer, its thread.
struct Station::Running {
    std::size_t slot = 0;
    Attempt attempt;
    BoardObserver* front = nullptr;
    std::thread thread;
    bool done = false;  // guarded by m_mutex
    // With `ledger`: the board's unit and the image of its revision (null: `image`).
    std::optional<ClaimedUnit> unit;
    std::shared_ptr<const JobImage> job;
};

// A revision of the line's job taken while the station runs: its image, loaded once and
// shared by every board written with it (a board keeps it to its end, whatever comes next).
struct Station::JobImage {
    int revision = 0;
    FlashImage image;
    LoadResult load;
};

// The attempt's observer: keeps the slot's percent, passes every event on to the front end's
// observer one call at a time, and holds the end back until the record is written.
class Station::AttemptView final : public BoardObserver {
public:
    AttemptView(Station& station, Running& running) : m_station(station), m_running(running) {}

    void OnPortOpened() override {
        Forward([](BoardObserver& front) { front.OnPortOpened(); });
    }
    void OnPortFailed(const PortError& error) override { m_portError = error; }
    void OnResetDone() override {
        Forward([](BoardObserver& front) { front.OnResetDone(); });
    }
    void OnImageLoaded(const LoadResult& load, ImageVerdict verdict) override {
        m_loadedMs = m_station.m_clock.NowMs();
        Forward([&](BoardObserver& front) { front.OnImageLoaded(load, verdict); });
    }
    void OnBlock(const BlockEvent& event) override {
        Attempt& attempt = m_running.attempt;
        attempt.lastAttempt = event.attempt;
        attempt.resends += event.attempt > 1 ? 1 : 0;
        Forward([&](BoardObserver& front) { front.OnBlock(event); });
    }
    void OnProgress(int percent, int ackedBytes, int imageSize) override {
        {
            std::lock_guard lock(m_station.m_mutex);
            m_station.m_slots[m_running.slot].slot.percent = percent;
        }
        Forward([&](BoardObserver& front) { front.OnProgress(percent, ackedBytes, imageSize); });
    }
    void OnFinished(const DownloadOutcome& outcome) override {
        m_outcome = outcome;
        if (m_loadedMs >= 0) {
            m_running.attempt.transferMs = m_station.m_clock.NowMs() - m_loadedMs;
        }
    }

    // The held-back end, once the record is written; m_observerMutex held.
    void DeliverEnd() {
        if (m_running.front == nullptr) {
            return;
        }
        if (m_portError) {
            m_running.front->OnPortFailed(*m_portError);
        }
        if (m_outcome) {
            m_running.front->OnFinished(*m_outcome);
        }
    }

private:
    template <typename Call>
    void Forward(Call call) {
        if (m_running.front != nullptr) {
            std::lock_guard lock(m_station.m_observerMutex);
            call(*m_running.front);
        }
    }

    Station& m_station;
    Running& m_running;
    std::optional<PortError> m_portError;
    std::optional<DownloadOutcome> m_outcome;
    std::int64_t m_loadedMs = -1;
};

Station::Station(const FlashImage& image, const LoadResult& load, Clock& clock,
                 AdapterWatcher& watcher, AdapterOpener open, StationOptions options,
                 StationObserver& observer)
    : m_image(image),
      m_load(load),
      m_clock(clock),
      m_watcher(watcher),
      m_open(std::move(open)),
      m_options(std::move(options)),
      m_observer(observer) {
    if (m_options.ledger != nullptr) {
        m_job.line = m_options.ledger->Line();
        m_job.revision = m_options.revision;
    }
}

Station::~Station() {
    for (const std::unique_ptr<Running>& running : m_running) {
        if (running->thread.joinable()) {
            running->thread.join();
        }
    }
}

void Station::OnWatcherEvent(const AdapterEvent& event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
    m_wake.notify_all();
}

void Station::FlashAgain() {
    std::lock_guard lock(m_mutex);
    m_flashAgain = true;
    m_wake.notify_all();
}

LabelVerdict Station::GiveLabel(std::string label) {
    std::string_view kept = label;
    while (const std::size_t space = WhiteSpaceAt(kept, false)) {
        kept.remove_prefix(space);
    }
    while (const std::size_t space = WhiteSpaceAt(kept, true)) {
        kept.remove_suffix(space);
    }
    if (kept.empty()) {
        return LabelVerdict::Empty;
    }
    label = std::string(kept);
    const std::size_t characters = static_cast<std::size_t>(
        std::count_if(label.begin(), label.end(),
                      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    std::lock_guard lock(m_mutex);
    const LabelVerdict verdict =
        characters > kLabelLimit ? LabelVerdict::TooLong : LabelVerdict::Taken;
    m_labelRefused = verdict == LabelVerdict::TooLong;
    m_refusedFor = 0;  // the board whose turn it is, as the slots are next looked at
    // Wakes the station once: a label no board takes yet waits without it going round.
    m_labelNews = true;
    if (!m_labelRefused) {
        m_labels.push_back(std::move(label));
    }
    m_wake.notify_all();
    return verdict;
}

std::vector<std::string> Station::WaitingLabels() const {
    std::lock_guard lock(m_mutex);
    return {m_labels.begin(), m_labels.end()};
}

std::vector<Slot> Station::Slots() const {
    std::lock_guard lock(m_mutex);
    std::vector<Slot> slots;
    for (const SlotEntry& entry : m_slots) {
        slots.push_back(entry.slot);
    }
    return slots;
}

Totals Station::GetTotals() const {
    std::lock_guard lock(m_mutex);
    Totals totals = m_totals;
    totals.nowMs = m_clock.NowMs();
    return totals;
}

JobState Station::GetJobState() const {
    std::lock_guard lock(m_mutex);
    return JobNow();
}

JobState Station::JobNow() const {
    JobState job = m_job;
    job.unitsAhead = static_cast<int>(
        std::count_if(m_slots.begin(), m_slots.end(),
                      [](const SlotEntry& entry) { return entry.ahead.has_value(); }));
    return job;
}

bool Station::LedgerAllows(const SlotEntry& entry, std::int64_t nowMs) const {
    if (m_options.ledger == nullptr || m_job.hold == JobHold::None) {
        return true;
    }
    if (m_job.hold == JobHold::SettleRefused) {
        return false;  // the count cannot be trusted any more
    }
    // A slot that holds a unit goes on while no unit can be had (the database away, the
    // rest claimed); a retire or a refused revision stops it too. The others ask again in
    // a while.
    const bool mayUseUnit =
        m_job.hold != JobHold::Retired && m_job.hold != JobHold::RevisionRefused;
    return (mayUseUnit && entry.ahead.has_value()) || nowMs >= m_retryAtMs;
}

bool Station::Wanted(const std::string& location) const {
    return m_options.slots.empty() ||
           std::any_of(m_options.slots.begin(), m_options.slots.end(),
                       [&](const std::string& slot) { return SameLocation(slot, location); });
}

Station::SlotEntry* Station::Find(const std::string& location) {
    for (SlotEntry& entry : m_slots) {
        if (entry.slot.location == location) {
            return &entry;
        }
    }
    return nullptr;
}

bool Station::MayStart() const {
    return !m_stopping &&
           (m_options.limit <= 0 || m_totals.written + m_totals.running < m_options.limit);
}

void Station::HandleEvent(const AdapterEvent& event, std::vector<Slot>& changed) {
    const AdapterIdentity& adapter = event.adapter;
    if (!Wanted(adapter.location)) {
        return;  // not one of this station's slots: never touched
    }
    SlotEntry* entry = Find(adapter.location);
    if (event.change == AdapterChange::Gone) {
        // A departure of an adapter the slot does not hold (never seen, or replaced since)
        // changes nothing.
        if (entry == nullptr || !entry->slot.present || entry->slot.adapter != adapter) {
            return;
        }
        entry->slot.present = false;
        entry->pending = false;
        if (!entry->slot.busy) {
            entry->slot.label.clear();  // its board has left with its label
            entry->slot.held = JobHold::None;
            entry->slot.state = SlotState::Gone;
            entry->slot.sinceMs = m_clock.NowMs();
            changed.push_back(entry->slot);
        }
        return;
    }
    if (entry == nullptr) {
        m_slots.push_back({});
        entry = &m_slots.back();
        entry->slot.location = adapter.location;
    } else if (entry->slot.present && entry->slot.adapter == adapter) {
        return;  // the same adapter reported again: the same plug-in
    }
    if (entry->slot.busy && entry->slot.adapter.serial == adapter.serial) {
        // The adapter of the attempt under way (its node may have a new name) came back.
        entry->returnedWhileBusy = true;
    }
    // The adapter of a board in line under a new node name (its departure never seen): the
    // same board, which keeps its place in line.
    const bool sameInLine = entry->pending && entry->slot.present && !entry->slot.busy &&
                            !adapter.serial.empty() && entry->slot.adapter.serial == adapter.serial;
    entry->slot.present = true;
    entry->slot.adapter = adapter;
    if (sameInLine) {
        changed.push_back(entry->slot);  // waiting as before, since its plug-in
        return;
    }
    entry->pending = !(event.atStart && m_options.waitForNew);
    if (entry->pending) {
        entry->queuedAt = ++m_queued;
    }
    if (!entry->slot.busy) {
        entry->slot.label.clear();  // a new board: the last one's label is not its own
        entry->slot.state = SlotState::Waiting;
        entry->slot.sinceMs = m_clock.NowMs();
        changed.push_back(entry->slot);
    }
}

StationResult Station::Run(const std::atomic<bool>& stop, const std::function<void()>& tick,
                           std::chrono::milliseconds tickPeriod) {
    std::string error;
    if (!m_watcher.Start([this](const AdapterEvent& event) { OnWatcherEvent(event); }, error)) {
        return {StationEnd::WatcherFailed, error, GetTotals()};
    }
    bool stopped = false;
    StationEnd end = StationEnd::Stopped;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, tickPeriod, [&] {
                return !m_events.empty() || m_flashAgain || m_attemptEnded || stop.load() ||
                       (m_options.labels && m_labelNews);
            });
        }
        if (stop.load() && !stopped) {
            stopped = true;
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
            }
            m_cancel.store(true);
            m_openPorts.InterruptAll();
        }

        std::lock_guard observerLock(m_observerMutex);
        std::vector<Slot> changed;
        std::vector<std::pair<Running*, Slot>> starting;
        std::vector<Running*> claiming;  // with `ledger`: boards that claim their unit first
        bool finished = false;
        {
            std::lock_guard lock(m_mutex);
            while (!m_events.empty()) {
                HandleEvent(m_events.front(), changed);
                m_events.pop_front();
            }
            if (m_flashAgain) {
                m_flashAgain = false;
                for (SlotEntry& entry : m_slots) {
                    if (!entry.pending && entry.slot.present && !entry.slot.busy) {
                        entry.pending = true;
                        entry.queuedAt = ++m_queued;
                    }
                }
            }
            m_attemptEnded = false;
            for (auto it = m_running.begin(); it != m_running.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();  // it has ended: it takes no lock again
                    it = m_running.erase(it);
                } else {
                    ++it;
                }
            }
            if (m_options.limit > 0 && m_totals.written >= m_options.limit) {
                m_stopping = true;
                end = StationEnd::LimitReached;
            }
            if (!m_recordError.empty()) {
                end = StationEnd::RecordFailed;
                error = m_recordError;
            }
            m_labelNews = false;
            // The boards that waited longest start first, and take the labels in that order.
            std::vector<std::size_t> order(m_slots.size());
            for (std::size_t k = 0; k < order.size(); ++k) {
                order[k] = k;
            }
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return m_slots[a].queuedAt < m_slots[b].queuedAt;
            });
            const std::int64_t now = m_clock.NowMs();
            int turn = 0;  // boards found waiting for a label, so far
            // Labels queued that boards found waiting (held back by the limit) will take.
            std::size_t promised = 0;
            for (const std::size_t k : order) {
                SlotEntry& entry = m_slots[k];
                const bool waits = entry.pending && entry.slot.present && !entry.slot.busy;
                const bool starts = waits && MayStart() && LedgerAllows(entry, now) &&
                                    (!m_options.labels || promised < m_labels.size());
                if (!starts && !(waits && m_options.labels)) {
                    if (entry.slot.needsLabel && !waits) {
                        entry.slot.needsLabel = false;  // no board waits in it any more
                        entry.slot.labelTurn = 0;
                        entry.slot.labelRefused = false;
                        changed.push_back(entry.slot);
                    }
                    continue;
                }
                if (!starts) {
                    // Waits in line, held back by the limit or for its label; its place in
                    // line counts the boards ahead of it, started or not.
                    const bool hasLabel = promised < m_labels.size();
                    promised += hasLabel ? 1 : 0;
                    turn += hasLabel ? 0 : 1;
                    if (!hasLabel && turn == 1 && m_labelRefused && m_refusedFor == 0) {
                        m_refusedFor = entry.queuedAt;  // the refused scan was this board's
                    }
                    const bool refused =
                        !hasLabel && turn == 1 && m_labelRefused && m_refusedFor == entry.queuedAt;
                    const int place = hasLabel ? 0 : turn;
                    if (entry.slot.needsLabel != !hasLabel || entry.slot.labelTurn != place ||
                        entry.slot.labelRefused != refused ||
                        entry.slot.state != SlotState::Waiting) {
                        entry.slot.needsLabel = !hasLabel;  // waits for a scanned label
                        entry.slot.labelTurn = place;
                        entry.slot.labelRefused = refused;
                        if (entry.slot.state != SlotState::Waiting) {
                            // Flashed again: the board waits now, whatever it did before.
                            entry.slot.state = SlotState::Waiting;
                            entry.slot.sinceMs = m_clock.NowMs();
                            entry.slot.label.clear();
                        }
                        changed.push_back(entry.slot);
                    }
                    continue;
                }
                entry.pending = false;
                entry.returnedWhileBusy = false;
                entry.slot.needsLabel = false;
                entry.slot.labelTurn = 0;
                entry.slot.labelRefused = false;
                entry.slot.label.clear();
                if (m_options.labels) {
                    entry.slot.label = std::move(m_labels.front());
                    m_labels.pop_front();
                }
                entry.slot.busy = true;
                ++m_totals.running;
                if (m_options.ledger != nullptr) {
                    // It claims its unit first, on its own thread; until it has one, it waits.
                    auto running = std::make_unique<Running>();
                    running->slot = k;
                    running->attempt.location = entry.slot.location;
                    running->attempt.adapter = entry.slot.adapter;
                    running->attempt.label = entry.slot.label;
                    claiming.push_back(running.get());
                    m_running.push_back(std::move(running));
                    continue;
                }
                entry.slot.state = SlotState::Writing;
                entry.slot.percent = 0;
                entry.slot.sinceMs = m_clock.NowMs();
                if (m_totals.firstStartMs < 0) {
                    m_totals.firstStartMs = entry.slot.sinceMs;
                }
                auto running = std::make_unique<Running>();
                running->slot = k;
                running->attempt.location = entry.slot.location;
                running->attempt.adapter = entry.slot.adapter;
                running->attempt.label = entry.slot.label;
                starting.emplace_back(running.get(), entry.slot);
                m_running.push_back(std::move(running));
            }
            finished = m_running.empty() && m_stopping;
        }
        for (const Slot& slot : changed) {
            m_observer.SlotChanged(slot);
        }
        for (auto& [running, slot] : starting) {
            m_observer.SlotChanged(slot);
            running->front = m_observer.AttemptStarting(slot);
            running->thread = std::thread([this, running] { RunAttempt(*running); });
        }
        for (Running* running : claiming) {
            running->thread = std::thread([this, running] { RunAttempt(*running); });
        }
        if (finished) {
            break;
        }
        if (tick) {
            tick();
        }
    }
    m_watcher.Stop();
    if (m_options.ledger != nullptr) {
        // The units claimed ahead go back: no board of this station will use them.
        std::vector<ClaimedUnit> ahead;
        {
            std::lock_guard lock(m_mutex);
            for (SlotEntry& entry : m_slots) {
                if (entry.ahead) {
                    ahead.push_back(entry.ahead->unit);
                    entry.ahead.reset();
                    entry.slot.holdsUnit = false;
                }
            }
        }
        GiveBack(ahead);
    }
    std::lock_guard lock(m_mutex);
    m_events.clear();
    Totals totals = m_totals;
    totals.nowMs = m_clock.NowMs();
    return {end, error, totals};
}

void Station::RunAttempt(Running& running) {
    if (m_options.ledger != nullptr && !BeginCounted(running)) {
        return;
    }
    AttemptView view(*this, running);
    Attempt& attempt = running.attempt;
    attempt.startUnixMs = UnixMsNow();
    const AdapterIdentity adapter = attempt.adapter;
    const FlashImage& image = running.job ? running.job->image : m_image;
    const LoadResult& load = running.job ? running.job->load : m_load;
    attempt.result = WriteBoard([&](PortInterrupter& interrupter) { return m_open(adapter, interrupter); }, view, image, load, m_clock,
                                m_cancel, m_openPorts, m_options.openRetryMs);
    attempt.endUnixMs = UnixMsNow();

    // The record first: the slot shows the outcome only once it is kept.
    std::string recordError;
    if (m_options.sink != nullptr && m_options.makeRecord) {
        if (!m_options.sink->Append(m_options.makeRecord(attempt), recordError) &&
            recordError.empty()) {
            recordError = "the record could not be written";
        }
    }

    // Then the unit: a board written consumes it; any other end frees it (a board pulled
    // out, its adapter gone, counts as interrupted).
    bool jobChanged = false;
    if (running.unit) {
        const SlotState state = StateAfter(attempt.result);
        bool pulledOut = false;
        {
            std::lock_guard lock(m_mutex);
            pulledOut = !m_slots[running.slot].slot.present;
        }
        const UnitOutcome outcome = state == SlotState::Written ? UnitOutcome::Written
                                    : state == SlotState::Failed && !pulledOut
                                        ? UnitOutcome::Failed
                                        : UnitOutcome::Interrupted;
        const SettleAnswer answer =
            m_options.ledger->Settle(*running.unit, outcome, attempt.revision);
        std::lock_guard lock(m_mutex);
        if (answer.status == SettleStatus::Settled) {
            m_job.count = answer.count;
            jobChanged = true;
        } else if (answer.status == SettleStatus::Refused) {
            m_job.hold = JobHold::SettleRefused;
            m_job.error = answer.error;
            m_job.holdSlot = attempt.location;
            jobChanged = true;
        }
    }

    std::lock_guard observerLock(m_observerMutex);
    view.DeliverEnd();
    Slot slot;
    {
        std::lock_guard lock(m_mutex);
        SlotEntry& entry = m_slots[running.slot];
        const SlotState state = StateAfter(attempt.result);
        entry.slot.busy = false;
        entry.slot.state = state;
        entry.slot.sinceMs = m_clock.NowMs();
        entry.slot.last = attempt.result;
        entry.slot.lastAttempt = attempt.lastAttempt;
        ++entry.slot.attempts;
        --m_totals.running;
        if (state == SlotState::Written && entry.returnedWhileBusy &&
            entry.slot.adapter.serial == attempt.adapter.serial) {
            entry.pending = false;  // its board is written: the return is the same plug-in
        }
        entry.returnedWhileBusy = false;
        if (!entry.slot.present) {
            entry.slot.label.clear();  // pulled out while it was written: gone with its board
        }
        if (state == SlotState::Written) {
            ++m_totals.written;
        } else if (state == SlotState::Interrupted) {
            ++m_totals.interrupted;
        } else {
            ++m_totals.failed;
        }
        if (!recordError.empty() && m_recordError.empty()) {
            m_recordError = recordError;
            m_stopping = true;
        }
        slot = entry.slot;
    }
    m_observer.SlotChanged(slot);
    m_observer.AttemptEnded(slot, attempt, recordError);
    if (jobChanged) {
        m_observer.JobChanged(GetJobState());
    }
    std::lock_guard lock(m_mutex);
    running.done = true;
    m_attemptEnded = true;
    m_wake.notify_all();
}

bool Station::BeginCounted(Running& running) {
    UnitLedger& ledger = *m_options.ledger;
    const std::string location = running.attempt.location;
    std::optional<HeldUnit> held;
    {
        std::lock_guard lock(m_mutex);
        SlotEntry& entry = m_slots[running.slot];
        held = std::move(entry.ahead);
        entry.ahead.reset();
        entry.slot.holdsUnit = false;
    }
    std::vector<ClaimedUnit> giveBack;
    // A unit whose lease may end before its board does is not used: the database may give
    // its place to another station meanwhile.
    if (held && held->deadlineMs - m_clock.NowMs() <= m_options.unitMarginMs) {
        giveBack.push_back(held->unit);
        held.reset();
    }
    std::optional<ClaimedUnit> unit;
    std::optional<HeldUnit> ahead;
    ClaimAnswer answer;  // the job as the last answer found it
    answer.status = ClaimStatus::Away;
    if (held) {
        unit = held->unit;
    } else {
        answer = ledger.Claim(location);
        if (answer.status == ClaimStatus::Claimed) {
            unit = answer.unit;
        }
    }
    if (unit) {
        // One unit ahead for the slot's next board; its answer is also the latest look at
        // the job (a new revision, a retire) before this board begins.
        const std::int64_t sentMs = m_clock.NowMs();
        ClaimAnswer next = ledger.Claim(location);
        if (next.status == ClaimStatus::Claimed) {
            ahead = HeldUnit{next.unit, sentMs + next.unit.leaseMs};
        }
        if (next.status != ClaimStatus::Away || held) {
            answer = std::move(next);
        }
    }

    JobHold hold = JobHold::None;
    switch (answer.status) {
        case ClaimStatus::Claimed:
            break;
        case ClaimStatus::Full:
            if (!unit) {
                hold = answer.count.limit && answer.count.written >= *answer.count.limit
                           ? JobHold::Complete
                           : JobHold::AllClaimed;
            }
            break;
        case ClaimStatus::Retired:
            hold = JobHold::Retired;
            break;
        case ClaimStatus::NoJob:
            hold = JobHold::NoJob;
            break;
        case ClaimStatus::Away:
            hold = JobHold::Away;
            break;
    }
    // A retired job (or none) starts no board, even with a unit in hand.
    bool starts = unit.has_value() && hold != JobHold::Retired && hold != JobHold::NoJob;
    std::shared_ptr<const JobImage> image;
    int revision = 0;
    if (starts) {
        revision = std::max(unit->revision,
                            answer.status == ClaimStatus::Away ? 0 : answer.count.revision);
        if (!TakeRevision(revision, image)) {
            starts = false;
            hold = JobHold::RevisionRefused;
        }
    }
    if (!starts) {
        if (unit) {
            giveBack.push_back(*unit);
        }
        if (ahead) {
            giveBack.push_back(ahead->unit);
            ahead.reset();
        }
    }
    if (hold == JobHold::Retired || hold == JobHold::AllClaimed) {
        // Retired: nothing more is started, every unit held ahead goes back. Every unit
        // claimed: those held ahead by slots where no board waits go back, so that a board
        // that waits (here or on another station) may have one when it asks again.
        std::lock_guard lock(m_mutex);
        for (SlotEntry& entry : m_slots) {
            const bool boardWaits = entry.pending && entry.slot.present && !entry.slot.busy;
            if (entry.ahead && (hold == JobHold::Retired || !boardWaits)) {
                giveBack.push_back(entry.ahead->unit);
                entry.ahead.reset();
                entry.slot.holdsUnit = false;
            }
        }
    }
    const bool stopping = m_cancel.load();
    if (starts && stopping) {
        // Stopped while it claimed: the board is not touched.
        giveBack.push_back(*unit);
        if (ahead) {
            giveBack.push_back(ahead->unit);
            ahead.reset();
        }
        starts = false;
    }
    GiveBack(giveBack);

    std::lock_guard observerLock(m_observerMutex);
    Slot slot;
    JobState job;
    {
        std::lock_guard lock(m_mutex);
        SlotEntry& entry = m_slots[running.slot];
        if (answer.status != ClaimStatus::Away) {
            m_job.count = answer.count;
        }
        // A refused settle stops the counting for good; anything else, the last answer says.
        const bool settleRefused = m_job.hold == JobHold::SettleRefused;
        if (!settleRefused && (starts || !stopping)) {
            m_job.hold = hold;
            m_job.holdSlot = hold == JobHold::None ? "" : location;
            // Away with a unit in hand: this board goes on, the next one will wait.
            m_job.holdSlotGoesOn = starts && hold == JobHold::Away;
            if (hold == JobHold::Retired) {
                m_job.when = answer.when;
                m_job.who = answer.who;
            } else if (hold == JobHold::Away) {
                m_job.error = answer.error;
            }
        }
        if (starts) {
            entry.ahead = ahead;
            entry.slot.holdsUnit = ahead.has_value();
            entry.slot.held = JobHold::None;
            entry.slot.state = SlotState::Writing;
            entry.slot.percent = 0;
            entry.slot.sinceMs = m_clock.NowMs();
            if (m_totals.firstStartMs < 0) {
                m_totals.firstStartMs = entry.slot.sinceMs;
            }
            running.unit = unit;
            running.job = image;
            running.attempt.revision = revision;
        } else if (!stopping) {
            // It waits, in its place in line, and says why; the station asks again later.
            m_retryAtMs = m_clock.NowMs() + m_options.claimRetryMs;
            entry.slot.held = settleRefused ? JobHold::SettleRefused : hold;
        }
        if (!starts) {
            entry.slot.busy = false;
            --m_totals.running;
            if (!running.attempt.label.empty()) {
                m_labels.push_front(running.attempt.label);  // the next board to start takes it
                entry.slot.label.clear();
            }
            if (entry.slot.present && !stopping) {
                entry.pending = true;  // still waits, in the place it had
            } else if (!entry.slot.present) {
                entry.pending = false;
                entry.slot.state = SlotState::Gone;
                entry.slot.held = JobHold::None;
                entry.slot.sinceMs = m_clock.NowMs();
            }
        }
        slot = entry.slot;
        job = JobNow();
    }
    m_observer.SlotChanged(slot);
    m_observer.JobChanged(job);
    if (starts) {
        running.front = m_observer.AttemptStarting(slot);
        return true;
    }
    std::lock_guard lock(m_mutex);
    running.done = true;
    m_attemptEnded = true;
    m_wake.notify_all();
    return false;
}

bool Station::TakeRevision(int revision, std::shared_ptr<const JobImage>& image) {
    std::lock_guard loading(m_loadMutex);
    {
        std::lock_guard lock(m_mutex);
        if (revision <= m_job.revision) {
            image = m_jobImage;
            return true;
        }
        if (revision == m_refusedRevision) {
            return false;  // its image was refused once: it is not loaded again
        }
    }
    JobRevision job;
    std::string error;
    const bool loaded = m_options.ledger->LoadRevision(revision, job, error);
    const std::string hash = loaded && m_options.hashImage ? m_options.hashImage(job.image) : "";
    const bool matches =
        !hash.empty() && hash.size() == job.sha256.size() &&
        std::equal(hash.begin(), hash.end(), job.sha256.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
    auto taken = std::make_shared<JobImage>();
    taken->revision = revision;
    if (matches) {
        taken->load = taken->image.LoadFromText(job.image);
    }
    const bool hasData = matches && taken->load.size > 0 && !taken->load.tooLarge;

    std::lock_guard lock(m_mutex);
    if (!hasData) {
        m_job.refusedRevision = revision;
        m_job.error = loaded ? "" : error;
        m_job.imageSha256 = loaded ? hash : "";
        m_job.storedSha256 = loaded ? job.sha256 : "";
        m_job.imageHasNoData = matches;
        if (loaded) {
            m_refusedRevision = revision;  // what it holds will not change: never again
        }
        return false;
    }
    m_jobImage = taken;
    m_job.revision = revision;
    m_job.takenRevision = revision;
    m_job.takenAt = job.publishedAt;
    m_job.takenBy = job.publishedBy;
    image = std::move(taken);
    return true;
}

void Station::GiveBack(const std::vector<ClaimedUnit>& units) {
    for (const ClaimedUnit& unit : units) {
        const SettleAnswer answer =
            m_options.ledger->Settle(unit, UnitOutcome::Unused, unit.revision);
        std::lock_guard lock(m_mutex);
        if (answer.status == SettleStatus::Settled) {
            m_job.count = answer.count;
        } else if (answer.status == SettleStatus::Refused) {
            m_job.hold = JobHold::SettleRefused;
            m_job.error = answer.error;
        }
    }
}

}  // namespace tamberlow::station
