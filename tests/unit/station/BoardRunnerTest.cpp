#include "station/BoardRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedBoardPort.h"

namespace tamberlow::station {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

using fakes::Answer;
using fakes::FakePort;
using fakes::ThreadClock;

class Recorder final : public BoardObserver {
public:
    void OnPortFailed(const PortError& error) override {
        m_portFailure = error.text;
        m_ended = true;
    }
    void OnBlock(const BlockEvent&) override { ++m_blocks; }
    void OnFinished(const DownloadOutcome&) override {
        m_finished = true;
        m_ended = true;
    }
    std::string m_portFailure;
    int m_blocks = 0;
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_ended{false};  // its download finished, or its port failed
};

// Blocks at offsets 0 (5 bytes), 5 (3) and 8 (4).
const std::string kImageText = "00 03 0A 0B 0C 00 01 FF 00 02 AA BB";

struct Rig {
    Rig() : load(image.LoadFromText(kImageText)), station(image, load, clock) {}

    // Board k opens ports[k]; a null port stands for one that will not open.
    std::vector<RunnerBoard> Boards(std::vector<std::unique_ptr<FakePort>>& ports) {
        std::vector<RunnerBoard> boards;
        for (std::size_t k = 0; k < ports.size(); ++k) {
            observers.push_back(std::make_unique<Recorder>());
            boards.push_back({[&ports, k](PortInterrupter&) -> OpenedPort {
                                  if (ports[k] == nullptr) {
                                      return {nullptr, {OpenFailure::InUse, 16, "port in use"}};
                                  }
                                  // The station owns what it opens; the test keeps watching.
                                  return {std::unique_ptr<SerialPort>(new PortView(*ports[k])), {}};
                              },
                              observers.back().get()});
        }
        return boards;
    }

    // A port object that passes everything to a FakePort the test still holds.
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
        PortTransfer Write(std::span<const std::uint8_t> data) override {
            return m_port.Write(data);
        }
        void Interrupt() override { m_port.Interrupt(); }
        void Close() override { m_port.Close(); }

    private:
        FakePort& m_port;
    };

    ThreadClock clock;
    FlashImage image;
    LoadResult load;
    BoardRunner station;
    std::vector<std::unique_ptr<Recorder>> observers;
};

const Bytes kImage = {0x00, 0x03, 0x0A, 0x0B, 0x0C, 0x00, 0x01, 0xFF, 0x00, 0x02, 0xAA, 0xBB};

TEST(BoardRunnerTest, FailingBoardsEndAloneWhileTheOthersAreWritten) {
    Rig rig;
    std::vector<std::unique_ptr<FakePort>> ports;
    ports.push_back(std::make_unique<FakePort>(std::deque{Answer::Accept, Answer::HangUp}));
    ports.push_back(std::make_unique<FakePort>(std::deque{Answer::Silent}));
    ports.push_back(std::make_unique<FakePort>());
    ports.push_back(std::make_unique<FakePort>(
        std::deque{Answer::Reject, Answer::Reject, Answer::Reject, Answer::Reject}));
    ports.push_back(nullptr);
    ports.push_back(std::make_unique<FakePort>(std::deque{Answer::Reject, Answer::Accept}));

    // The silent board holds its thread until the station is stopped, and it is stopped
    // only once every other board has ended (the one whose port will not open too: its
    // failure, not the moment it began): so they ended without waiting for it.
    std::atomic<bool> cancel{false};
    const std::vector<RunnerBoard> boards = rig.Boards(ports);
    const auto others = {0, 2, 3, 4, 5};
    const std::vector<BoardResult> results = rig.station.Run(boards, cancel, [&] {
        bool allEnded = ports[1]->Waiting();
        for (const int k : others) {
            allEnded = allEnded && rig.observers[k]->m_ended;
        }
        if (allEnded) {
            cancel = true;
        }
    });

    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0].download.end, DownloadEnd::ReadFailed);
    EXPECT_EQ(results[0].download.failedOffset, 5);
    EXPECT_EQ(results[1].download.end, DownloadEnd::Cancelled);
    EXPECT_EQ(results[2].download.end, DownloadEnd::Written);
    EXPECT_EQ(results[3].download.end, DownloadEnd::Rejected);
    EXPECT_FALSE(results[4].opened);
    EXPECT_EQ(results[4].portError.what, OpenFailure::InUse);
    EXPECT_EQ(rig.observers[4]->m_portFailure, "port in use");
    EXPECT_EQ(results[5].download.end, DownloadEnd::Written);

    // Each board got its own whole download: the written ones the image byte for byte,
    // the one with a resend its first block twice.
    EXPECT_EQ(ports[2]->m_written, kImage);
    Bytes withResend(kImage.begin(), kImage.begin() + 5);
    withResend.insert(withResend.end(), kImage.begin(), kImage.end());
    EXPECT_EQ(ports[5]->m_written, withResend);
    EXPECT_EQ(ports[3]->m_written.size(), 4 * 5u);
    EXPECT_EQ(rig.observers[5]->m_blocks, 4);
    for (const int k : {0, 1, 2, 3, 5}) {
        EXPECT_TRUE(results[k].opened);
        EXPECT_TRUE(ports[k]->m_closed) << "board " << k;
        EXPECT_LE(results[k].startMs, results[k].endMs);
    }
}

TEST(BoardRunnerTest, CancelStopsEveryBoardAndLeavesBothLinesLow) {
    Rig rig;
    std::vector<std::unique_ptr<FakePort>> ports;
    for (int k = 0; k < 4; ++k) {
        // Each board waits for the reply to a different block when the user stops it.
        std::deque<Answer> script(static_cast<std::size_t>(k % 3), Answer::Accept);
        script.push_back(Answer::Silent);
        ports.push_back(std::make_unique<FakePort>(script));
    }
    std::atomic<bool> cancel{false};
    const std::vector<RunnerBoard> boards = rig.Boards(ports);
    const std::vector<BoardResult> results = rig.station.Run(boards, cancel, [&] {
        bool allWaiting = true;
        for (const auto& port : ports) {
            allWaiting = allWaiting && port->Waiting();
        }
        if (allWaiting) {
            cancel = true;  // as Ctrl-C does
        }
    });

    for (std::size_t k = 0; k < ports.size(); ++k) {
        SCOPED_TRACE("board " + std::to_string(k));
        EXPECT_EQ(results[k].download.end, DownloadEnd::Cancelled);
        EXPECT_TRUE(ports[k]->m_interrupted);
        EXPECT_TRUE(ports[k]->m_closed);
        const std::vector<std::string>& lines = ports[k]->m_lines;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
                    ElementsAre("RTS off", "DTR off"));
    }
}

TEST(BoardRunnerTest, CancelledBeforeAPortOpensStopsThatBoardToo) {
    Rig rig;
    std::vector<std::unique_ptr<FakePort>> ports;
    ports.push_back(std::make_unique<FakePort>());
    std::atomic<bool> cancel{true};
    const std::vector<BoardResult> results = rig.station.Run(rig.Boards(ports), cancel);
    EXPECT_EQ(results[0].download.end, DownloadEnd::Cancelled);
    EXPECT_TRUE(ports[0]->m_written.empty());
    EXPECT_TRUE(ports[0]->m_closed);
}

// A stop while ports are still opening (network ports connecting): each open is reached
// through its board's interrupter and ends at once, and those boards end as stopped, not as
// ports that failed; a board whose port opened after all is stopped too.
TEST(StationTest, CancelReachesPortsThatAreStillOpening) {
    Rig rig;
    FakePort opensAnyway;
    std::vector<RunnerBoard> boards;
    for (int k = 0; k < 3; ++k) {
        rig.observers.push_back(std::make_unique<Recorder>());
        boards.push_back(
            {[&opensAnyway, k](PortInterrupter& interrupter) -> OpenedPort {
                 // The open blocks until it is interrupted, as a connect does.
                 FakePort opening;
                 interrupter.Attach(opening);
                 {
                     std::unique_lock lock(opening.m_mutex);
                     opening.m_waiting = true;
                     opening.m_wake.wait(lock, [&] { return opening.m_interrupted; });
                 }
                 interrupter.Detach();
                 if (k == 2) {
                     return {std::unique_ptr<SerialPort>(new Rig::PortView(opensAnyway)), {}};
                 }
                 return {nullptr, {OpenFailure::Other, 0, "interrupted"}};
             },
             rig.observers.back().get()});
    }
    std::atomic<bool> cancel{false};
    int ticks = 0;
    const std::vector<BoardResult> results = rig.station.Run(
        boards, cancel, [&] { cancel = ++ticks >= 2; }, std::chrono::milliseconds(10));
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("board " + std::to_string(k));
        EXPECT_FALSE(results[k].opened);
        EXPECT_EQ(results[k].download.end, DownloadEnd::Cancelled);
        EXPECT_TRUE(rig.observers[k]->m_finished);
        EXPECT_EQ(rig.observers[k]->m_portFailure, "");
    }
    EXPECT_TRUE(results[2].opened);
    EXPECT_EQ(results[2].download.end, DownloadEnd::Cancelled);
    EXPECT_TRUE(opensAnyway.Interrupted());
    EXPECT_TRUE(opensAnyway.m_written.empty());
    EXPECT_TRUE(opensAnyway.m_closed);
}

}  // namespace
}  // namespace tamberlow::station
