// The engine over the dialog's port (PortLink, SteadyClock) against the virtual
// board on a real pseudo-terminal. Each download starts with the 1.2 s board reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "serial/ComPort.h"
#include "serial/PortLink.h"
#include "download/Download.h"
#include "messages/Messages.h"
#include "TestSupport.h"
#include "board/VirtualBoard.h"

namespace tamberlow {
namespace {

using testing::Bytes;
using testing::Concat;
using ::testing::ElementsAreArray;
using testing::FlashFile;
using testing::MakeBlocks;
using testing::Stopwatch;

constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";

class RecordingObserver final : public DownloadObserver {
public:
    void OnResetDone() override { m_resetDoneMs = m_watch.Ms(); }
    void OnBlock(const BlockEvent& event) override { m_events.push_back(event); }
    void OnFinished(const DownloadOutcome&) override { m_finishedMs = m_watch.Ms(); }

    // From the end of the reset to the end of the download.
    double TransferMs() const { return m_finishedMs - m_resetDoneMs; }

    std::vector<BlockEvent> m_events;

private:
    Stopwatch m_watch;
    double m_resetDoneMs = 0;
    double m_finishedMs = 0;
};

class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override {
        CloseComPort();
        g_bComOpen = false;
        if (m_board) {
            m_board->Stop();
        }
    }

    // Starts a board and connects to it as the connect operation does.
    void Connect(BoardOptions options) {
        m_board = std::make_unique<VirtualBoard>(std::move(options));
        std::string error;
        ASSERT_TRUE(m_board->Start(&error)) << error;
        g_bComOpen = OpenComPort(m_board->SlavePath());
        ASSERT_TRUE(g_bComOpen) << ProcessComPort().LastError().text;
    }

    DownloadOutcome Download(const std::vector<Bytes>& blocks) {
        FlashFile file(blocks);
        PortLink link(ProcessComPort());
        SteadyClock clock;
        Downloader downloader(link, clock, m_observer);
        return downloader.Download(file.Path());
    }

    std::unique_ptr<VirtualBoard> m_board;
    RecordingObserver m_observer;
};

const std::vector<Bytes> kBlocks = MakeBlocks({256, 1, 255, 1000, 256, 2, 300});

TEST_F(EndToEndTest, AcceptedImageArrivesByteForByteInOrder) {
    Connect({});
    const DownloadOutcome outcome = Download(kBlocks);

    EXPECT_EQ(outcome.end, DownloadEnd::Written);
    EXPECT_EQ(outcome.ackedBytes, static_cast<int>(Concat(kBlocks).size()));
    EXPECT_EQ(m_board->ReceivedBlocks(), kBlocks);
    EXPECT_EQ(m_board->AcceptedImage(), Concat(kBlocks));
}

TEST_F(EndToEndTest, ResendsArriveIdentical) {
    BoardOptions options;
    options.rejections = {{0, 1}, {3, 3}};
    Connect(options);
    const DownloadOutcome outcome = Download(kBlocks);

    EXPECT_EQ(outcome.end, DownloadEnd::Written);
    const std::vector<Bytes> expected = {kBlocks[0], kBlocks[0], kBlocks[1], kBlocks[2],
                                         kBlocks[3], kBlocks[3], kBlocks[3], kBlocks[3],
                                         kBlocks[4], kBlocks[5], kBlocks[6]};
    EXPECT_EQ(m_board->ReceivedBlocks(), expected);
    EXPECT_EQ(m_board->AcceptedImage(), Concat(kBlocks));
    std::vector<int> attempts;
    for (const BlockEvent& event : m_observer.m_events) {
        attempts.push_back(event.attempt);
    }
    EXPECT_THAT(attempts, ElementsAreArray({1, 2, 1, 1, 1, 2, 3, 4, 1, 1, 1}));
}

TEST_F(EndToEndTest, FourRejectionsEndItAndNothingMoreIsSent) {
    BoardOptions options;
    options.rejections = {{2, 4}};
    options.rejectByte = 0x5A;
    Connect(options);
    const DownloadOutcome outcome = Download(kBlocks);

    EXPECT_EQ(outcome.end, DownloadEnd::Rejected);
    EXPECT_EQ(OutcomeMessage(outcome.end), "CRC 에러. 파일이 손상되었습니다.");
    EXPECT_EQ(outcome.failedOffset, static_cast<int>(kBlocks[0].size() + kBlocks[1].size()));
    const std::vector<Bytes> expected = {kBlocks[0], kBlocks[1], kBlocks[2],
                                         kBlocks[2], kBlocks[2], kBlocks[2]};
    EXPECT_EQ(m_board->ReceivedBlocks(), expected);
}

struct StrayCase {
    int strayBytes;
    bool paceWire;
};

std::string StrayName(const StrayCase& c) {
    return "Stray" + std::to_string(c.strayBytes) + (c.paceWire ? "Paced" : "");
}

void PrintTo(const StrayCase& c, std::ostream* os) {
    *os << StrayName(c);
}

class EndToEndStrayTest : public EndToEndTest, public ::testing::WithParamInterface<StrayCase> {};

// The stray bytes are never 0x11: a host that took one for a reply would resend blocks.
TEST_P(EndToEndStrayTest, StrayBytesAreDrainedNotTakenAsTheReply) {
    BoardOptions options;
    options.strayBytes = GetParam().strayBytes;
    options.paceWire = GetParam().paceWire;
    Connect(options);
    const DownloadOutcome outcome = Download(kBlocks);

    EXPECT_EQ(outcome.end, DownloadEnd::Written);
    EXPECT_EQ(m_board->ReceivedBlocks(), kBlocks);
    for (const BlockEvent& event : m_observer.m_events) {
        EXPECT_EQ(event.reply, std::optional<std::uint8_t>(kReplyAccepted));
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, EndToEndStrayTest,
                         ::testing::Values(StrayCase{3, false}, StrayCase{1, true},
                                           StrayCase{40, true}),
                         [](const auto& info) { return StrayName(info.param); });

TEST_F(EndToEndTest, EndlessOutputIsBounded) {
    BoardOptions options;
    options.endlessOutput = true;
    Connect(options);

    // The drain sees endless input only while the kernel keeps the pseudo-terminal's queue
    // filled. On a machine whose cores are saturated (sanitizer builds beside other jobs)
    // the kernel's pty worker can run more than 2 ms late; the drain then rightly ends and
    // the printed text is taken for replies. So every attempt must end promptly and never
    // count as written, and at least one of three must end on the drain's limit.
    bool endedOnTheLimit = false;
    for (int attempt = 0; attempt < 3 && !endedOnTheLimit; ++attempt) {
        m_observer = RecordingObserver();
        const DownloadOutcome outcome = Download(kBlocks);
        EXPECT_NE(outcome.end, DownloadEnd::Written);
        EXPECT_EQ(outcome.ackedBytes, 0);
        EXPECT_LT(m_observer.TransferMs(), 5000.0);
        if (outcome.end == DownloadEnd::EndlessInput) {
            endedOnTheLimit = true;
            EXPECT_EQ(OutcomeMessage(outcome.end), kBoardProblem);
            EXPECT_GE(m_observer.TransferMs(), 990.0);  // the drain's limit, in whole ms
        } else {
            EXPECT_EQ(outcome.end, DownloadEnd::Rejected) << OutcomeName(outcome.end);
        }
    }
    EXPECT_TRUE(endedOnTheLimit);
}

TEST_F(EndToEndTest, HangUpMidTransferEndsPromptlyWithTheBoardMessage) {
    BoardOptions options;
    options.hangUpAfterBlock = 2;
    Connect(options);
    const DownloadOutcome outcome = Download(kBlocks);

    EXPECT_EQ(outcome.end, DownloadEnd::ReadFailed);
    EXPECT_EQ(OutcomeMessage(outcome.end), kBoardProblem);
    EXPECT_EQ(outcome.ackedBytes,
              static_cast<int>(kBlocks[0].size() + kBlocks[1].size() + kBlocks[2].size()));
    EXPECT_LT(m_observer.TransferMs(), 1000.0);  // the reply wait would be 8 s
    EXPECT_EQ(m_board->ReceivedBlocks().size(), 3u);
    EXPECT_FALSE(m_board->Running());
}

// Waits out the whole 8 s reply wait (labelled slow in CTest).
TEST_F(EndToEndTest, SlowSilentBoardEndsAfterTheReplyWait) {
    BoardOptions options;
    options.silentFromBlock = 1;
    Connect(options);
    const DownloadOutcome outcome = Download(kBlocks);

    EXPECT_EQ(outcome.end, DownloadEnd::NoReply);
    EXPECT_EQ(OutcomeMessage(outcome.end), kBoardProblem);
    EXPECT_EQ(outcome.ackedBytes, static_cast<int>(kBlocks[0].size()));
    EXPECT_GE(m_observer.TransferMs(), 8000.0);
    EXPECT_LT(m_observer.TransferMs(), 9500.0);
    EXPECT_EQ(m_board->ReceivedBlocks().size(), 2u);
}

// Disconnect and connect again, as the dialog does: the same board serves the
// second download.
TEST_F(EndToEndTest, SecondSessionOnTheSameBoard) {
    Connect({});
    ASSERT_EQ(Download(kBlocks).end, DownloadEnd::Written);
    CloseComPort();
    g_bComOpen = OpenComPort(m_board->SlavePath());
    ASSERT_TRUE(g_bComOpen) << ProcessComPort().LastError().text;
    const std::vector<Bytes> second = MakeBlocks({17, 400});
    ASSERT_EQ(Download(second).end, DownloadEnd::Written);

    std::vector<Bytes> all = kBlocks;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(m_board->ReceivedBlocks(), all);
}

}  // namespace
}  // namespace tamberlow
