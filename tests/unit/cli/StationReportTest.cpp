#include "cli/StationReport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/FlashReport.h"
#include "cli/StationView.h"
#include "messages/TextColumns.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

BoardEnd Ended(DownloadEnd end) {
    BoardEnd board;
    board.download.end = end;
    return board;
}

BoardEnd PortFailed() {
    BoardEnd board;
    board.portFailure = PortFailure{"port_open_failed", "통신 설정에 문제가 있습니다", "", 16};
    return board;
}

struct ExitCase {
    const char* name;
    std::vector<BoardEnd> boards;
    int exitCode;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class StationExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(StationExitCodeTest, FirstFailedBoardInTheOrderGivenDecides) {
    const ExitCase& c = GetParam();
    EXPECT_EQ(StationExitCode(c.boards), c.exitCode);
}

const BoardEnd kWritten = Ended(DownloadEnd::Written);

INSTANTIATE_TEST_SUITE_P(
    Runs, StationExitCodeTest,
    ::testing::Values(
        ExitCase{"AllWritten", {kWritten, kWritten, kWritten}, kExitWritten},
        // The first failure in the order given, not the first to happen or the worst.
        ExitCase{"FirstFailureCounts",
                 {kWritten, Ended(DownloadEnd::Rejected), Ended(DownloadEnd::NoReply)},
                 kExitRejected},
        ExitCase{"BoardProblemBeforeRejection",
                 {Ended(DownloadEnd::ReadFailed), Ended(DownloadEnd::Rejected)},
                 kExitBoardProblem},
        ExitCase{"PortThatWouldNotOpen", {kWritten, PortFailed(), kWritten}, kExitPort},
        // Ctrl-C decides once it stopped a board, whatever failed before.
        ExitCase{"InterruptedAfterAFailure",
                 {Ended(DownloadEnd::Rejected), kWritten, Ended(DownloadEnd::Cancelled)},
                 kExitInterrupted}),
    [](const auto& info) { return std::string(info.param.name); });

// The station's exit code: a record that could not be kept outweighs everything that
// happened to the boards, Ctrl-C included.
TEST(StationRunExitCodeTest, AMissingRecordWinsOverEveryOutcome) {
    using station::StationEnd;
    struct Case {
        const char* name;
        StationEnd end;
        station::Totals totals;
        int exitCode;
    };
    const Case cases[] = {
        {"all written", StationEnd::Stopped, {.written = 3}, kExitWritten},
        {"a failure", StationEnd::Stopped, {.written = 2, .failed = 1}, kExitBoardProblem},
        {"interrupted", StationEnd::Stopped, {.failed = 1, .interrupted = 1}, kExitInterrupted},
        {"record lost", StationEnd::RecordFailed, {.written = 1}, kExitRecordLost},
        {"record lost and interrupted",
         StationEnd::RecordFailed,
         {.written = 1, .failed = 1, .interrupted = 2},
         kExitRecordLost},
        {"watcher", StationEnd::WatcherFailed, {}, kExitPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StationRunExitCode({c.end, "", c.totals}), c.exitCode);
    }
}

// Late replies through a network port come from the round trip to its server, not from an
// adapter on this machine: the advice names what can be changed from where the user is.
TEST(LateReplyHintTest, TheAdviceFitsThePort) {
    DownloadOutcome outcome;
    outcome.lateReplies = {16, 16, 8, 512, 4'096, true};
    for (const char* local : {"/dev/ttyUSB0", "COM3 (/dev/ttyUSB2)", ""}) {
        SCOPED_TRACE(local);
        const std::string hint = LateReplyHint(outcome, local);
        EXPECT_NE(hint.find("replies came 8 ms later"), std::string::npos) << hint;
        EXPECT_NE(hint.find(LatencyTimerAdvice()), std::string::npos) << hint;
    }
    for (const char* network : {"rfc2217://10.0.0.5:3001", "RFC2217://[fe80::1]:4000"}) {
        SCOPED_TRACE(network);
        const std::string hint = LateReplyHint(outcome, network);
        EXPECT_NE(hint.find("replies came 8 ms later"), std::string::npos) << hint;
        EXPECT_NE(hint.find("round trip"), std::string::npos) << hint;
        EXPECT_EQ(hint.find("latency_timer"), std::string::npos) << hint;
        EXPECT_EQ(hint.find("Device Manager"), std::string::npos) << hint;
    }
    outcome.lateReplies.late = false;
    EXPECT_EQ(LateReplyHint(outcome, "rfc2217://10.0.0.5:3001"), "");
}

TEST(DisplayWidthTest, HangulTakesTwoColumns) {
    EXPECT_EQ(DisplayWidth("COM1"), 4u);
    EXPECT_EQ(DisplayWidth("통신 설정"), 9u);
    EXPECT_EQ(DisplayWidth("Flash Writing이 완료되었습니다."), 31u);
    EXPECT_EQ(DisplayWidth("\xFF\xFE"), 2u);  // bytes that are not UTF-8: one column each
}

// The columns a terminal gives a character (as glibc's wcswidth counts them): marks that
// combine with the character before them and zero-width characters take none, emoji two.
TEST(DisplayWidthTest, MarksTakeNoColumnAndEmojiTwo) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t columns;
    };
    for (const Case& c : std::vector<Case>{
             {"an accent that combines", "Ce\u0301le\u0300ne", 6},
             {"Hangul as its letters (NFD): the vowel and the last consonant combine",
              "\u1112\u1161\u11AB\u1100\u1173\u11AF", 4},
             {"the same two syllables composed", "\uD55C\uAE00", 4},
             {"emoji", "\U0001F600\U0001F9EA", 4},
             {"a zero-width space and joiner", "a\u200Bb\u200Dc", 3},
             {"a variation selector", "\u2714\uFE0F", 1},
             {"full-width Latin", "\uFF46\uFF55", 4},
         }) {
        EXPECT_EQ(DisplayWidth(c.text), c.columns) << c.what;
    }
}

}  // namespace
}  // namespace tamberlow::cli
