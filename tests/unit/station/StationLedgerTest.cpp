// The station core with a line's counted job: a fake ledger that counts as the line's
// database does, a scripted watcher, fake boards, and a clock whose time the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedBoardPort.h"
#include "station/Station.h"
#include "station/UnitLedger.h"

namespace tamberlow::station {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using fakes::Answer;
using fakes::FakePort;

// The station's time: one base the test moves on (so a refused claim is asked again only
// when the test says so), and on top of it each board's own timeline, which its sleeps move
// on (so a reset costs nothing).
class LineClock final : public Clock {
public:
    std::int64_t NowMs() override { return m_base.load() + s_ahead; }
    void SleepUntilMs(std::int64_t mark) override {
        s_ahead = std::max(s_ahead, mark - m_base.load());
    }
    void Advance(std::int64_t ms) { m_base += ms; }

private:
    std::atomic<std::int64_t> m_base{1'000'000};
    static inline thread_local std::int64_t s_ahead = 0;
};

// The fake hash of a revision's image: the SHA-256 is not what is tested here.
std::string FakeHash(std::string_view bytes) {
    return "hash:" + std::string(bytes);
}

// A line's units as the database keeps them: a claim is refused once written + open reach
// the limit; a failed, interrupted or unused unit is free again. It notes every call, and
// how many units each slot holds, for the test to look at.
class FakeLedger final : public UnitLedger {
public:
    std::string Line() const override { return "L3"; }

    ClaimAnswer Claim(const std::string& slot) override {
        std::lock_guard lock(m_mutex);
        ClaimAnswer answer;
        if (m_away) {
            answer.status = ClaimStatus::Away;
            answer.error = "could not connect to server";
            m_calls.push_back("claim " + slot + " away");
            return answer;
        }
        answer.count = CountNow();
        if (m_retired) {
            answer.status = ClaimStatus::Retired;
            answer.when = "2026-12-18 13:00";
            answer.who = "owner";
        } else if (m_limit && m_written + static_cast<int>(m_open.size()) >= *m_limit) {
            answer.status = ClaimStatus::Full;
        } else {
            answer.status = ClaimStatus::Claimed;
            const std::int64_t id = ++m_lastId;
            answer.unit = {id, "token-" + std::to_string(id), m_revision, m_leaseMs};
            m_open[id] = slot;
            answer.count = CountNow();
        }
        m_calls.push_back("claim " + slot + " " + Status(answer.status));
        return answer;
    }

    SettleAnswer Settle(const ClaimedUnit& unit, UnitOutcome outcome, int revision) override {
        std::lock_guard lock(m_mutex);
        if (m_refuseSettles) {
            return {SettleStatus::Refused,
                    {},
                    "unit " + std::to_string(unit.id) + " was claimed by another station"};
        }
        if (m_away) {
            m_unsent.push_back({unit, outcome, revision});
            return {SettleStatus::Away, {}, "could not connect to server"};
        }
        return SettleNow(unit, outcome, revision);
    }

    bool LoadRevision(int revision, JobRevision& job, std::string& error) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("load " + std::to_string(revision));
        const auto found = m_revisions.find(revision);
        if (m_away || found == m_revisions.end()) {
            error = "could not connect to server";
            return false;
        }
        job = found->second;
        return true;
    }

    // A new revision of the job, its hash as given (the image's own, or a wrong one).
    void Publish(int revision, const std::string& image, std::optional<std::string> sha = {}) {
        std::lock_guard lock(m_mutex);
        m_revision = revision;
        m_revisions[revision] = {revision,
                                 "r.hex",
                                 image,
                                 sha ? *sha : FakeHash(image),
                                 "2026-12-18 13:" + std::to_string(10 + revision),
                                 "owner"};
    }
    void SetAway(bool away) {
        std::lock_guard lock(m_mutex);
        m_away = away;
        if (!away) {
            for (const auto& [unit, outcome, revision] : m_unsent) {
                SettleNow(unit, outcome, revision);
            }
            m_unsent.clear();
        }
    }
    void Retire() {
        std::lock_guard lock(m_mutex);
        m_retired = true;
    }
    int Written() {
        std::lock_guard lock(m_mutex);
        return m_written;
    }
    int UnitsOf(const std::string& slot) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count_if(
            m_open.begin(), m_open.end(), [&](const auto& unit) { return unit.second == slot; }));
    }
    int Open() {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_open.size());
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // "slot outcome rN" of every settle, in order.
    std::vector<std::string> Settles() {
        std::lock_guard lock(m_mutex);
        return m_settles;
    }
    int Claims() {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [](const auto& call) {
            return call.starts_with("claim");
        }));
    }

    std::optional<int> m_limit;
    std::int64_t m_leaseMs = 15 * 60'000;
    std::atomic<bool> m_refuseSettles{false};

private:
    struct Unsent {
        ClaimedUnit unit;
        UnitOutcome outcome;
        int revision;
    };
    static std::string Status(ClaimStatus status) {
        switch (status) {
            case ClaimStatus::Claimed:
                return "claimed";
            case ClaimStatus::Full:
                return "full";
            case ClaimStatus::Retired:
                return "retired";
            case ClaimStatus::NoJob:
                return "no_job";
            case ClaimStatus::Away:
                return "away";
        }
        return "?";
    }
    LineCount CountNow() const {
        return {m_revision, m_limit, m_written, static_cast<int>(m_open.size())};
    }
    SettleAnswer SettleNow(const ClaimedUnit& unit, UnitOutcome outcome, int revision) {
        const auto found = m_open.find(unit.id);
        if (found == m_open.end() || unit.token != "token-" + std::to_string(unit.id)) {
            ADD_FAILURE() << "unit " << unit.id << " settled but not open";
            return {SettleStatus::Refused, CountNow(), "unit not open"};
        }
        m_settles.push_back(found->second + " " + std::string(UnitOutcomeName(outcome)) + " r" +
                            std::to_string(revision));
        m_open.erase(found);
        m_written += outcome == UnitOutcome::Written ? 1 : 0;
        return {SettleStatus::Settled, CountNow(), ""};
    }

    std::mutex m_mutex;
    int m_revision = 1;
    bool m_away = false;
    bool m_retired = false;
    int m_written = 0;
    std::int64_t m_lastId = 0;
    std::map<std::int64_t, std::string> m_open;  // unit -> slot
    std::map<int, JobRevision> m_revisions;
    std::vector<Unsent> m_unsent;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_settles;
};

class PortView final : public SerialPort {
public:
    explicit PortView(FakePort& port) : m_port(port) {}
    const std::string& Device() const override { return m_port.Device(); }
    bool IsOpen() const override { return m_port.IsOpen(); }
    bool SetReadTimeouts(std::uint32_t ms) override { return m_port.SetReadTimeouts(ms); }
    bool SetControlLine(ModemLine line, bool on) override {
        return m_port.SetControlLine(line, on);
    }
    PortTransfer Read(std::span<std::uint8_t> buffer) override { return m_port.Read(buffer); }
    PortTransfer Write(std::span<const std::uint8_t> data) override { return m_port.Write(data); }
    void Interrupt() override { m_port.Interrupt(); }
    void Close() override { m_port.Close(); }

private:
    FakePort& m_port;
};

class Watcher final : public AdapterWatcher {
public:
    explicit Watcher(std::vector<AdapterIdentity> atStart) : m_atStart(std::move(atStart)) {}
    bool Start(Callback onEvent, std::string&) override {
        std::lock_guard lock(m_mutex);
        m_onEvent = std::move(onEvent);
        for (const AdapterIdentity& adapter : m_atStart) {
            m_onEvent({AdapterChange::Appeared, adapter, true});
        }
        return true;
    }
    void Stop() override {
        std::lock_guard lock(m_mutex);
        m_onEvent = nullptr;
    }
    void Send(AdapterChange change, const AdapterIdentity& adapter) {
        std::lock_guard lock(m_mutex);
        ASSERT_TRUE(m_onEvent) << "the station is not watching";
        m_onEvent({change, adapter, false});
    }
    bool Started() {
        std::lock_guard lock(m_mutex);
        return static_cast<bool>(m_onEvent);
    }

private:
    std::mutex m_mutex;
    Callback m_onEvent;
    std::vector<AdapterIdentity> m_atStart;
};

const AdapterIdentity kA{"1-1.1", "FTAAAA", "/dev/ttyUSB0"};
const AdapterIdentity kB{"1-1.2", "FTBBBB", "/dev/ttyUSB1"};
const AdapterIdentity kC{"1-1.3", "FTCCCC", "/dev/ttyUSB2"};
const AdapterIdentity kD{"1-1.4", "FTDDDD", "/dev/ttyUSB3"};

const std::string kImage1 = "00 03 0A 0B 0C 00 01 FF 00 02 AA BB";

class Observer final : public StationObserver {
public:
    void AttemptEnded(const Slot&, const Attempt& attempt, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_ended.push_back(attempt);
    }
    void JobChanged(const JobState& job) override {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(job);
    }
    std::vector<Attempt> Ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }
    // "slot outcome rN" of every attempt ended, in order.
    std::vector<std::string> Outcomes() {
        std::vector<std::string> outcomes;
        for (const Attempt& attempt : Ended()) {
            outcomes.push_back(attempt.location + " " +
                               std::string(SlotStateName(StateAfter(attempt.result))) + " r" +
                               std::to_string(attempt.revision));
        }
        return outcomes;
    }

private:
    std::mutex m_mutex;
    std::vector<Attempt> m_ended;
    std::vector<JobState> m_jobs;
};

// A station on line L3 at revision 1 (kImage1), its ledger, watcher and boards.
class LineRig {
public:
    explicit LineRig(std::vector<AdapterIdentity> atStart = {}, std::optional<int> limit = {})
        : watcher(std::move(atStart)) {
        ledger.m_limit = limit;
        ledger.Publish(1, kImage1);
        load = image.LoadFromText(kImage1);
        StationOptions options;
        options.ledger = &ledger;
        options.revision = 1;
        options.hashImage = FakeHash;
        m_station = std::make_unique<Station>(
            image, load, clock, watcher,
            [this](const AdapterIdentity& adapter, PortInterrupter&) { return Open(adapter); },
            options, observer);
    }
    ~LineRig() {
        stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void Boards(const std::string& device, std::vector<std::deque<Answer>> scripts) {
        std::lock_guard lock(m_mutex);
        for (auto& script : scripts) {
            m_scripts[device].push_back(std::move(script));
        }
    }
    void Start() {
        m_thread = std::thread(
            [this] { m_result = m_station->Run(stop, {}, std::chrono::milliseconds(2)); });
        ASSERT_TRUE(Until([&] { return watcher.Started(); }, "the watcher to start"));
    }
    StationResult Finish() {
        stop = true;
        m_thread.join();
        return m_result;
    }
    Station& station() { return *m_station; }

    // Waits up to 10 s of real time until `done` holds; says what it waited for if not.
    template <typename Condition>
    bool Until(Condition done, const char* what) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "waited 10 s in vain for " << what;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool Ended(int attempts) {
        return Until(
            [&] {
                const Totals totals = m_station->GetTotals();
                return totals.written + totals.failed + totals.interrupted >= attempts &&
                       totals.running == 0;
            },
            "the attempts to end");
    }
    Slot SlotAt(const std::string& location) {
        for (const Slot& slot : m_station->Slots()) {
            if (slot.location == location) {
                return slot;
            }
        }
        return {};
    }
    // Until the slot's board waits for the job for `hold` (its claim was refused).
    bool HeldFor(const AdapterIdentity& adapter, JobHold hold) {
        return Until(
            [&] {
                const Slot slot = SlotAt(adapter.location);
                return slot.held == hold && !slot.busy;
            },
            "a slot held back by the job");
    }
    // Pulls a board out and plugs the next one in.
    void Replug(const AdapterIdentity& adapter) {
        watcher.Send(AdapterChange::Gone, adapter);
        watcher.Send(AdapterChange::Appeared, adapter);
    }
    // Pulls out a board while it is written: its adapter goes, then its port fails.
    void PullOut(const AdapterIdentity& adapter) {
        watcher.Send(AdapterChange::Gone, adapter);
        ASSERT_TRUE(
            Until([&] { return !SlotAt(adapter.location).present; }, "the slot to see it go"));
        LastPort(adapter.device).Interrupt();
    }
    int Opens(const std::string& device) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_ports[device].size());
    }
    FakePort& LastPort(const std::string& device) {
        std::lock_guard lock(m_mutex);
        return *m_ports[device].back();
    }
    int OpenedWithoutUnit() {
        std::lock_guard lock(m_mutex);
        return m_withoutUnit;
    }

    LineClock clock;
    FlashImage image;
    LoadResult load;
    FakeLedger ledger;
    Watcher watcher;
    Observer observer;
    std::atomic<bool> stop{false};

private:
    OpenedPort Open(const AdapterIdentity& adapter) {
        // No board's control line moves without a unit claimed for its slot.
        const bool held = ledger.UnitsOf(adapter.location) > 0;
        std::lock_guard lock(m_mutex);
        m_withoutUnit += held ? 0 : 1;
        std::deque<Answer> script;
        if (auto& scripts = m_scripts[adapter.device]; !scripts.empty()) {
            script = std::move(scripts.front());
            scripts.pop_front();
        }
        m_ports[adapter.device].push_back(std::make_unique<FakePort>(std::move(script)));
        m_ports[adapter.device].back()->m_device = adapter.device;
        return {std::make_unique<PortView>(*m_ports[adapter.device].back()), {}};
    }

    std::unique_ptr<Station> m_station;
    std::thread m_thread;
    StationResult m_result;
    std::mutex m_mutex;
    std::map<std::string, std::deque<std::deque<Answer>>> m_scripts;
    std::map<std::string, std::vector<std::unique_ptr<FakePort>>> m_ports;
    int m_withoutUnit = 0;
};

const std::deque<Answer> kGood{};
const std::deque<Answer> kHangsUp{Answer::Accept, Answer::HangUp};
const std::deque<Answer> kRejected{Answer::Reject, Answer::Reject, Answer::Reject, Answer::Reject};
// Silent until the test pulls it out (its adapter goes, its port fails).
const std::deque<Answer> kPulledOut{Answer::Accept, Answer::Silent};

struct CountCase {
    const char* name;
    std::optional<int> limit;
    // The boards plugged in turn into slots A, B, C, D (all present at the start: the
    // first board of each is written in parallel with the others).
    std::vector<std::vector<std::deque<Answer>>> boards;
    int written;  // boards written in the end
};

void PrintTo(const CountCase& c, std::ostream* out) {
    *out << c.name;
}

class LineCountTest : public ::testing::TestWithParam<CountCase> {};

// Whatever order the slots' boards end in, failing, pulled out or written, never more boards
// are written than the limit, each written board consumes one unit, and every other one
// gives its unit back.
TEST_P(LineCountTest, NeverMoreBoardsWrittenThanTheLimit) {
    const CountCase& c = GetParam();
    const std::vector<AdapterIdentity> adapters{kA, kB, kC, kD};
    std::vector<AdapterIdentity> present(adapters.begin(),
                                         adapters.begin() + static_cast<long>(c.boards.size()));
    LineRig rig(present, c.limit);
    int offered = 0;
    for (std::size_t k = 0; k < c.boards.size(); ++k) {
        rig.Boards(adapters[k].device, c.boards[k]);
        offered += static_cast<int>(c.boards[k].size());
    }
    rig.Start();
    // Plays the line: a board that hangs silent is pulled out; a slot whose board has ended
    // gets its next one; refused claims are asked again as time goes on.
    std::vector<int> plugged(c.boards.size(), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const Totals totals = rig.station().GetTotals();
        const JobState job = rig.station().GetJobState();
        const int ended = totals.written + totals.failed + totals.interrupted;
        bool idle = totals.running == 0;
        for (std::size_t k = 0; k < c.boards.size(); ++k) {
            const AdapterIdentity& adapter = adapters[k];
            const Slot slot = rig.SlotAt(adapter.location);
            if (slot.busy && rig.Opens(adapter.device) == slot.attempts + 1 &&
                rig.LastPort(adapter.device).Waiting()) {
                rig.PullOut(adapter);
                idle = false;
            } else if (!slot.busy && slot.attempts == plugged[k] &&
                       plugged[k] < static_cast<int>(c.boards[k].size())) {
                ++plugged[k];
                rig.Replug(adapter);
                idle = false;
            }
        }
        if (idle &&
            (ended == offered || (job.hold == JobHold::Complete && totals.written == c.written))) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end)
            << "the line did not settle: " << totals.written << " written, " << ended << " ended, "
            << JobHoldName(job.hold) << " " <<
            [&] {
                std::string slots;
                for (const Slot& slot : rig.station().Slots()) {
                    slots += slot.location + ":" + std::string(SlotStateName(slot.state)) +
                             (slot.busy ? "/busy " : " ");
                }
                return slots;
            }()
            << ::testing::PrintToString(rig.ledger.Calls());
        rig.clock.Advance(kClaimRetryMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.totals.written, c.written);
    EXPECT_EQ(rig.ledger.Written(), c.written);
    EXPECT_EQ(rig.OpenedWithoutUnit(), 0);
    EXPECT_EQ(rig.ledger.Open(), 0) << "every unit settled or given back at the close";
    // Every attempt's unit was settled by its outcome: none written that the ledger did not
    // count, none counted that was not written.
    int settledWritten = 0;
    int settledFree = 0;
    for (const std::string& settle : rig.ledger.Settles()) {
        settledWritten += settle.find(" written ") != std::string::npos ? 1 : 0;
        settledFree += settle.find(" failed ") != std::string::npos ||
                               settle.find(" interrupted ") != std::string::npos
                           ? 1
                           : 0;
    }
    EXPECT_EQ(settledWritten, c.written);
    EXPECT_EQ(settledFree, result.totals.failed + result.totals.interrupted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineCountTest,
    ::testing::Values(
        CountCase{"GoodBoardsInParallelPastTheLimit", 2, {{kGood}, {kGood}, {kGood}, {kGood}}, 2},
        CountCase{"FailedBoardsFreeTheirUnits",
                  2,
                  {{kHangsUp, kGood}, {kRejected, kGood}, {kHangsUp, kGood}},
                  2},
        CountCase{"PulledOutBoardsFreeTheirUnits",
                  1,
                  {{kPulledOut, kGood, kGood}, {kPulledOut, kGood}},
                  1},
        CountCase{
            "ALimitOfOneAmongManySlots", 1, {{kGood, kGood}, {kGood, kGood}, {kGood}, {kGood}}, 1},
        CountCase{"MoreBoardsOneAfterAnotherThanTheLimit",
                  5,
                  {{kGood, kHangsUp, kGood, kGood, kGood}, {kGood, kGood, kPulledOut, kGood}},
                  5},
        CountCase{"AnUncountedJobWritesEveryBoard",
                  std::nullopt,
                  {{kGood, kGood}, {kHangsUp, kGood}},
                  3}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// A board claims its unit, then one ahead for its slot's next board; the next board starts
// on the unit ahead; a failed board frees its unit, and so do a board pulled out and one
// stopped (interrupted); at the close the units ahead go back unused.
TEST(StationLedgerTest, UnitsAreClaimedAheadSettledByOutcomeAndGivenBackAtClose) {
    LineRig rig({kA}, 10);
    rig.Boards(kA.device, {kGood, kHangsUp});
    rig.Boards(kB.device, {kPulledOut});
    rig.Boards(kC.device, {{Answer::Accept, Answer::Silent}});
    rig.Start();
    ASSERT_TRUE(rig.Ended(1));
    EXPECT_EQ(rig.ledger.UnitsOf(kA.location), 1) << "the unit ahead for A's next board";
    EXPECT_TRUE(rig.SlotAt(kA.location).holdsUnit);
    rig.Replug(kA);
    ASSERT_TRUE(rig.Ended(2));
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kB.device) == 1 && rig.LastPort(kB.device).Waiting(); },
                  "B's board to wait for a reply"));
    rig.PullOut(kB);
    ASSERT_TRUE(rig.Ended(3));
    rig.watcher.Send(AdapterChange::Appeared, kC);
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kC.device) == 1 && rig.LastPort(kC.device).Waiting(); },
                  "C's board to wait for a reply"));
    EXPECT_EQ(rig.station().GetJobState().unitsAhead, 3);
    rig.stop = true;  // C's board is interrupted
    rig.Finish();
    const std::vector<std::string> settles = rig.ledger.Settles();
    ASSERT_EQ(settles.size(), 7u);
    EXPECT_THAT(std::vector<std::string>(settles.begin(), settles.begin() + 4),
                ElementsAre("1-1.1 written r1", "1-1.1 failed r1", "1-1.2 interrupted r1",
                            "1-1.3 interrupted r1"));
    EXPECT_THAT(std::vector<std::string>(settles.begin() + 4, settles.end()),
                UnorderedElementsAre("1-1.1 unused r1", "1-1.2 unused r1", "1-1.3 unused r1"));
    // A's second board took the unit claimed ahead: three claims for A, not four.
    const std::vector<std::string> calls = rig.ledger.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "claim 1-1.1 claimed"), 3);
    EXPECT_EQ(rig.ledger.Open(), 0);
    EXPECT_EQ(rig.ledger.Written(), 1);
    EXPECT_EQ(rig.OpenedWithoutUnit(), 0);
}

// A revision published while a board is written: that board ends with the revision it
// began with; the next board takes the new one, once its hash is checked. A revision whose
// image does not match its hash is refused and starts no board, until a good one comes.
TEST(StationLedgerTest, ANewRevisionIsTakenBetweenBoardsAndABadOneStartsNone) {
    LineRig rig({kA});
    rig.Boards(kA.device, {{Answer::Accept, Answer::Hold}});
    rig.Start();
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kA.device) == 1 && rig.LastPort(kA.device).Waiting(); },
                  "A's board to wait for a reply"));

    const std::string image2 = "00 03 01 02 03";
    rig.ledger.Publish(2, image2);
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().written == 1; },
                          "B's board to be written"));
    EXPECT_EQ(rig.LastPort(kB.device).m_written, (std::vector<std::uint8_t>{0, 3, 1, 2, 3}));
    JobState job = rig.station().GetJobState();
    EXPECT_EQ(job.revision, 2);
    EXPECT_EQ(job.takenRevision, 2);
    EXPECT_EQ(job.takenAt, "2026-12-18 13:12");
    EXPECT_EQ(job.takenBy, "owner");
    rig.LastPort(kA.device).Release();
    ASSERT_TRUE(rig.Ended(2));
    EXPECT_THAT(rig.observer.Outcomes(), ElementsAre("1-1.2 written r2", "1-1.1 written r1"));
    EXPECT_THAT(rig.ledger.Settles(), ElementsAre("1-1.2 written r2", "1-1.1 written r1"));

    // Revision 3's stored image does not match its hash: C's board is not touched.
    rig.ledger.Publish(3, "00 01 EE", std::string("hash:something else"));
    rig.watcher.Send(AdapterChange::Appeared, kC);
    ASSERT_TRUE(rig.HeldFor(kC, JobHold::RevisionRefused));
    job = rig.station().GetJobState();
    EXPECT_EQ(job.hold, JobHold::RevisionRefused);
    EXPECT_EQ(job.refusedRevision, 3);
    EXPECT_EQ(job.imageSha256, "hash:00 01 EE");
    EXPECT_EQ(job.storedSha256, "hash:something else");
    EXPECT_EQ(job.revision, 2);
    // Neither a board replugged nor time passing starts a board on it.
    rig.Replug(kA);
    rig.clock.Advance(10 * kClaimRetryMs);
    ASSERT_TRUE(rig.HeldFor(kA, JobHold::RevisionRefused));
    EXPECT_EQ(rig.Opens(kC.device), 0);
    EXPECT_EQ(rig.Opens(kA.device), 1);
    EXPECT_EQ(rig.OpenedWithoutUnit(), 0);
    EXPECT_EQ(rig.ledger.UnitsOf(kC.location), 0) << "the units of a refused revision go back";
    const std::vector<std::string> calls = rig.ledger.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "load 3"), 1) << "refused once, not again";

    // Revision 4 is good: the waiting boards are written with it.
    rig.ledger.Publish(4, "00 01 44");
    rig.clock.Advance(kClaimRetryMs);
    ASSERT_TRUE(rig.Ended(4));
    EXPECT_EQ(rig.LastPort(kC.device).m_written, (std::vector<std::uint8_t>{0, 1, 0x44}));
    EXPECT_EQ(rig.station().GetJobState().hold, JobHold::None);
    EXPECT_EQ(rig.SlotAt(kC.location).held, JobHold::None);
    rig.Finish();
    const std::vector<std::string> outcomes = rig.observer.Outcomes();
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(outcomes.begin() + 2, outcomes.end()),
                UnorderedElementsAre("1-1.3 written r4", "1-1.1 written r4"));
}

// A retired job starts no more boards: the slot says why, and the units ahead go back.
TEST(StationLedgerTest, ARetiredJobStartsNoBoard) {
    LineRig rig({kA}, 100);
    rig.Start();
    ASSERT_TRUE(rig.Ended(1));
    rig.ledger.Retire();
    rig.Replug(kA);
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(rig.HeldFor(kA, JobHold::Retired));
    ASSERT_TRUE(rig.HeldFor(kB, JobHold::Retired));
    const JobState job = rig.station().GetJobState();
    EXPECT_EQ(job.hold, JobHold::Retired);
    EXPECT_EQ(job.when, "2026-12-18 13:00");
    EXPECT_EQ(job.who, "owner");
    rig.clock.Advance(kClaimRetryMs);
    rig.Finish();
    EXPECT_EQ(rig.Opens(kA.device), 1);
    EXPECT_EQ(rig.Opens(kB.device), 0);
    EXPECT_EQ(rig.ledger.Open(), 0);
    EXPECT_THAT(rig.ledger.Settles(), ElementsAre("1-1.1 written r1", "1-1.1 unused r1"));
}

// A full job: the slots without a unit wait and say so, with the line's figures; a unit
// freed elsewhere is taken when the station asks again.
TEST(StationLedgerTest, AFullJobHoldsTheSlotsUntilAUnitIsFree) {
    LineRig rig({kA, kB}, 1);
    rig.Boards(kA.device, {{Answer::Accept, Answer::Hold}});
    rig.Boards(kB.device, {{Answer::Accept, Answer::Hold}});
    rig.Start();
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetJobState().hold == JobHold::AllClaimed; },
                          "one slot to find every unit claimed"));
    const AdapterIdentity& writing = rig.SlotAt(kA.location).busy ? kA : kB;
    const AdapterIdentity& waiting = rig.SlotAt(kA.location).busy ? kB : kA;
    ASSERT_TRUE(rig.HeldFor(waiting, JobHold::AllClaimed));
    const int claims = rig.ledger.Claims();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.ledger.Claims(), claims) << "no claim is asked again before its time";
    // The board under way is pulled out: its unit is free, and the waiting board takes it.
    rig.PullOut(writing);
    rig.clock.Advance(kClaimRetryMs);
    ASSERT_TRUE(rig.Until(
        [&] { return rig.Opens(waiting.device) == 1 && rig.LastPort(waiting.device).Waiting(); },
        "the waiting board to start"));
    rig.LastPort(waiting.device).Release();
    ASSERT_TRUE(rig.Ended(2));
    rig.clock.Advance(kClaimRetryMs);
    rig.Replug(waiting);
    ASSERT_TRUE(rig.HeldFor(waiting, JobHold::Complete));
    const JobState job = rig.station().GetJobState();
    EXPECT_EQ(job.hold, JobHold::Complete);
    ASSERT_TRUE(job.count.has_value());
    EXPECT_EQ(job.count->written, 1);
    EXPECT_EQ(job.count->limit, 1);
    rig.Finish();
    EXPECT_EQ(rig.ledger.Written(), 1);
    EXPECT_EQ(rig.OpenedWithoutUnit(), 0);
}

// A unit the database refuses to settle: the count can no longer be trusted, so the station
// starts no more boards, whatever time passes, and says why.
TEST(StationLedgerTest, AUnitThatCannotBeSettledStopsTheCounting) {
    LineRig rig({kA}, 100);
    rig.ledger.m_refuseSettles = true;
    rig.Start();
    ASSERT_TRUE(rig.Ended(1));
    JobState job = rig.station().GetJobState();
    EXPECT_EQ(job.hold, JobHold::SettleRefused);
    EXPECT_EQ(job.error, "unit 1 was claimed by another station");
    rig.Replug(kA);
    rig.watcher.Send(AdapterChange::Appeared, kB);
    for (int k = 0; k < 5; ++k) {
        rig.clock.Advance(kClaimRetryMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kB.location).present; }, "B to be seen"));
    rig.Finish();
    EXPECT_EQ(rig.Opens(kA.device), 1);
    EXPECT_EQ(rig.Opens(kB.device), 0);
    EXPECT_EQ(rig.station().GetJobState().hold, JobHold::SettleRefused);
}

struct AwayCase {
    const char* name;
    std::int64_t leaseMs;  // the units' lease
    std::int64_t ageMs;    // how old the unit ahead is when the database goes away
    bool goesOn;           // the slot writes one more board on its unit ahead
};

void PrintTo(const AwayCase& c, std::ostream* out) {
    *out << c.name;
}

class DatabaseAwayTest : public ::testing::TestWithParam<AwayCase> {};

// The database goes away: a slot goes on with the unit it claimed ahead (while enough of its
// lease is left), then waits and says why; once the database is back, boards go on, and the
// settles kept meanwhile reach it.
TEST_P(DatabaseAwayTest, GoesOnOnlyWithUnitsItHolds) {
    const AwayCase& c = GetParam();
    LineRig rig({kA}, 10);
    rig.ledger.m_leaseMs = c.leaseMs;
    rig.Start();
    ASSERT_TRUE(rig.Ended(1));
    ASSERT_EQ(rig.ledger.UnitsOf(kA.location), 1);
    rig.clock.Advance(c.ageMs);
    rig.ledger.SetAway(true);
    rig.Replug(kA);
    if (c.goesOn) {
        ASSERT_TRUE(rig.Ended(2));
        const JobState job = rig.station().GetJobState();
        EXPECT_EQ(job.hold, JobHold::Away);
        EXPECT_EQ(job.holdSlot, kA.location);
        EXPECT_TRUE(job.holdSlotGoesOn);
        rig.Replug(kA);
    }
    ASSERT_TRUE(rig.HeldFor(kA, JobHold::Away));
    EXPECT_FALSE(rig.station().GetJobState().holdSlotGoesOn);
    EXPECT_EQ(rig.Opens(kA.device), c.goesOn ? 2 : 1);
    EXPECT_EQ(rig.OpenedWithoutUnit(), 0);

    rig.ledger.SetAway(false);
    rig.clock.Advance(kClaimRetryMs);
    ASSERT_TRUE(rig.Ended(c.goesOn ? 3 : 2));
    rig.Finish();
    EXPECT_EQ(rig.ledger.Written(), c.goesOn ? 3 : 2);
    EXPECT_EQ(rig.ledger.Open(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseAwayTest,
                         ::testing::Values(AwayCase{"WithAUnitAhead", 15 * 60'000, 60'000, true},
                                           // A unit ahead with less of its lease left than a board
                                           // may take is never used: the database may give it to
                                           // another station before the board ends.
                                           AwayCase{"WithAUnitAheadTooOldForABoard",
                                                    kUnitMarginMs + 1'000, 2'000, false}),
                         [](const ::testing::TestParamInfo<AwayCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace tamberlow::station
