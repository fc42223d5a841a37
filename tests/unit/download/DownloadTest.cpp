/*
 * Runs the downloader against a scripted board in fake time, so waits of many seconds cost nothing
 * and each moment can be checked exactly. A test queues the board's replies in the link, and
 * `Rig::Run` puts the image text in a temporary file and downloads it. The link and the engine
 * share one clock: the link moves it forward by what a read would take, and the engine by its
 * sleeps. Afterwards the test compares the link's log and writes, the observer's events and the
 * returned outcome. Replies must be queued before the run, since a reply read that finds the
 * script empty counts as silence.
 */
#include "download/Download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "messages/Messages.h"

namespace tamberlow {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Fake time in microseconds; the engine sees whole milliseconds.
class FakeClock final : public Clock {
public:
    std::int64_t NowMs() override { return m_nMicros / 1000; }
    // Notes the mark even when it has already passed, but never turns the clock back; a late mark
    // is then a sleep of no length.
    void SleepUntilMs(std::int64_t mark) override {
        m_sleeps.push_back(mark);
        if (mark * 1000 > m_nMicros) {
            m_nMicros = mark * 1000;
        }
    }
    // Takes microseconds so that single bytes add up: twelve bytes of 87 us make 1044 us, and only
    // then has `NowMs` gone up by one.
    void Advance(std::int64_t micros) { m_nMicros += micros; }
    std::int64_t m_nMicros = 5'000'000;  // an arbitrary origin
    std::vector<std::int64_t> m_sleeps;
};

struct Silence {};    // no byte within the reply wait
struct PortFails {};  // the read fails (device gone)
// A line of text instead of a reply byte: its first byte is taken as the reply and the
// rest waits for the next drain, as from application firmware that answers every input.
struct Text {
    // Must hold at least one character, because `Read` takes the first without checking.
    std::string text;
};
using Reply = std::variant<std::uint8_t, Silence, PortFails, Text>;

// A scripted board. Reads made with the drain time-outs take stray bytes; reads made with
// the reply wait take the next scripted reply (silence once the script runs out). Every
// call is logged with the fake time so tests can check order and marks.
class FakeLink final : public Link {
public:
    explicit FakeLink(FakeClock& clock) : m_clock(clock) {}

    bool IsOpen() const override { return m_bOpen; }
    bool SetControlLine(ControlLine line, bool on) override {
        Log(std::string(line == ControlLine::Rts ? "RTS" : "DTR") + (on ? " on" : " off"));
        return false;  // the engine must not care
    }
    // Keeps the value because `Read` tells a drain read from a reply read by it alone.
    bool SetReadTimeouts(std::uint32_t ms) override {
        m_nTimeouts = ms;
        Log("timeouts " + std::to_string(ms));
        return false;
    }
    IoResult Read(std::span<std::uint8_t> buffer) override {
        // The engine is expected to read byte by byte. The script hands out one reply per read, so
        // a larger buffer would not fit it.
        EXPECT_EQ(buffer.size(), 1u);
        // The drain branch is left out of the log, so the logged steps stay the same however many
        // stray bytes a test queues.
        if (m_nTimeouts == kDrainTimeoutMs) {
            if (m_bEndless || !m_stray.empty()) {
                // Endless input answers each drain read with a byte and takes nothing from the
                // queue, so only the engine's own limit can end the drain.
                buffer[0] = m_bEndless ? 0x55 : m_stray.front();
                if (!m_bEndless)
                    m_stray.pop_front();
                // Ten bits per byte with start and stop bit: 10 / 115200 s is about 87 us.
                m_clock.Advance(87);  // one byte at 115200 8N1
                ++m_nDrained;
                return {true, 1};
            }
            // An empty drain read takes twice the 1 ms time-out, the same doubling a silent reply
            // read uses below.
            m_clock.Advance(2000);
            return {true, 0};
        }
        Log("read reply");
        // Stands when the script has run out, so a test of a silent board need not queue anything.
        Reply reply = Silence{};
        if (!m_replies.empty()) {
            reply = m_replies.front();
            m_replies.pop_front();
        }
        if (std::holds_alternative<PortFails>(reply)) {
            // Reported as a failed read, unlike silence, which is a successful read of no bytes.
            // No time passes here.
            return {false, 0};
        }
        if (std::holds_alternative<Silence>(reply)) {
            // With the 4000 ms reply wait this is 2 x 4000 x 1000 = 8,000,000 us, the 8 seconds
            // that the silent-board test expects.
            m_clock.Advance(2 * m_nTimeouts * 1000);
            return {true, 0};
        }
        if (m_replyDelayUs) {
            // Uses the length of the block last written, so a block must have gone out before a
            // reply is read. The counter is raised afterwards, which makes n start at 0.
            m_clock.Advance(m_replyDelayUs(m_nAnswered, m_writes.back().size()));
        }
        ++m_nAnswered;
        if (const Text* text = std::get_if<Text>(&reply)) {
            buffer[0] = static_cast<std::uint8_t>(text->text.front());
            // The rest goes behind whatever is already waiting and is met by the drain before the
            // next block, or never, if the download ends with this reply.
            m_stray.insert(m_stray.end(), text->text.begin() + 1, text->text.end());
            return {true, 1};
        }
        buffer[0] = std::get<std::uint8_t>(reply);
        return {true, 1};
    }
    IoResult Write(std::span<const std::uint8_t> data) override {
        Log("write " + std::to_string(data.size()));
        m_writes.emplace_back(data.begin(), data.end());
        // Raised after the bytes are recorded, as if the user cancelled while the block was on its
        // way; the reply to that block can still be read.
        if (m_pCancelAfterWrite != nullptr) {
            m_pCancelAfterWrite->store(true);
        }
        // Reports the whole block as written, so no test here meets a short or failed write.
        return {true, data.size()};
    }

    // Fills two lists in step: entry i of `m_logTimes` is the fake time of entry i of `m_log`.
    void Log(const std::string& what) {
        m_log.push_back(what);
        m_logTimes.push_back(m_clock.NowMs());
    }

    // Not owned: the clock has to outlive the link.
    FakeClock& m_clock;
    bool m_bOpen = true;
    bool m_bEndless = false;
    // Any start value but the drain time-out will do; the engine sets its own before it reads.
    std::uint32_t m_nTimeouts = 2000;
    // Bytes waiting at the port. Tests may fill it beforehand, and `Text` replies add to it.
    std::deque<std::uint8_t> m_stray;
    std::deque<Reply> m_replies;
    std::vector<Bytes> m_writes;
    std::vector<std::string> m_log;
    std::vector<std::int64_t> m_logTimes;
    int m_nDrained = 0;
    // Not owned; null leaves cancelling out of the test.
    std::atomic<bool>* m_pCancelAfterWrite = nullptr;
    // When set: how long the n-th reply byte (0-based, resends included) takes to come back
    // after the write of its block of `length` bytes, in us.
    std::function<std::int64_t(int n, std::size_t length)> m_replyDelayUs;
    // Counts reply bytes handed out, rejections included; silence and failed reads do not count.
    int m_nAnswered = 0;
};

// Keeps the calls in two forms: `m_events` holds reset, progress and finish in one sequence so
// that their order can be checked, while blocks go to a list of their own and do not appear in
// that sequence.
class RecordingObserver final : public DownloadObserver {
public:
    void OnResetDone() override { m_events.push_back("reset done"); }
    void OnBlock(const BlockEvent& event) override { m_blocks.push_back(event); }
    void OnProgress(int percent, int, int) override {
        m_progress.push_back(percent);
        m_events.push_back("progress " + std::to_string(percent));
    }
    void OnFinished(const DownloadOutcome& outcome) override {
        m_events.push_back(std::string("finished ") + std::string(OutcomeName(outcome.end)));
        // Counted separately so that a test can require exactly one finish per download, whichever
        // way it ended.
        ++m_nFinished;
    }
    std::vector<std::string> m_events;
    std::vector<int> m_progress;
    std::vector<BlockEvent> m_blocks;
    int m_nFinished = 0;
};

class TempFile {
public:
    // Tests run as parallel processes: a random name keeps their files apart.
    explicit TempFile(const std::string& text) {
        // One generator for the process, drawn from twice for each name.
        static std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("tamberlow_download_" + std::to_string(random()) + "_" +
                  std::to_string(random()) + ".hex");
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before anything opens the file. Binary mode keeps line ends as given.
        std::ofstream(m_path, std::ios::binary) << text;
    }
    ~TempFile() {
        // The overload with an error code does not throw when removal fails, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    std::string Path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// Each block is two header bytes, the payload length with the high byte first, and then the
// payload: 00 03 announces three bytes, 00 01 one. That is 5 + 3 = 8 bytes for the image, and the
// header goes on the wire with the payload.
const std::string kTwoBlocks = "00 03 0A 0B 0C 00 01 FF";
const Bytes kBlock0 = {0x00, 0x03, 0x0A, 0x0B, 0x0C};
const Bytes kBlock1 = {0x00, 0x01, 0xFF};
// The third block adds 4 bytes: 12 in all, the divisor behind the progress figures of the
// three-block case.
const std::string kThreeBlocks = kTwoBlocks + " 00 02 AA BB";
const Bytes kBlock2 = {0x00, 0x02, 0xAA, 0xBB};

// Members are built in the order of their declaration. The link needs the clock, and the
// downloader needs link, clock and observer, so the clock has to stay first and the downloader
// last.
struct Rig {
    Rig() : link(clock), downloader(link, clock, observer) {}
    DownloadOutcome Run(const std::string& text) {
        // Lives until `Download` has returned, then its destructor removes the file.
        TempFile file(text);
        return downloader.Download(file.Path());
    }
    FakeClock clock;
    FakeLink link;
    RecordingObserver observer;
    Downloader downloader;
};

TEST(DownloadTest, ResetsTheBoardOnTheMarksBeforeOpeningTheFile) {
    Rig rig;
    rig.link.m_replies = {std::uint8_t{0x11}, std::uint8_t{0x11}};
    const std::int64_t t0 = rig.clock.NowMs();
    rig.Run(kTwoBlocks);

    // Stops the test here if the log is too short, because the ranges below would otherwise run
    // past its end.
    ASSERT_GE(rig.link.m_log.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(rig.link.m_log.begin(), rig.link.m_log.begin() + 5),
                ElementsAre("RTS on", "DTR on", "RTS off", "DTR off", "timeouts 1"));
    // Both lines go on at once, RTS drops after 500 ms and DTR after 1000 ms, and the first drain
    // starts at 1200 ms, once the board has had 200 ms to start.
    EXPECT_THAT(
        std::vector<std::int64_t>(rig.link.m_logTimes.begin(), rig.link.m_logTimes.begin() + 5),
        ElementsAre(t0, t0, t0 + 500, t0 + 1000, t0 + 1200));
    // The waits are sleeps until absolute marks, not polling.
    EXPECT_THAT(rig.clock.m_sleeps, ElementsAre(t0 + 500, t0 + 1000, t0 + 1200));
}

TEST(DownloadTest, EachBlockIsDrainedThenWrittenThenAnswered) {
    Rig rig;
    rig.link.m_replies = {std::uint8_t{0x11}, std::uint8_t{0x11}};
    rig.Run(kTwoBlocks);
    // Skips the four control-line entries of the reset. What remains is the same four steps per
    // block: short time-out for the drain, long one for the reply, write, read. The long time-out
    // is set before the write, so nothing stands between the write and the wait for its answer.
    const std::vector<std::string> afterReset(rig.link.m_log.begin() + 4, rig.link.m_log.end());
    EXPECT_THAT(afterReset, ElementsAre("timeouts 1", "timeouts 4000", "write 5", "read reply",
                                        "timeouts 1", "timeouts 4000", "write 3", "read reply"));
}

struct TransferCase {
    const char* name;
    std::string text;
    std::vector<Reply> replies;
    DownloadEnd end;
    std::vector<Bytes> writes;  // every block written, in order
    std::vector<int> progress;  // every position the bar was given
    int ackedBytes;
};

// GoogleTest finds this by the argument's type and shows the case's name in a failure instead of
// the raw bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferTest, WritesBlocksAndEndsAsTheRepliesSay) {
    const TransferCase& c = GetParam();
    Rig rig;
    // Copied from the vector because the link takes its replies from the front of a deque.
    rig.link.m_replies.assign(c.replies.begin(), c.replies.end());
    const DownloadOutcome outcome = rig.Run(c.text);

    EXPECT_EQ(outcome.end, c.end) << OutcomeName(outcome.end);
    EXPECT_EQ(rig.link.m_writes, c.writes);
    EXPECT_THAT(rig.observer.m_progress, ElementsAreArray(c.progress));
    EXPECT_EQ(outcome.ackedBytes, c.ackedBytes);
    EXPECT_EQ(rig.observer.m_nFinished, 1);
    // One block event per write, resends included, and also for a block that ended in silence or a
    // failed read.
    EXPECT_EQ(rig.observer.m_blocks.size(), c.writes.size());
}

// The byte that accepts a block. The cases below have 0x00, 0xFF and text characters all taken as
// rejections.
constexpr std::uint8_t kAck = 0x11;
constexpr std::uint8_t kNak = 0x00;

// The bar shows accepted bytes over image size, rounded down: 5 of 8 gives 62, 5 of 12 gives 41
// and 8 of 12 gives 66. A rejection repeats the position, and a written image ends with 100 and
// then 0. A block is sent at most four times, and an acceptance starts the count afresh. An image
// is checked whole before anything is sent: in "BlockRunsPastTheEnd" the first block is sound and
// an acceptance is waiting, yet nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Boards, TransferTest,
    ::testing::Values(
        TransferCase{"AcceptsEverything",
                     kTwoBlocks,
                     {kAck, kAck},
                     DownloadEnd::Written,
                     {kBlock0, kBlock1},
                     {0, 62, 100, 0},
                     8},
        TransferCase{"ThreeRejectionsThenAcceptance",
                     kTwoBlocks,
                     {kNak, std::uint8_t{0xFF}, kNak, kAck, kAck},
                     DownloadEnd::Written,
                     {kBlock0, kBlock0, kBlock0, kBlock0, kBlock1},
                     {0, 0, 0, 0, 62, 100, 0},
                     8},
        TransferCase{"FourRejectionsInARow",
                     kTwoBlocks,
                     {kAck, kNak, kNak, kNak, kNak},
                     DownloadEnd::Rejected,
                     {kBlock0, kBlock1, kBlock1, kBlock1, kBlock1},
                     {0, 62, 62, 62, 62},
                     5},
        TransferCase{"RejectionCountStartsAgainForEachBlock",
                     kThreeBlocks,
                     {kNak, kAck, kNak, kNak, kNak, kAck, kAck},
                     DownloadEnd::Written,
                     {kBlock0, kBlock0, kBlock1, kBlock1, kBlock1, kBlock1, kBlock2},
                     {0, 0, 41, 41, 41, 41, 66, 100, 0},
                     12},
        TransferCase{"SilentBoard",
                     kTwoBlocks,
                     {kAck, Silence{}},
                     DownloadEnd::NoReply,
                     {kBlock0, kBlock1},
                     {0, 62},
                     5},
        TransferCase{"PortFailsWhileWaiting",
                     kTwoBlocks,
                     {PortFails{}},
                     DownloadEnd::ReadFailed,
                     {kBlock0},
                     {0},
                     0},
        TransferCase{"EmptyFile", "", {}, DownloadEnd::FileEmpty, {}, {0}, 0},
        TransferCase{"ZeroXFile", "0x00 0x01 0xFF", {}, DownloadEnd::FileEmpty, {}, {0}, 0},
        TransferCase{"BlockRunsPastTheEnd",
                     "00 03 0A 0B 0C 00 05 FF",
                     {kAck},
                     DownloadEnd::FileDamaged,
                     {},
                     {0},
                     0},
        TransferCase{
            "LoneHeaderByte", "00 01 FF 00", {kAck}, DownloadEnd::FileDamaged, {}, {0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Attempts count from 1 and start again with the next block, so three rejections and an acceptance
// give 1 to 4, and the second block gives 1. Each event carries the reply to its own attempt: the
// fourth has the acceptance, the first a rejection.
TEST(DownloadTest, ResendsTheSameBytesWithTheAttemptNumber) {
    Rig rig;
    rig.link.m_replies = {kNak, kNak, kNak, kAck, kAck};
    rig.Run(kTwoBlocks);
    std::vector<int> attempts;
    for (const BlockEvent& event : rig.observer.m_blocks) {
        attempts.push_back(event.attempt);
    }
    EXPECT_THAT(attempts, ElementsAre(1, 2, 3, 4, 1));
    EXPECT_EQ(rig.observer.m_blocks[3].reply, kAck);
    EXPECT_EQ(rig.observer.m_blocks[0].reply, kNak);
}

TEST(DownloadTest, SilentBoardIsGivenTheWholeReplyWait) {
    Rig rig;
    const std::int64_t t0 = rig.clock.NowMs();
    // No replies are queued, so the first block already meets silence; that is why the failed
    // offset is 0.
    const DownloadOutcome outcome = rig.Run(kTwoBlocks);
    EXPECT_EQ(outcome.end, DownloadEnd::NoReply);
    EXPECT_EQ(outcome.failedOffset, 0);
    // 1200 ms of reset plus the 8000 ms the link spends on a silent read. It is a lower bound
    // because the drain before the block takes time as well.
    EXPECT_GE(rig.clock.NowMs() - t0, 1200 + 8000);
    EXPECT_EQ(OutcomeMessage(outcome.end), "오류 : 보드에 문제가 있을 수 있습니다");
}

TEST(DownloadTest, StrayBytesAreDrainedAndNeverTakenAsTheReply) {
    Rig rig;
    // An acceptance byte already waiting must not count for the block about to go.
    rig.link.m_stray = {kAck, kAck, 0x42};
    // Four rejections for the first block. Had a waiting 0x11 been taken as its reply, the second
    // block would have gone out and the rejections would have been spent differently.
    rig.link.m_replies = {kNak, kNak, kNak, kNak};
    const DownloadOutcome outcome = rig.Run(kTwoBlocks);
    EXPECT_EQ(outcome.end, DownloadEnd::Rejected);
    // The three bytes are gone before the first write; the drains before the resends find nothing
    // more.
    EXPECT_EQ(rig.link.m_nDrained, 3);
    EXPECT_EQ(rig.link.m_writes.size(), 4u);
    EXPECT_EQ(OutcomeMessage(outcome.end), "CRC 에러. 파일이 손상되었습니다.");
}

TEST(DownloadTest, EndlessInputGivesUpAfterTheDrainLimit) {
    Rig rig;
    rig.link.m_bEndless = true;
    // Acceptances are ready, so an engine that wrote in spite of the input would reach the end and
    // report a written image.
    rig.link.m_replies = {kAck, kAck};
    const std::int64_t start = rig.clock.NowMs();
    const DownloadOutcome outcome = rig.Run(kTwoBlocks);
    EXPECT_EQ(outcome.end, DownloadEnd::EndlessInput);
    EXPECT_TRUE(rig.link.m_writes.empty());
    // Takes off the reset, which leaves the time spent draining. Bytes arrive every 87 us, so the
    // limit is overrun by a fraction of a millisecond at most, well inside the 10 ms allowed
    // below.
    const std::int64_t drained = rig.clock.NowMs() - start - kResetDoneMs;
    EXPECT_GE(drained, kDrainLimitMs);
    EXPECT_LT(drained, kDrainLimitMs + 10);
    EXPECT_EQ(OutcomeMessage(outcome.end), "오류 : 보드에 문제가 있을 수 있습니다");
}

TEST(DownloadTest, WithoutAnOpenPortNothingIsTouched) {
    Rig rig;
    rig.link.m_bOpen = false;
    // The file does not exist either. That the closed port is reported shows it is checked first,
    // before the reset and before the file.
    const DownloadOutcome outcome = rig.downloader.Download("/nonexistent/file.hex");
    EXPECT_EQ(outcome.end, DownloadEnd::PortNotOpen);
    EXPECT_TRUE(rig.link.m_log.empty());
    EXPECT_TRUE(rig.clock.m_sleeps.empty());
    EXPECT_THAT(rig.observer.m_events, ElementsAre("finished port_not_open"));
    EXPECT_EQ(OutcomeMessage(outcome.end), "통신이 열리지 않았습니다.");
}

TEST(DownloadTest, MissingFileIsReportedAfterTheReset) {
    Rig rig;
    const DownloadOutcome outcome = rig.downloader.Download("/nonexistent/file.hex");
    EXPECT_EQ(outcome.end, DownloadEnd::FileNotFound);
    // The log ends with the reset: no time-out is set, so the drain never began.
    EXPECT_THAT(rig.link.m_log, ElementsAre("RTS on", "DTR on", "RTS off", "DTR off"));
    EXPECT_THAT(rig.observer.m_events, ElementsAre("reset done", "finished file_not_found"));
    EXPECT_EQ(OutcomeMessage(outcome.end), "에러 : 파일을 찾을 수 없습니다.");
}

TEST(DownloadTest, OversizedFileIsRefusedWithNothingWritten) {
    std::string text;
    // The loop runs to the capacity inclusive, which makes the image one byte too long. Digit
    // pairs need no space between them.
    for (int i = 0; i <= kImageCapacity; ++i) {
        text += "00";
    }
    Rig rig;
    const DownloadOutcome outcome = rig.Run(text);
    EXPECT_EQ(outcome.end, DownloadEnd::FileTooLarge);
    EXPECT_TRUE(rig.link.m_writes.empty());
    EXPECT_EQ(OutcomeMessage(outcome.end), "에러 : 파일이 너무 큽니다.");
}

TEST(DownloadTest, CompletionIsShownBeforeTheBarReturnsToZero) {
    Rig rig;
    rig.link.m_replies = {kAck, kAck};
    rig.Run(kTwoBlocks);
    ASSERT_GE(rig.observer.m_events.size(), 2u);
    // The last two events in this order: an observer that shows the result on finish does so while
    // the bar still stands at 100.
    EXPECT_THAT(
        std::vector<std::string>(rig.observer.m_events.end() - 2, rig.observer.m_events.end()),
        ElementsAre("finished written", "progress 0"));
}

// The same downloader runs twice, first with 12 bytes and then with 3. Anything left from the
// first image would show in the second's size, accepted bytes or last write. Three blocks and one
// more make the four writes.
TEST(DownloadTest, SecondDownloadCountsOnlyTheNewFile) {
    Rig rig;
    rig.link.m_replies = {kAck, kAck, kAck, kAck};
    EXPECT_EQ(rig.Run(kThreeBlocks).imageSize, 12);
    const DownloadOutcome second = rig.Run("00 01 77");
    EXPECT_EQ(second.end, DownloadEnd::Written);
    EXPECT_EQ(second.imageSize, 3);
    EXPECT_EQ(second.ackedBytes, 3);
    EXPECT_EQ(rig.link.m_writes.back(), (Bytes{0x00, 0x01, 0x77}));
    EXPECT_EQ(rig.link.m_writes.size(), 4u);
}

TEST(DownloadTest, CancelStopsBeforeTheNextBlock) {
    Rig rig;
    std::atomic<bool> cancel{false};
    rig.link.m_pCancelAfterWrite = &cancel;
    // Both blocks would be accepted, so only the flag, raised during the first write, can keep the
    // second from being sent.
    rig.link.m_replies = {kAck, kAck};
    rig.downloader.SetCancelFlag(&cancel);
    const DownloadOutcome outcome = rig.Run(kTwoBlocks);
    EXPECT_EQ(outcome.end, DownloadEnd::Cancelled);
    EXPECT_EQ(rig.link.m_writes.size(), 1u);
}

TEST(DownloadTest, ImageReadBeforehandGoesOnTheWireAsTheFileWould) {
    // A board that rejects twice, accepts, then rejects four times: every step of both forms.
    const std::vector<Reply> replies = {kNak, kNak, kAck, kNak, kNak, kNak, kNak};
    Rig fromFile;
    fromFile.link.m_replies.assign(replies.begin(), replies.end());
    const DownloadOutcome viaFile = fromFile.Run(kThreeBlocks);

    FlashImage image;
    // The load's verdict is handed over together with the image, since this form of `Download` has
    // no file to judge.
    const LoadResult load = image.LoadFromText(kThreeBlocks);
    Rig shared;
    shared.link.m_replies.assign(replies.begin(), replies.end());
    const DownloadOutcome viaImage = shared.downloader.Download(image, load);

    EXPECT_EQ(viaImage.end, DownloadEnd::Rejected);
    // Both rigs start at the same fake time, so even the moments of the log entries can be
    // compared directly.
    EXPECT_EQ(shared.link.m_log, fromFile.link.m_log);
    EXPECT_EQ(shared.link.m_logTimes, fromFile.link.m_logTimes);
    EXPECT_EQ(shared.link.m_writes, fromFile.link.m_writes);
    EXPECT_EQ(shared.observer.m_events, fromFile.observer.m_events);
    EXPECT_EQ(viaImage.ackedBytes, viaFile.ackedBytes);
    EXPECT_EQ(viaImage.imageSize, viaFile.imageSize);
    EXPECT_EQ(viaImage.blockCount, viaFile.blockCount);
    EXPECT_EQ(viaImage.failedOffset, viaFile.failedOffset);
}

TEST(DownloadTest, RefusedImageReadBeforehandSendsNothing) {
    FlashImage image;
    // The header announces five bytes and one follows. The download has to go by the verdict it is
    // given and send nothing.
    const LoadResult load = image.LoadFromText("00 05 01");
    Rig rig;
    const DownloadOutcome outcome = rig.downloader.Download(image, load);
    EXPECT_EQ(outcome.end, DownloadEnd::FileDamaged);
    EXPECT_TRUE(rig.link.m_writes.empty());
}

// A file read before the port was opened (to hash it) goes on the wire as the path form
// sends the file: the reset first, then the load and its verdict, the same blocks and events.
// What is sent is what was read, even when the file changed after the read.
TEST(DownloadTest, FileReadBeforehandIsLoadedAfterTheResetAndSentAsRead) {
    const std::vector<Reply> replies = {kNak, kAck, kAck, kAck};
    Rig fromPath;
    fromPath.link.m_replies.assign(replies.begin(), replies.end());
    fromPath.Run(kThreeBlocks);

    TempFile onDisk(kThreeBlocks);
    const FlashFile file = ReadFlashFile(onDisk.Path());
    // Replaces the file after the read. If the downloader opened it again, the image would be 3
    // bytes long and not 12.
    std::ofstream(onDisk.Path(), std::ios::binary | std::ios::trunc) << "00 01 77";
    Rig rig;
    rig.link.m_replies.assign(replies.begin(), replies.end());
    const DownloadOutcome outcome = rig.downloader.Download(file);

    EXPECT_EQ(outcome.end, DownloadEnd::Written);
    EXPECT_EQ(outcome.imageSize, 12);
    // The first block appears twice because the first reply is a rejection.
    EXPECT_THAT(rig.link.m_writes, ElementsAre(kBlock0, kBlock0, kBlock1, kBlock2));
    EXPECT_EQ(rig.link.m_log, fromPath.link.m_log);
    EXPECT_EQ(rig.link.m_logTimes, fromPath.link.m_logTimes);
    EXPECT_EQ(rig.observer.m_events, fromPath.observer.m_events);
}

// What could not be read is said where the path form says it: after the reset.
TEST(DownloadTest, FileReadBeforehandThatFailedEndsAfterTheReset) {
    struct Case {
        const char* name;
        FlashFile file;
        DownloadEnd end;
        int fileError;
    };
    FlashFile missing;
    missing.openError = ENOENT;
    FlashFile failed;
    failed.opened = true;
    // Judged by its bytes alone this would be a damaged image, with a lone header byte at the end.
    // The failed read has to win, or the user would be told that the file is bad.
    failed.bytes = "00 01 AA 00";  // a read failed where the second block's header goes on
    failed.readFailed = true;
    failed.readError = EIO;
    FlashFile tooLong;
    tooLong.opened = true;
    // A sound block in itself, so that only the `tooLong` mark can stop it from being sent.
    tooLong.bytes = "00 01 AA";
    tooLong.tooLong = true;
    // The system's error number is passed on where there is one; a file that is too long has none
    // and reports 0.
    for (const Case& c : {Case{"not opened", missing, DownloadEnd::FileNotFound, ENOENT},
                          Case{"read failed", failed, DownloadEnd::FileUnreadable, EIO},
                          Case{"too long", tooLong, DownloadEnd::FileTooLarge, 0}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const DownloadOutcome outcome = rig.downloader.Download(c.file);
        EXPECT_EQ(outcome.end, c.end);
        EXPECT_EQ(outcome.fileError, c.fileError);
        // Just the four reset steps are compared, so the test does not fix what else may be logged
        // after them.
        EXPECT_THAT(std::vector<std::string>(rig.link.m_log.begin(), rig.link.m_log.begin() + 4),
                    ElementsAre("RTS on", "DTR on", "RTS off", "DTR off"));
        EXPECT_TRUE(rig.link.m_writes.empty());
        ASSERT_FALSE(rig.observer.m_events.empty());
        EXPECT_EQ(rig.observer.m_events.front(), "reset done");
        EXPECT_EQ(rig.observer.m_events.back(), "finished " + std::string(OutcomeName(c.end)));
    }
}

struct BoardBytesCase {
    const char* name;
    std::vector<Reply> replies;
    DownloadEnd end;
    // Compared as a std::string with its length, so zero bytes count as content.
    std::string boardBytes;
};

void PrintTo(const BoardBytesCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardBytesTest : public ::testing::TestWithParam<BoardBytesCase> {};

TEST_P(BoardBytesTest, KeepsWhatTheFailedBlockDrewBack) {
    const BoardBytesCase& c = GetParam();
    Rig rig;
    rig.link.m_replies.assign(c.replies.begin(), c.replies.end());
    const DownloadOutcome outcome = rig.Run(kTwoBlocks);
    EXPECT_EQ(outcome.end, c.end);
    // Built from a pair of iterators, which keeps zero bytes; a C string would end at the first.
    EXPECT_EQ(std::string(outcome.boardBytes.begin(), outcome.boardBytes.end()), c.boardBytes);
}

// A text reply gives its first byte as the rejection and the rest to the drain before the resend,
// and both are kept. For "ok>\r\n" four times that makes three whole lines and the "o" of the
// fourth. With 100 characters the limit is reached within the first reply, so b, c and d leave no
// trace.
INSTANTIATE_TEST_SUITE_P(
    Boards, BoardBytesTest,
    ::testing::Values(
        // The text after the fourth reply is never drained: the download has ended.
        BoardBytesCase{"ApplicationAnswersWithText",
                       {Text{"ok>\r\n"}, Text{"ok>\r\n"}, Text{"ok>\r\n"}, Text{"ok>\r\n"}},
                       DownloadEnd::Rejected,
                       "ok>\r\nok>\r\nok>\r\no"},
        // Only the failed block's exchange: the first block's rejection is forgotten.
        BoardBytesCase{"RejectionsOfAnAcceptedBlockAreForgotten",
                       {std::uint8_t{'x'}, kAck, kNak, kNak, kNak, kNak},
                       DownloadEnd::Rejected,
                       std::string(4, '\0')},
        BoardBytesCase{"RejectionsBeforeSilence",
                       {kAck, std::uint8_t{'?'}, Silence{}},
                       DownloadEnd::NoReply,
                       "?"},
        BoardBytesCase{"KeptUpToTheLimit",
                       {Text{std::string(100, 'a')}, Text{"b"}, Text{"c"}, Text{"d"}},
                       DownloadEnd::Rejected,
                       std::string(kBoardBytesKept, 'a')},
        BoardBytesCase{"NothingWhenWritten", {kNak, kAck, kAck}, DownloadEnd::Written, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadTest, CancelDuringTheResetLeavesBothLinesLow) {
    Rig rig;
    // Raised before the download starts, so the reset itself runs with the flag set.
    std::atomic<bool> cancel{true};
    rig.downloader.SetCancelFlag(&cancel);
    const DownloadOutcome outcome = rig.Run(kTwoBlocks);
    EXPECT_EQ(outcome.end, DownloadEnd::Cancelled);
    // The reset still goes through its steps, so neither line stays on and holds the board. No
    // time-out follows, which shows that the flag stops the download before the first drain.
    EXPECT_THAT(rig.link.m_log, ElementsAre("RTS on", "DTR on", "RTS off", "DTR off"));
}

// `count` blocks of 256 payload bytes: 258 bytes on the wire each, as a 128 KiB image has.
std::string PageBlocks(int count) {
    std::string text;
    for (int k = 0; k < count; ++k) {
        // High byte first: 01 00 is 0x0100, or 256, the number of payload bytes the loop below
        // adds.
        text += "01 00";
        for (int i = 0; i < 256; ++i) {
            text += " 5A";
        }
        text += "\n";
    }
    return text;
}

struct LateReplyCase {
    const char* name;
    int blocks;
    // Beyond the line's own time for the block and its reply, the n-th reply takes this, in us.
    std::function<std::int64_t(int n)> extraUs;
    bool late;
    int medianExcessMs;  // judged within 1 ms: the engine's clock counts whole milliseconds
    // How many replies went into the median: 16 at most in these cases, fewer when the image has
    // fewer blocks.
    int measured;
};

void PrintTo(const LateReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class LateReplyTest : public ::testing::TestWithParam<LateReplyCase> {};

TEST_P(LateReplyTest, JudgesTheFirstRepliesAgainstTheLineTime) {
    const LateReplyCase& c = GetParam();
    Rig rig;
    rig.link.m_replies.assign(static_cast<std::size_t>(c.blocks), kAck);
    // Makes each reply exactly as late as the case says: the line's time for the block and one
    // reply byte, 258 + 1 bytes here, plus the extra. The engine should subtract the first part
    // and find the second.
    rig.link.m_replyDelayUs = [&c](int n, std::size_t length) {
        return LineTimeUs(static_cast<int>(length) + 1) + c.extraUs(n);
    };
    const DownloadOutcome outcome = rig.Run(PageBlocks(c.blocks));

    ASSERT_EQ(outcome.end, DownloadEnd::Written);  // late or not, never a failure
    const LateReplies& late = outcome.lateReplies;
    EXPECT_EQ(late.late, c.late);
    EXPECT_NEAR(late.medianExcessMs, c.medianExcessMs, 1);
    EXPECT_EQ(late.measured, c.measured);
    EXPECT_EQ(late.replies, c.blocks);
    // The cost is spread over all replies and not just the measured ones: a median of 16 ms over
    // 20 blocks is 320 ms.
    EXPECT_EQ(late.estimatedCostMs, std::int64_t{late.medianExcessMs} * c.blocks);
}

// An excess of 5 or 6 ms is not late and 16 ms is, so a board's own page write raises no alarm.
// The median alone does not decide: with ten of sixteen replies at 16 ms, the eighth and ninth in
// order are both 16, and the verdict is still not late. Nor do four replies suffice, though each
// is 16 ms late.
INSTANTIATE_TEST_SUITE_P(
    Adapters, LateReplyTest,
    ::testing::Values(
        LateReplyCase{"OnTime", 20, [](int) { return 300; }, false, 0, 16},
        LateReplyCase{"Steady16MsLate", 20, [](int) { return 16'000; }, true, 16, 16},
        LateReplyCase{"PageWriteAnd16MsTimer", 20, [](int) { return 20'500; }, true, 20, 16},
        // A board's own flash page write: a few ms on every block.
        LateReplyCase{"PageWriteOf5Ms", 20, [](int) { return 5'000; }, false, 5, 16},
        LateReplyCase{"PageWriteAnd1MsTimer", 20, [](int) { return 6'000; }, false, 6, 16},
        // 4 of the first 16 replies slow (blocks 0, 5, 10, 15), the rest on time.
        LateReplyCase{"AFewSlowBlocks", 20, [](int n) { return n % 5 == 0 ? 30'000 : 1'000; },
                      false, 1, 16},
        // The median is 16 ms, but only 10 of 16 replies are late: not steady.
        LateReplyCase{"LateForTenOfSixteen", 20, [](int n) { return n < 10 ? 16'000 : 1'000; },
                      false, 16, 16},
        // Only the first 16 replies are judged.
        LateReplyCase{"LateOnlyAfterTheFirstSixteen", 40,
                      [](int n) { return n < 16 ? 1'000 : 16'000; }, false, 1, 16},
        // Too few replies to judge.
        LateReplyCase{"FourBlocksOnly", 4, [](int) { return 16'000; }, false, 16, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadTest, ResentBlocksCountInTheCostOfLateReplies) {
    Rig rig;
    rig.link.m_replies.assign(12, kAck);
    // Put in at index 3, so the fourth block is rejected twice and sent three times: 12 + 2 = 14
    // replies, few enough for all of them to be measured.
    rig.link.m_replies.insert(rig.link.m_replies.begin() + 3, {kNak, kNak});
    rig.link.m_replyDelayUs = [](int, std::size_t length) {
        return LineTimeUs(static_cast<int>(length) + 1) + 16'000;
    };
    const DownloadOutcome outcome = rig.Run(PageBlocks(12));
    ASSERT_EQ(outcome.end, DownloadEnd::Written);
    EXPECT_TRUE(outcome.lateReplies.late);
    EXPECT_EQ(outcome.lateReplies.measured, 14);
    EXPECT_EQ(outcome.lateReplies.replies, 14);
    // Multiplied by 14 and not by the 12 blocks, because a resend waits for its late reply as
    // well.
    EXPECT_EQ(outcome.lateReplies.estimatedCostMs, outcome.lateReplies.medianExcessMs * 14);
}

}  // namespace
}  // namespace tamberlow
