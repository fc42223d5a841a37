// The station core against a scripted adapter watcher and fake ports.
#include "station/Station.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedBoardPort.h"
#include "messages/Messages.h"

namespace tamberlow::station {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using fakes::Answer;
using fakes::FakePort;
using fakes::ThreadClock;

// The port object the station owns; the test keeps the FakePort behind it.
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

// A watcher whose events the test sends.
class ScriptedWatcher final : public AdapterWatcher {
public:
    explicit ScriptedWatcher(std::vector<AdapterIdentity> atStart = {})
        : m_atStart(std::move(atStart)) {}
    bool Start(Callback onEvent, std::string& error) override {
        if (m_fail) {
            error = "cannot watch";
            return false;
        }
        std::lock_guard lock(m_mutex);
        m_started = true;
        m_onEvent = std::move(onEvent);
        for (const AdapterIdentity& adapter : m_atStart) {
            m_onEvent({AdapterChange::Appeared, adapter, true});
        }
        return true;
    }
    void Stop() override {
        std::lock_guard lock(m_mutex);
        m_onEvent = nullptr;
        m_stopped = true;
    }
    void Send(AdapterChange change, const AdapterIdentity& adapter) {
        std::lock_guard lock(m_mutex);
        ASSERT_TRUE(m_onEvent) << "the station is not watching";
        m_onEvent({change, adapter, false});
    }
    bool Started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    bool m_fail = false;
    bool m_stopped = false;

private:
    std::mutex m_mutex;
    Callback m_onEvent;
    bool m_started = false;
    std::vector<AdapterIdentity> m_atStart;
};

const AdapterIdentity kA{"1-1.1", "FTAAAA", "/dev/ttyUSB0"};
const AdapterIdentity kB{"1-1.2", "FTBBBB", "/dev/ttyUSB1"};
const AdapterIdentity kC{"1-1.3", "FTCCCC", "/dev/ttyUSB2"};
const AdapterIdentity kD{"1-1.4", "", "/dev/ttyUSB3"};

// Collects what the station reports, checking on the way that each attempt's record was
// kept before its slot showed the outcome.
class Observer final : public StationObserver, public records::RecordSink {
public:
    explicit Observer(Station*& station) : m_station(station) {}
    void SlotChanged(const Slot& slot) override {
        std::lock_guard lock(m_mutex);
        m_changes.push_back(slot.location + " " + std::string(SlotStateName(slot.state)));
    }
    void AttemptEnded(const Slot& slot, const Attempt& attempt,
                      const std::string& recordError) override {
        std::lock_guard lock(m_mutex);
        m_ended.push_back(attempt);
        m_recordErrors.push_back(recordError);
        EXPECT_EQ(slot.state, StateAfter(attempt.result));
    }
    bool Append(const records::AttemptRecord& record, std::string& error) override {
        // The slot still shows the attempt as running while its record is written.
        for (const Slot& slot : m_station->Slots()) {
            if (slot.location == record.slot) {
                EXPECT_TRUE(slot.busy);
                EXPECT_EQ(slot.state, SlotState::Writing);
            }
        }
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
        if (m_failRecords) {
            error = "disk full";
            return false;
        }
        return true;
    }
    std::vector<records::AttemptRecord> Records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    std::vector<std::string> Changes() {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    bool m_failRecords = false;

private:
    Station*& m_station;
    std::mutex m_mutex;
    std::vector<std::string> m_changes;
    std::vector<Attempt> m_ended;
    std::vector<std::string> m_recordErrors;
    std::vector<records::AttemptRecord> m_records;
};

// A station over an image of three blocks, its watcher, its boards and a record sink.
class Rig {
public:
    explicit Rig(std::vector<AdapterIdentity> atStart = {}, StationOptions options = {})
        : watcher(std::move(atStart)), observer(m_pStation) {
        load = image.LoadFromText("00 03 0A 0B 0C 00 01 FF 00 02 AA BB");
        options.sink = &observer;
        options.makeRecord = [](const Attempt& attempt) {
            records::AttemptRecord record;
            record.slot = attempt.location;
            record.label = attempt.label;
            record.port = attempt.adapter.device;
            record.outcome = std::string(SlotStateName(StateAfter(attempt.result)));
            return record;
        };
        m_station = std::make_unique<Station>(
            image, load, clock, watcher,
            [this](const AdapterIdentity& adapter, PortInterrupter&) { return Open(adapter); },
            options, observer);
        m_pStation = m_station.get();
    }
    ~Rig() {
        stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // The next boards plugged into `device`: one script per plug-in; none left: accepts all.
    void Boards(const std::string& device, std::vector<std::deque<Answer>> scripts) {
        std::lock_guard lock(m_mutex);
        for (auto& script : scripts) {
            m_scripts[device].push_back(std::move(script));
        }
    }
    void RefuseOpen(const std::string& device, PortError error) {
        std::lock_guard lock(m_mutex);
        m_refused[device] = std::move(error);
    }

    void Start() {
        m_thread = std::thread(
            [this] { m_result = m_station->Run(stop, {}, std::chrono::milliseconds(5)); });
        if (!watcher.m_fail) {
            ASSERT_TRUE(Until([&] { return watcher.Started(); }));
        }
    }
    StationResult Finish() {
        m_thread.join();
        return m_result;
    }
    Station& station() { return *m_station; }

    // Waits (up to 10 s of real time) until `done` holds.
    template <typename Condition>
    bool Until(Condition done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool Ended(int attempts) {
        return Until([&] {
            const Totals totals = m_station->GetTotals();
            return totals.written + totals.failed + totals.interrupted >= attempts &&
                   totals.running == 0;
        });
    }
    // The slot at `location`, once the station has one there.
    std::optional<Slot> FindSlot(const std::string& location) {
        for (const Slot& slot : m_station->Slots()) {
            if (slot.location == location) {
                return slot;
            }
        }
        return std::nullopt;
    }
    Slot SlotAt(const std::string& location) {
        for (const Slot& slot : m_station->Slots()) {
            if (slot.location == location) {
                return slot;
            }
        }
        ADD_FAILURE() << "no slot " << location;
        return {};
    }
    int Opens(const std::string& device) {
        std::lock_guard lock(m_mutex);
        return m_opens[device];
    }
    FakePort& LastPort(const std::string& device) {
        std::lock_guard lock(m_mutex);
        return *m_ports[device].back();
    }

    ThreadClock clock;
    FlashImage image;
    LoadResult load;
    ScriptedWatcher watcher;
    Observer observer;
    std::atomic<bool> stop{false};

private:
    OpenedPort Open(const AdapterIdentity& adapter) {
        std::lock_guard lock(m_mutex);
        ++m_opens[adapter.device];
        if (const auto refused = m_refused.find(adapter.device); refused != m_refused.end()) {
            return {nullptr, refused->second};
        }
        std::deque<Answer> script;
        if (auto& scripts = m_scripts[adapter.device]; !scripts.empty()) {
            script = std::move(scripts.front());
            scripts.pop_front();
        }
        m_ports[adapter.device].push_back(std::make_unique<FakePort>(std::move(script)));
        m_ports[adapter.device].back()->m_device = adapter.device;
        return {std::make_unique<PortView>(*m_ports[adapter.device].back()), {}};
    }

    Station* m_pStation = nullptr;
    std::unique_ptr<Station> m_station;
    std::thread m_thread;
    StationResult m_result;
    std::mutex m_mutex;
    std::map<std::string, std::deque<std::deque<Answer>>> m_scripts;
    std::map<std::string, PortError> m_refused;
    std::map<std::string, int> m_opens;
    std::map<std::string, std::vector<std::unique_ptr<FakePort>>> m_ports;
};

TEST(StationCoreTest, EachBoardIsFlashedOncePerPlugIn) {
    Rig rig({kA});
    rig.Start();
    ASSERT_TRUE(rig.Ended(1));  // present at start: flashed
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Written);

    // The same adapter reported again, and a departure of one never seen: nothing happens.
    rig.watcher.Send(AdapterChange::Appeared, kA);
    rig.watcher.Send(AdapterChange::Gone, {"9-9", "FTZZZZ", "/dev/ttyUSB9"});
    rig.watcher.Send(AdapterChange::Gone, {kA.location, "OTHER", "/dev/ttyUSB7"});
    // A new board in another slot is flashed alongside.
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(rig.Ended(2));
    EXPECT_EQ(rig.Opens(kA.device), 1);
    EXPECT_EQ(rig.Opens(kB.device), 1);
    EXPECT_TRUE(rig.SlotAt(kA.location).present);

    // Pulled out and plugged in again (its departure reported twice): flashed once more.
    rig.watcher.Send(AdapterChange::Gone, kA);
    rig.watcher.Send(AdapterChange::Gone, kA);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).state == SlotState::Gone; }));
    rig.watcher.Send(AdapterChange::Appeared, kA);
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Ended(3));

    // Another board in slot A whose departure was never reported is a plug-in too.
    const AdapterIdentity other{kA.location, "FTNEW1", "/dev/ttyUSB5"};
    rig.watcher.Send(AdapterChange::Appeared, other);
    ASSERT_TRUE(rig.Ended(4));

    rig.stop = true;
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.end, StationEnd::Stopped);
    EXPECT_EQ(result.totals.written, 4);
    EXPECT_EQ(result.totals.failed, 0);
    EXPECT_EQ(rig.Opens(kA.device), 2);
    EXPECT_EQ(rig.Opens(other.device), 1);
    EXPECT_EQ(rig.SlotAt(kA.location).adapter, other);
    EXPECT_EQ(rig.SlotAt(kA.location).attempts, 3);
    EXPECT_EQ(rig.observer.Records().size(), 4u);
    EXPECT_TRUE(rig.watcher.m_stopped);
    // The slots in the order their locations first appeared.
    std::vector<std::string> locations;
    for (const Slot& slot : rig.station().Slots()) {
        locations.push_back(slot.location);
    }
    EXPECT_THAT(locations, ElementsAre(kA.location, kB.location));
}

TEST(StationCoreTest, WaitForNewAndEnterFlashOnlyIdleSlotsWhoseAdapterIsPresent) {
    Rig rig({kA, kC}, {.waitForNew = true});
    rig.Boards(kB.device, {{Answer::Silent}});
    rig.Start();
    ASSERT_TRUE(rig.Until([&] { return rig.station().Slots().size() == 2; }));
    rig.watcher.Send(AdapterChange::Gone, kC);
    rig.watcher.Send(AdapterChange::Appeared, kB);  // new: flashed, and stays busy
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kB.device) == 1 && rig.LastPort(kB.device).Waiting(); }));
    EXPECT_EQ(rig.Opens(kA.device), 0);  // present at start: waits
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Waiting);
    EXPECT_EQ(rig.SlotAt(kC.location).state, SlotState::Gone);

    rig.station().FlashAgain();  // Enter
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().written == 1; }));
    EXPECT_EQ(rig.Opens(kA.device), 1);
    EXPECT_EQ(rig.Opens(kB.device), 1);  // busy: not started again
    EXPECT_EQ(rig.Opens(kC.device), 0);  // gone: nothing to flash
    EXPECT_TRUE(rig.SlotAt(kB.location).busy);

    rig.station().FlashAgain();  // A is idle again (written): flashed again
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().written == 2; }));
    EXPECT_EQ(rig.Opens(kA.device), 2);
    rig.stop = true;
    EXPECT_EQ(rig.Finish().totals.interrupted, 1);
}

TEST(StationCoreTest, ASlotsFailureNeverTouchesAnother) {
    Rig rig({kA, kB, kC, kD});
    rig.Boards(kA.device, {{Answer::Reject, Answer::Reject, Answer::Reject, Answer::Reject}});
    rig.Boards(kB.device, {{Answer::Accept, Answer::HangUp}});
    rig.RefuseOpen(kC.device, {OpenFailure::InUse, 16, "port in use"});
    rig.Start();
    ASSERT_TRUE(rig.Ended(4));
    EXPECT_EQ(rig.SlotAt(kA.location).last.download.end, DownloadEnd::Rejected);
    EXPECT_EQ(rig.SlotAt(kB.location).last.download.end, DownloadEnd::ReadFailed);
    EXPECT_FALSE(rig.SlotAt(kC.location).last.opened);
    EXPECT_EQ(rig.SlotAt(kC.location).last.portError.what, OpenFailure::InUse);
    EXPECT_EQ(rig.Opens(kC.device), 1);  // in use: not tried again
    EXPECT_EQ(rig.SlotAt(kD.location).state, SlotState::Written);
    for (const AdapterIdentity& failed : {kA, kB, kC}) {
        EXPECT_EQ(rig.SlotAt(failed.location).state, SlotState::Failed) << failed.location;
    }
    rig.stop = true;
    const Totals totals = rig.Finish().totals;
    EXPECT_EQ(totals.written, 1);
    EXPECT_EQ(totals.failed, 3);
    EXPECT_EQ(totals.interrupted, 0);
    EXPECT_EQ(YieldPercent(totals), 25.0);
    EXPECT_THAT(rig.observer.Records().size(), 4u);
}

TEST(StationCoreTest, SlotOptionIgnoresOtherLocations) {
    Rig rig({kA, kB}, {.slots = {kB.location, "3-1"}});
    rig.Start();
    ASSERT_TRUE(rig.Ended(1));
    rig.watcher.Send(AdapterChange::Appeared, kC);
    rig.watcher.Send(AdapterChange::Gone, kA);
    rig.stop = true;
    rig.Finish();
    EXPECT_EQ(rig.Opens(kA.device), 0);
    EXPECT_EQ(rig.Opens(kC.device), 0);
    ASSERT_EQ(rig.station().Slots().size(), 1u);
    EXPECT_EQ(rig.station().Slots()[0].location, kB.location);
}

TEST(StationCoreTest, ASlotTypedInAnotherCaseIsTheSameLocation) {
    // Windows names a location by its hex id ("0x300A"); a person may type "0x300a".
    const AdapterIdentity windows{"0x300A", "FTWWWW", "COM7"};
    Rig rig({windows, kA}, {.slots = {"0x300a"}});
    rig.Start();
    ASSERT_TRUE(rig.Ended(1));
    rig.stop = true;
    rig.Finish();
    EXPECT_EQ(rig.Opens(windows.device), 1);
    EXPECT_EQ(rig.Opens(kA.device), 0);
}

TEST(StationCoreTest, LimitEndsAfterThatManyWrittenAndNeverStartsMore) {
    // A fails, so C gets its turn; D never does.
    Rig rig({kA, kB}, {.limit = 2});
    rig.Boards(kA.device, {{Answer::HangUp}});
    rig.Boards(kB.device, {{Answer::Silent}});
    rig.Start();
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kB.device) == 1 && rig.LastPort(kB.device).Waiting(); }));
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().failed == 1; }));
    rig.watcher.Send(AdapterChange::Appeared, kC);
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().written == 1; }));
    // B is still writing, C is written: two boards could be written, so D must wait.
    rig.watcher.Send(AdapterChange::Appeared, kD);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.Opens(kD.device), 0);
    EXPECT_EQ(rig.SlotAt(kD.location).state, SlotState::Waiting);
    // B is stopped by a hang-up of its own... here by its port failing: then D may start,
    // and once two are written the station ends by itself.
    rig.LastPort(kB.device).Interrupt();
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.end, StationEnd::LimitReached);
    EXPECT_EQ(result.totals.written, 2);
    EXPECT_EQ(rig.Opens(kD.device), 1);
}

TEST(StationCoreTest, StopInterruptsEveryRunningDownloadAndRecordsIt) {
    Rig rig({kA, kB});
    rig.Boards(kA.device, {{Answer::Silent}});
    rig.Boards(kB.device, {{Answer::Accept, Answer::Silent}});
    rig.Start();
    ASSERT_TRUE(rig.Until([&] {
        return rig.Opens(kA.device) == 1 && rig.Opens(kB.device) == 1 &&
               rig.LastPort(kA.device).Waiting() && rig.LastPort(kB.device).Waiting();
    }));
    rig.stop = true;  // as Ctrl-C does
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.end, StationEnd::Stopped);
    EXPECT_EQ(result.totals.interrupted, 2);
    for (const AdapterIdentity& adapter : {kA, kB}) {
        SCOPED_TRACE(adapter.location);
        FakePort& port = rig.LastPort(adapter.device);
        EXPECT_TRUE(port.Interrupted());
        EXPECT_TRUE(port.m_closed);
        const std::vector<std::string> lines = port.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
                    ElementsAre("RTS off", "DTR off"));
        EXPECT_EQ(rig.SlotAt(adapter.location).state, SlotState::Interrupted);
    }
    std::vector<std::string> outcomes;
    for (const records::AttemptRecord& record : rig.observer.Records()) {
        outcomes.push_back(record.slot + " " + record.outcome);
    }
    EXPECT_THAT(outcomes, UnorderedElementsAre("1-1.1 interrupted", "1-1.2 interrupted"));
}

TEST(StationCoreTest, BoardPulledOutMidDownloadFailsAndTheSlotServesTheNext) {
    Rig rig;
    rig.Boards(kA.device, {{Answer::Accept, Answer::Silent}, {}});
    rig.Start();
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kA.device) == 1 && rig.LastPort(kA.device).Waiting(); }));
    rig.watcher.Send(AdapterChange::Gone, kA);
    ASSERT_TRUE(rig.Until([&] { return !rig.SlotAt(kA.location).present; }));
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Writing);
    rig.LastPort(kA.device).Interrupt();  // the device is gone: the read fails
    ASSERT_TRUE(rig.Ended(1));
    Slot slot = rig.SlotAt(kA.location);
    EXPECT_EQ(slot.state, SlotState::Failed);  // its outcome, not hidden by "gone"
    EXPECT_FALSE(slot.present);
    EXPECT_EQ(slot.last.download.end, DownloadEnd::ReadFailed);

    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Ended(2));
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Written);
    rig.stop = true;
    const Totals totals = rig.Finish().totals;
    EXPECT_EQ(totals.failed, 1);
    EXPECT_EQ(totals.written, 1);
}

// An adapter that leaves and returns while its board is written (a loose cable, a hub that
// re-enumerates) is still the one plug-in: its board is written once, and counted once. A
// return is served only when the attempt under way did not write the board.
TEST(StationCoreTest, AnAdapterThatLeavesAndReturnsWhileWrittenIsOnePlugIn) {
    Rig rig({}, {.limit = 3});
    rig.Boards(kA.device, {{Answer::Hold}, {Answer::Hold, Answer::HangUp}, {}});
    rig.Start();
    const auto bounce = [&] {
        rig.watcher.Send(AdapterChange::Gone, kA);
        ASSERT_TRUE(rig.Until([&] { return !rig.SlotAt(kA.location).present; }));
        rig.watcher.Send(AdapterChange::Appeared, kA);
        ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).present; }));
        EXPECT_TRUE(rig.SlotAt(kA.location).busy);
    };

    // Written while it bounced: not flashed again.
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kA.device) == 1 && rig.LastPort(kA.device).Waiting(); }));
    bounce();
    rig.LastPort(kA.device).Release();
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().written == 1; }));
    // Another slot's plug-in, queued after that end: once it is written, a second attempt on
    // A would have begun.
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().written == 2; }));
    EXPECT_EQ(rig.Opens(kA.device), 1);
    ASSERT_TRUE(rig.Ended(2));
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Written);
    EXPECT_EQ(rig.station().GetTotals().written, 2);

    // Plugged in again for real, bounced, and the board not written: the return is served.
    rig.watcher.Send(AdapterChange::Gone, kA);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).state == SlotState::Gone; }));
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(
        rig.Until([&] { return rig.Opens(kA.device) == 2 && rig.LastPort(kA.device).Waiting(); }));
    bounce();
    rig.LastPort(kA.device).Release();  // then the board hangs up
    // The third board written is the limit: the station ends by itself.
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.end, StationEnd::LimitReached);
    EXPECT_EQ(result.totals.written, 3);
    EXPECT_EQ(result.totals.failed, 1);
    EXPECT_EQ(rig.Opens(kA.device), 3);
    EXPECT_EQ(rig.SlotAt(kA.location).attempts, 3);
}

// Ctrl-C while a new adapter's node is not ready yet (the open is being tried again): the
// attempt ends as interrupted, as a stop during a download does, not as a port failure.
TEST(StationCoreTest, AStopWhileThePortIsTriedAgainIsAnInterruption) {
    Rig rig({kA}, {.openRetryMs = 1'000'000'000});
    rig.RefuseOpen(kA.device, {OpenFailure::NotFound, 2, "cannot open /dev/ttyUSB0"});
    rig.Start();
    ASSERT_TRUE(rig.Until([&] { return rig.Opens(kA.device) >= 3; }));
    rig.stop = true;
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.totals.interrupted, 1);
    EXPECT_EQ(result.totals.failed, 0);
    const Slot slot = rig.SlotAt(kA.location);
    EXPECT_EQ(slot.state, SlotState::Interrupted);
    EXPECT_EQ(slot.last.download.end, DownloadEnd::Cancelled);
    ASSERT_EQ(rig.observer.Records().size(), 1u);
    EXPECT_EQ(rig.observer.Records()[0].outcome, "interrupted");
}

TEST(StationCoreTest, ARecordThatCannotBeWrittenStopsTheStation) {
    Rig rig({kA});
    rig.observer.m_failRecords = true;
    rig.Start();
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.end, StationEnd::RecordFailed);
    EXPECT_EQ(result.error, "disk full");
    EXPECT_EQ(result.totals.written, 1);
}

TEST(StationCoreTest, AWatcherThatCannotStartEndsTheRunAtOnce) {
    Rig rig;
    rig.watcher.m_fail = true;
    rig.Start();
    const StationResult result = rig.Finish();
    EXPECT_EQ(result.end, StationEnd::WatcherFailed);
    EXPECT_EQ(result.error, "cannot watch");
}

TEST(StationCoreTest, Counters) {
    Totals totals{.written = 30, .failed = 10, .firstStartMs = 0, .nowMs = 1'800'000};
    EXPECT_EQ(YieldPercent(totals), 75.0);
    EXPECT_DOUBLE_EQ(BoardsPerHour(totals), 60.0);
    // No board ended yet (interrupted ones and those running do not count): no yield at all.
    EXPECT_EQ(YieldPercent(Totals{}), std::nullopt);
    EXPECT_EQ(YieldPercent({.interrupted = 2, .running = 1}), std::nullopt);
    EXPECT_EQ(YieldPercent({.failed = 1}), 0.0);
    EXPECT_DOUBLE_EQ(BoardsPerHour(Totals{}), 0.0);
    // Fewer than a minute since the first board counts as one.
    EXPECT_DOUBLE_EQ(BoardsPerHour({.written = 2, .firstStartMs = 0, .nowMs = 1000}), 120.0);
}

// The open of a new adapter's port, tried again while its node is missing or not yet
// accessible, and not for other failures.
// With labels, a board plugged in waits until a label is scanned; each label goes to the
// next board that starts, once; a board pulled out while it waits no longer waits.
TEST(StationCoreTest, ScannedLabelsGoOneEachToTheNextBoardThatStarts) {
    Rig rig({}, {.labels = true});
    // Whether a board waits for its label in the slot at `location` (there may be no slot yet).
    const auto waits = [&](const std::string& location) {
        for (const Slot& slot : rig.station().Slots()) {
            if (slot.location == location) {
                return slot.needsLabel;
            }
        }
        return false;
    };
    rig.Start();
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Until([&] { return waits(kA.location); }));
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Waiting);
    EXPECT_EQ(rig.Opens(kA.device), 0);

    rig.station().GiveLabel("SN-0001");
    ASSERT_TRUE(rig.Ended(1));
    EXPECT_EQ(rig.SlotAt(kA.location).label, "SN-0001");
    EXPECT_FALSE(rig.SlotAt(kA.location).needsLabel);

    // Two boards, one label: the one plugged in first (B) starts; C waits for the next label,
    // its turn now the first.
    rig.watcher.Send(AdapterChange::Appeared, kB);
    rig.watcher.Send(AdapterChange::Appeared, kC);
    ASSERT_TRUE(rig.Until([&] { return waits(kB.location) && waits(kC.location); }))
        << "B and C never both waited for a label";
    EXPECT_EQ(rig.SlotAt(kB.location).labelTurn, 1);
    EXPECT_EQ(rig.SlotAt(kC.location).labelTurn, 2);
    rig.station().GiveLabel("SN-0002");
    ASSERT_TRUE(rig.Ended(2)) << "the board given SN-0002 never ended";
    EXPECT_TRUE(rig.station().WaitingLabels().empty());
    EXPECT_EQ(rig.Opens(kB.device), 1);
    EXPECT_EQ(rig.Opens(kC.device), 0);
    EXPECT_EQ(rig.SlotAt(kB.location).label, "SN-0002");
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kC.location).labelTurn == 1; }))
        << "C never became the next to take a label";
    EXPECT_TRUE(rig.SlotAt(kC.location).needsLabel);

    // Pulled out while it waits: it waits no more, and a later label is kept for the next.
    rig.watcher.Send(AdapterChange::Gone, kC);
    ASSERT_TRUE(rig.Until([&] { return !waits(kC.location); }));
    EXPECT_EQ(rig.SlotAt(kC.location).labelTurn, 0);
    rig.station().GiveLabel("SN-0003");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(rig.station().WaitingLabels(), std::vector<std::string>{"SN-0003"});

    rig.stop = true;
    rig.Finish();
    std::vector<std::string> labels;
    for (const records::AttemptRecord& record : rig.observer.Records()) {
        labels.push_back(record.label);
    }
    EXPECT_THAT(labels, ElementsAre("SN-0001", "SN-0002"));
}

// The slot order (first seen: A, then B) differs from the order the boards are plugged in
// (B, then A, 1.5 s later on a line): each label goes to the board that has waited longest,
// only that board asks for the scan, and the other shows its place in line.
TEST(StationCoreTest, ALabelGoesToTheBoardThatHasWaitedLongest) {
    Rig rig({kA, kB}, {.waitForNew = true, .labels = true});
    rig.Start();
    ASSERT_TRUE(rig.Until([&] { return rig.station().Slots().size() == 2; }))
        << "the adapters present at start never became slots";
    std::vector<std::string> seen;
    for (const Slot& slot : rig.station().Slots()) {
        seen.push_back(slot.location);
    }
    ASSERT_THAT(seen, ElementsAre(kA.location, kB.location));  // the order the fixture needs

    for (const AdapterIdentity& adapter : {kB, kA}) {  // each taken out and plugged in again
        rig.watcher.Send(AdapterChange::Gone, adapter);
        rig.watcher.Send(AdapterChange::Appeared, adapter);
        ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(adapter.location).needsLabel; }))
            << adapter.location << " never waited for a label";
    }
    EXPECT_EQ(rig.SlotAt(kB.location).labelTurn, 1);
    EXPECT_EQ(rig.SlotAt(kA.location).labelTurn, 2);

    rig.station().GiveLabel("SN-FOR-B");
    ASSERT_TRUE(rig.Ended(1)) << "the board given SN-FOR-B never ended";
    EXPECT_EQ(rig.Opens(kA.device), 0) << "A took the label of B, plugged in before it";
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).labelTurn == 1; }))
        << "A never became the next to take a label";
    rig.station().GiveLabel("SN-FOR-A");
    ASSERT_TRUE(rig.Ended(2)) << "the board given SN-FOR-A never ended";

    rig.stop = true;
    rig.Finish();
    std::vector<std::string> kept;
    for (const records::AttemptRecord& record : rig.observer.Records()) {
        kept.push_back(record.slot + " " + record.label);
    }
    EXPECT_THAT(kept, ElementsAre("1-1.2 SN-FOR-B", "1-1.1 SN-FOR-A"));
}

// A board's label is its own: it leaves with the board, and a board plugged in after it (its
// departure seen or not) shows none until its own is scanned.
TEST(StationCoreTest, ALabelLeavesWithItsBoard) {
    Rig rig({}, {.labels = true});
    rig.Start();
    rig.station().GiveLabel("SN-0001");
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Ended(1)) << "the board given SN-0001 never ended";
    EXPECT_EQ(rig.SlotAt(kA.location).label, "SN-0001");

    rig.watcher.Send(AdapterChange::Gone, kA);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).state == SlotState::Gone; }))
        << "A's departure was never seen";
    EXPECT_EQ(rig.SlotAt(kA.location).label, "");

    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).needsLabel; }))
        << "A's new board never waited for a label";
    EXPECT_EQ(rig.SlotAt(kA.location).label, "");
    rig.station().GiveLabel("SN-0002");
    ASSERT_TRUE(rig.Ended(2)) << "the board given SN-0002 never ended";
    EXPECT_EQ(rig.SlotAt(kA.location).label, "SN-0002");

    // Another adapter in the same place, whose predecessor's departure was never reported.
    const AdapterIdentity other{kA.location, "FTNEW1", "/dev/ttyUSB5"};
    rig.watcher.Send(AdapterChange::Appeared, other);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).needsLabel; }))
        << "the board that replaced A's never waited for a label";
    EXPECT_EQ(rig.SlotAt(kA.location).label, "");

    // Pulled out while it is written: its attempt fails and is recorded with its label, and
    // the slot, its board gone, shows the failure without it.
    rig.Boards(other.device, {{Answer::Accept, Answer::Silent}});
    rig.station().GiveLabel("SN-0003");
    ASSERT_TRUE(rig.Until([&] {
        return rig.Opens(other.device) == 1 && rig.LastPort(other.device).Waiting();
    })) << "the board given SN-0003 never began";
    EXPECT_EQ(rig.SlotAt(kA.location).label, "SN-0003");
    rig.watcher.Send(AdapterChange::Gone, other);
    ASSERT_TRUE(rig.Until([&] { return !rig.SlotAt(kA.location).present; }))
        << "the departure of the board being written was never seen";
    rig.LastPort(other.device).Interrupt();  // the device is gone: the read fails
    ASSERT_TRUE(rig.Ended(3)) << "the attempt of the board pulled out never ended";
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Failed);
    EXPECT_EQ(rig.SlotAt(kA.location).label, "");
    rig.stop = true;
    rig.Finish();
    ASSERT_EQ(rig.observer.Records().size(), 3u);
    EXPECT_EQ(rig.observer.Records()[2].label, "SN-0003");
}

// Flashed again (Enter, 다시 쓰기) with labels: a written board waits for a new label, and its
// slot says so instead of "written".
TEST(StationCoreTest, FlashedAgainWithLabelsTheSlotWaitsForALabel) {
    Rig rig({}, {.labels = true});
    rig.Start();
    rig.station().GiveLabel("SN-0001");
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Ended(1)) << "the board given SN-0001 never ended";
    ASSERT_EQ(rig.SlotAt(kA.location).state, SlotState::Written);

    rig.station().FlashAgain();
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).needsLabel; }))
        << "flashed again, A never waited for a label";
    const Slot slot = rig.SlotAt(kA.location);
    EXPECT_EQ(slot.state, SlotState::Waiting);
    EXPECT_EQ(slot.labelTurn, 1);
    EXPECT_EQ(slot.label, "");  // SN-0001 was the board's first attempt, not this one's
    EXPECT_EQ(rig.Opens(kA.device), 1);

    rig.station().GiveLabel("SN-0001-B");
    ASSERT_TRUE(rig.Ended(2)) << "the board given SN-0001-B never ended";
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Written);
    EXPECT_EQ(rig.SlotAt(kA.location).label, "SN-0001-B");
}

struct LabelCase {
    const char* name;
    std::string given;
    LabelVerdict verdict;
    std::vector<std::string> queued;  // what waits for a board afterwards
};

class ScannedLabelTest : public ::testing::TestWithParam<LabelCase> {};

// One rule for every window: white space around a label is dropped, and a label longer than
// kLabelLimit characters (not bytes: Korean takes three bytes a character) is refused whole.
TEST_P(ScannedLabelTest, TakenWholeOrRefusedWhole) {
    const LabelCase& c = GetParam();
    Rig rig({}, {.labels = true});
    EXPECT_EQ(rig.station().GiveLabel(c.given), c.verdict);
    EXPECT_EQ(rig.station().WaitingLabels(), c.queued);
}

std::string Repeated(std::string_view text, std::size_t times) {
    std::string repeated;
    for (std::size_t k = 0; k < times; ++k) {
        repeated += text;
    }
    return repeated;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScannedLabelTest,
    ::testing::Values(
        LabelCase{"Plain", "SN-0001", LabelVerdict::Taken, {"SN-0001"}},
        LabelCase{"SpaceAroundDropped", " \tSN 0001 \t", LabelVerdict::Taken, {"SN 0001"}},
        LabelCase{"Nothing", "", LabelVerdict::Empty, {}},
        LabelCase{"OnlySpace", "  \t ", LabelVerdict::Empty, {}},
        LabelCase{"AtTheLimit",
                  Repeated("7", kLabelLimit),
                  LabelVerdict::Taken,
                  {Repeated("7", kLabelLimit)}},
        LabelCase{"OneOver", Repeated("7", kLabelLimit + 1), LabelVerdict::TooLong, {}},
        LabelCase{"LongerThanEitherWindowKept", Repeated("7", 300), LabelVerdict::TooLong, {}},
        LabelCase{"KoreanAtTheLimit",
                  Repeated("라", kLabelLimit),
                  LabelVerdict::Taken,
                  {Repeated("라", kLabelLimit)}},
        LabelCase{"KoreanOneOver", Repeated("라", kLabelLimit + 1), LabelVerdict::TooLong, {}},
        // White space as a Korean keyboard or a pasted line brings it: the full-width space
        // of the IME, a no-break space, a line end. Nothing but that is no label at all.
        LabelCase{"OnlyFullWidthSpace", "\u3000\u3000", LabelVerdict::Empty, {}},
        LabelCase{"OnlyNoBreakSpace", "\u00A0", LabelVerdict::Empty, {}},
        LabelCase{"OnlyLineEnd", "\r\n", LabelVerdict::Empty, {}},
        LabelCase{
            "FullWidthSpaceAroundDropped", "\u3000SN-0001\u3000", LabelVerdict::Taken, {"SN-0001"}},
        LabelCase{"LineEndDropped", "SN-0001\r", LabelVerdict::Taken, {"SN-0001"}},
        LabelCase{"SpaceInsideKept", "SN\u3000 0001", LabelVerdict::Taken, {"SN\u3000 0001"}},
        LabelCase{"AtTheLimitWithSpaceAround",
                  "\u3000" + Repeated("라", kLabelLimit) + " ",
                  LabelVerdict::Taken,
                  {Repeated("라", kLabelLimit)}}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

// A label too long is refused visibly: the board waiting for it says so and goes on waiting,
// nothing starts and nothing is recorded, until a label it can keep is scanned.
TEST(StationCoreTest, ALabelTooLongIsRefusedOnTheWaitingBoard) {
    Rig rig({}, {.labels = true});
    rig.Start();
    rig.watcher.Send(AdapterChange::Appeared, kA);
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(rig.Until([&] { return rig.station().Slots().size() == 2; }))
        << "A and B never became slots";
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kB.location).labelTurn == 2; }))
        << "B never waited behind A";
    EXPECT_EQ(rig.station().GiveLabel(Repeated("X", kLabelLimit + 1)), LabelVerdict::TooLong);
    // The tile's words name the same limit.
    EXPECT_THAT(std::string(StationMessage(StationText::LabelTooLong)),
                ::testing::HasSubstr(std::to_string(kLabelLimit)));
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).labelRefused; }))
        << "A, whose turn it was, never said its label was refused";
    EXPECT_FALSE(rig.SlotAt(kB.location).labelRefused);
    EXPECT_TRUE(rig.SlotAt(kA.location).needsLabel);
    EXPECT_EQ(rig.Opens(kA.device) + rig.Opens(kB.device), 0);

    EXPECT_EQ(rig.station().GiveLabel("SN-0001"), LabelVerdict::Taken);
    ASSERT_TRUE(rig.Ended(1)) << "the board given SN-0001 never ended";
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kB.location).labelTurn == 1; }))
        << "B never became the next to take a label";
    EXPECT_FALSE(rig.SlotAt(kB.location).labelRefused);  // the refusal was A's scan, now past
    rig.stop = true;
    rig.Finish();
    ASSERT_EQ(rig.observer.Records().size(), 1u);
    EXPECT_EQ(rig.observer.Records()[0].label, "SN-0001");
    EXPECT_EQ(rig.observer.Records()[0].slot, kA.location);
}

// Its place in line stays true while no board may start: with --limit two boards writing
// hold the rest back, and a board that leaves the line, or is written, moves the others up.
TEST(StationCoreTest, APlaceInLineIsTrueWhileTheLimitHoldsBoardsBack) {
    Rig rig({}, {.limit = 2, .labels = true});
    rig.Boards(kA.device, {{Answer::Accept, Answer::Silent}});
    rig.Boards(kB.device, {{Answer::Accept, Answer::Silent}});
    rig.Start();
    for (const AdapterIdentity& adapter : {kA, kB, kC, kD}) {
        rig.watcher.Send(AdapterChange::Appeared, adapter);
        ASSERT_TRUE(rig.Until([&] {
            const std::optional<Slot> slot = rig.FindSlot(adapter.location);
            return slot && slot->needsLabel;
        })) << adapter.location
            << " never waited for a label";
    }
    rig.station().GiveLabel("SN-FOR-A");
    rig.station().GiveLabel("SN-FOR-B");
    // Both ports opened (a board counts as running a moment before its port is open).
    ASSERT_TRUE(rig.Until([&] {
        return rig.station().GetTotals().running == 2 && rig.Opens(kA.device) == 1 &&
               rig.Opens(kB.device) == 1;
    })) << "A and B never both began";
    // Two boards writing may make the limit: C and D wait, C first.
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kC.location).labelTurn == 1; }))
        << "C, first in line once A and B began, still says it is number "
        << rig.SlotAt(kC.location).labelTurn;
    EXPECT_EQ(rig.SlotAt(kD.location).labelTurn, 2);

    rig.watcher.Send(AdapterChange::Gone, kC);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kC.location).state == SlotState::Gone; }))
        << "C's departure was never seen";
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kD.location).labelTurn == 1; }))
        << "D, alone in line once C left, still says it is number "
        << rig.SlotAt(kD.location).labelTurn;
    EXPECT_FALSE(rig.SlotAt(kC.location).needsLabel);

    // A fails (its port goes): D may start, and takes the next label.
    rig.LastPort(kA.device).Interrupt();
    ASSERT_TRUE(rig.Until([&] { return rig.station().GetTotals().failed == 1; }))
        << "A's attempt never ended";
    rig.station().GiveLabel("SN-FOR-D");
    ASSERT_TRUE(rig.Until([&] { return rig.Opens(kD.device) == 1; })) << "D never began";
    EXPECT_EQ(rig.SlotAt(kD.location).label, "SN-FOR-D");
    rig.stop = true;
    rig.Finish();
}

// 다시 쓰기 while --limit holds boards back: the written board waits for a new label, and its
// tile says so at once, not "written"; a label queued while it is held goes to it, and no
// other board is asked for a scan in its place.
TEST(StationCoreTest, FlashedAgainWhileTheLimitHoldsTheSlotWaits) {
    Rig rig({}, {.limit = 2, .labels = true});
    rig.Boards(kB.device, {{Answer::Accept, Answer::Silent}});
    rig.Start();
    rig.station().GiveLabel("SN-A1");
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Ended(1)) << "the board given SN-A1 never ended";
    ASSERT_EQ(rig.SlotAt(kA.location).state, SlotState::Written);
    rig.station().GiveLabel("SN-B1");
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(rig.Until([&] { return rig.Opens(kB.device) == 1; })) << "B never began";

    rig.station().FlashAgain();  // one written, one writing: A may not start
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).needsLabel; }))
        << "flashed again while held back, A never waited for a label";
    EXPECT_EQ(rig.SlotAt(kA.location).state, SlotState::Waiting);
    EXPECT_EQ(rig.SlotAt(kA.location).label, "");
    EXPECT_EQ(rig.SlotAt(kA.location).labelTurn, 1);

    rig.station().GiveLabel("SN-A2");
    rig.watcher.Send(AdapterChange::Appeared, kC);
    ASSERT_TRUE(rig.Until([&] {
        const std::optional<Slot> slot = rig.FindSlot(kC.location);
        return slot && slot->needsLabel;
    })) << "C never waited for a label";
    EXPECT_EQ(rig.SlotAt(kC.location).labelTurn, 1) << "SN-A2 waits for A, not for C";
    EXPECT_FALSE(rig.SlotAt(kA.location).needsLabel) << "A asks for a label though SN-A2 waits";
    EXPECT_EQ(rig.Opens(kA.device), 1);

    rig.LastPort(kB.device).Interrupt();  // B fails: A may start, with its label
    ASSERT_TRUE(rig.Until([&] { return rig.Opens(kA.device) == 2; })) << "A never began again";
    rig.stop = true;
    rig.Finish();
    std::vector<std::string> kept;
    for (const records::AttemptRecord& record : rig.observer.Records()) {
        kept.push_back(record.slot + " " + record.label);
    }
    EXPECT_THAT(kept, ::testing::Contains("1-1.1 SN-A2"));
    EXPECT_THAT(kept, ::testing::Not(::testing::Contains("1-1.3 SN-A2")));
}

// The adapter of a board in line seen again under a new node name (a hub that enumerates it
// again, its departure never reported) is the same board: it keeps its place, and the label
// scanned for it is its own.
TEST(StationCoreTest, ABoardInLineSeenUnderANewNodeKeepsItsPlace) {
    Rig rig({}, {.labels = true});
    rig.Start();
    for (const AdapterIdentity& adapter : {kA, kB}) {
        rig.watcher.Send(AdapterChange::Appeared, adapter);
        ASSERT_TRUE(rig.Until([&] {
            const std::optional<Slot> slot = rig.FindSlot(adapter.location);
            return slot && slot->needsLabel;
        })) << adapter.location
            << " never waited for a label";
    }
    const AdapterIdentity renamed{kA.location, kA.serial, "/dev/ttyUSB7"};
    rig.watcher.Send(AdapterChange::Appeared, renamed);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).adapter == renamed; }))
        << "A's new node was never seen";
    // (The station looks at the line again in the same step that takes the new node.)
    EXPECT_EQ(rig.SlotAt(kA.location).labelTurn, 1) << "A lost its place to B";
    EXPECT_EQ(rig.SlotAt(kB.location).labelTurn, 2);
    rig.station().GiveLabel("SN-FOR-A");
    ASSERT_TRUE(rig.Ended(1)) << "the board given SN-FOR-A never ended";
    rig.stop = true;
    rig.Finish();
    ASSERT_EQ(rig.observer.Records().size(), 1u);
    EXPECT_EQ(rig.observer.Records()[0].slot + " " + rig.observer.Records()[0].label,
              "1-1.1 SN-FOR-A");
}

// A label scanned when no board waits waits itself, quietly: the station does not go round
// and round for it (each round calls the front end's tick, which redraws the window).
TEST(StationCoreTest, ALabelThatNoBoardTakesYetWakesTheStationOnce) {
    Rig rig({}, {.labels = true});
    std::atomic<int> ticks{0};
    std::thread thread([&] {
        rig.station().Run(
            rig.stop, [&] { ++ticks; }, std::chrono::seconds(1));
    });
    ASSERT_TRUE(rig.Until([&] { return rig.watcher.Started(); })) << "the station never watched";
    rig.station().GiveLabel("SN-0001");
    ASSERT_TRUE(rig.Until([&] { return ticks.load() >= 1; })) << "the label never woke it";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing else happens
    const int after = ticks.load();
    rig.stop = true;
    thread.join();
    EXPECT_LE(after, 2) << "the station went round " << after
                        << " times for one label no board could take";
}

// A label refused as too long was scanned for the board whose turn it was: when that board
// leaves, the next in line (or a board plugged in later) was never given a label too long,
// and asks for its scan.
TEST(StationCoreTest, ALabelRefusedStaysWithTheBoardItWasScannedFor) {
    Rig rig({}, {.labels = true});
    rig.Start();
    const auto turn = [&](const AdapterIdentity& adapter) {
        const std::optional<Slot> slot = rig.FindSlot(adapter.location);
        return slot && slot->needsLabel ? slot->labelTurn : 0;
    };
    rig.watcher.Send(AdapterChange::Appeared, kA);
    ASSERT_TRUE(rig.Until([&] { return turn(kA) == 1; })) << "A never waited for a label";
    rig.watcher.Send(AdapterChange::Appeared, kB);
    ASSERT_TRUE(rig.Until([&] { return turn(kB) == 2; })) << "B never waited behind A";
    ASSERT_EQ(rig.station().GiveLabel(Repeated("X", kLabelLimit + 1)), LabelVerdict::TooLong);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kA.location).labelRefused; }))
        << "A never said its label was refused";

    rig.watcher.Send(AdapterChange::Gone, kA);
    ASSERT_TRUE(rig.Until([&] { return rig.SlotAt(kB.location).labelTurn == 1; }))
        << "B never moved up when A left";
    EXPECT_FALSE(rig.SlotAt(kB.location).labelRefused)
        << "B says its label was too long, though none was scanned for it";

    rig.watcher.Send(AdapterChange::Gone, kB);
    rig.watcher.Send(AdapterChange::Appeared, kC);
    ASSERT_TRUE(rig.Until([&] { return turn(kC) == 1; })) << "C never waited for a label";
    EXPECT_FALSE(rig.SlotAt(kC.location).labelRefused)
        << "C, plugged in after the refusal, says its label was too long";
    EXPECT_EQ(rig.Opens(kA.device) + rig.Opens(kB.device) + rig.Opens(kC.device), 0);
    rig.stop = true;
    rig.Finish();
    EXPECT_TRUE(rig.observer.Records().empty());
}

struct RetryCase {
    const char* name;
    std::vector<OpenFailure> failures;  // before the open that succeeds
    bool opened;
    int calls;
};

class OpenRetryingTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(OpenRetryingTest, RetriesOnlyWhileTheNodeIsNotReady) {
    const RetryCase& c = GetParam();
    ThreadClock clock;
    std::atomic<bool> cancel{false};
    FakePort port;
    int calls = 0;
    const OpenedPort opened = OpenRetrying(
        [&]() -> OpenedPort {
            const std::size_t k = static_cast<std::size_t>(calls++);
            if (k < c.failures.size()) {
                return {nullptr, {c.failures[k], 13, "cannot open"}};
            }
            return {std::make_unique<PortView>(port), {}};
        },
        clock, cancel, 200);
    EXPECT_EQ(opened.port != nullptr, c.opened);
    EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRetryingTest,
    ::testing::Values(RetryCase{"NotFoundThenDeniedThenOpened",
                                {OpenFailure::NotFound, OpenFailure::AccessDenied},
                                true,
                                3},
                      RetryCase{"InUseIsNotTriedAgain", {OpenFailure::InUse}, false, 1},
                      RetryCase{"SettingsFailureEndsTheRetries",
                                {OpenFailure::AccessDenied, OpenFailure::Settings},
                                false,
                                2},
                      // 200 ms in steps of 50: the first try and four more, then it gives up.
                      RetryCase{"GivesUpAfterItsTime",
                                std::vector<OpenFailure>(20, OpenFailure::AccessDenied), false, 5}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamberlow::station
