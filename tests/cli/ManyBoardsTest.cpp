// `flash` with several boards at once: the real tamberlow-cli against several tamberlow-board
// processes, each on its own pseudo-terminal, each recording what it received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JsonCheck.h"
#include "TestFiles.h"
#include "support/ChildProcess.h"

namespace tamberlow::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWritten = "Flash Writing이 완료되었습니다.";
constexpr std::string_view kDamaged = "에러 : 파일이 손상되었습니다.";
constexpr std::string_view kInterrupted = "다운로드가 중단되었습니다.";

// A tamberlow-board process and the record of every block it received.
class Board {
public:
    Board(const TempDir& dir, const std::vector<std::string>& options) {
        static int counter = 0;
        m_record = dir.Path("record-" + std::to_string(counter++) + ".txt");
        std::vector<std::string> command{TAMBERLOW_BOARD_PROGRAM, "--quiet", "--record", m_record};
        command.insert(command.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(command);
        m_port = m_process->FirstLine(std::chrono::seconds(5));
    }

    const std::string& Port() const { return m_port; }

    // The blocks received, resends included, in order.
    std::vector<Bytes> Received() const {
        std::vector<Bytes> blocks;
        std::ifstream in(m_record);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream values(line);
            Bytes block;
            unsigned value = 0;
            while (values >> std::hex >> value) {
                block.push_back(static_cast<std::uint8_t>(value));
            }
            blocks.push_back(block);
        }
        return blocks;
    }
    Bytes ReceivedBytes() const {
        Bytes all;
        for (const Bytes& block : Received()) {
            all.insert(all.end(), block.begin(), block.end());
        }
        return all;
    }

    // A board ends by itself once its host has opened the port and closed it again.
    bool EndsWithin(std::chrono::milliseconds timeout) {
        return m_process->Finish(timeout).exitCode == 0;
    }
    bool StillRunning() const { return kill(m_process->Pid(), 0) == 0; }

private:
    std::string m_record;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_port;
};

std::vector<std::unique_ptr<Board>> StartBoards(
    const TempDir& dir, const std::vector<std::vector<std::string>>& options) {
    std::vector<std::unique_ptr<Board>> boards;
    for (const std::vector<std::string>& board : options) {
        boards.push_back(std::make_unique<Board>(dir, board));
        EXPECT_THAT(boards.back()->Port(), StartsWith("/dev/"));
    }
    return boards;
}

std::vector<std::string> FlashCommand(const std::vector<std::unique_ptr<Board>>& boards,
                                      const std::string& file,
                                      const std::vector<std::string>& extra) {
    std::vector<std::string> command{TAMBERLOW_CLI_PATH, "flash"};
    for (const auto& board : boards) {
        command.push_back("--port");
        command.push_back(board->Port());
    }
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(file);
    return command;
}

std::vector<JsonValue> Events(const std::string& out) {
    std::vector<JsonValue> events;
    for (const std::string& line : Lines(out)) {
        const std::optional<JsonValue> event = ParseJson(line);
        EXPECT_TRUE(event && event->kind == JsonValue::Kind::Object) << "not JSON: " << line;
        if (event) {
            events.push_back(*event);
        }
    }
    return events;
}

// The events of one board, by their "port".
std::vector<JsonValue> EventsOf(const std::vector<JsonValue>& events, const std::string& port) {
    std::vector<JsonValue> mine;
    for (const JsonValue& event : events) {
        if (event.Str("port") == port) {
            mine.push_back(event);
        }
    }
    return mine;
}

std::vector<std::string> Names(const std::vector<JsonValue>& events) {
    std::vector<std::string> names;
    for (const JsonValue& event : events) {
        if (names.empty() || names.back() != event.Str("event")) {
            names.push_back(event.Str("event"));
        }
    }
    return names;
}

// Image blocks of 256 payload bytes.
Bytes Image(int blocks) {
    return ImageOfBlocks(std::vector<int>(static_cast<std::size_t>(blocks), 256));
}

TEST(ManyBoards, EveryBoardGetsTheWholeImageAndItsOwnEvents) {
    TempDir dir;
    const Bytes image = Image(12);
    const std::string file = dir.Write("image.hex", HexText(image));
    auto boards = StartBoards(dir, {{}, {"--reject", "3:2"}, {}, {"--stray", "2"}});
    const ProcessResult run = RunProcess(FlashCommand(boards, file, {"--json"}));

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    for (const auto& board : boards) {
        EXPECT_TRUE(board->EndsWithin(std::chrono::seconds(5))) << "port not closed";
    }
    // Every accepted block arrived whole and in order; the resent one is the same bytes.
    EXPECT_EQ(boards[0]->ReceivedBytes(), image);
    EXPECT_EQ(boards[2]->ReceivedBytes(), image);
    EXPECT_EQ(boards[3]->ReceivedBytes(), image);
    std::vector<Bytes> resent = boards[1]->Received();
    ASSERT_EQ(resent.size(), 14u);
    EXPECT_EQ(resent[3], resent[4]);
    EXPECT_EQ(resent[4], resent[5]);
    resent.erase(resent.begin() + 3, resent.begin() + 5);
    Bytes once;
    for (const Bytes& block : resent) {
        once.insert(once.end(), block.begin(), block.end());
    }
    EXPECT_EQ(once, image);

    const std::vector<JsonValue> events = Events(run.out);
    ASSERT_FALSE(events.empty());
    const JsonValue& summary = events.back();
    EXPECT_EQ(summary.Str("event"), "summary");
    EXPECT_EQ(summary.Str("outcome"), "written");
    EXPECT_EQ(summary.Num("exit_code"), 0);
    EXPECT_EQ(summary.Num("written"), 4);
    const JsonValue* results = summary.Get("boards");
    ASSERT_TRUE(results != nullptr);
    ASSERT_EQ(results->array.size(), 4u);
    for (std::size_t k = 0; k < boards.size(); ++k) {
        SCOPED_TRACE("board " + std::to_string(k));
        const std::string& port = boards[k]->Port();
        EXPECT_EQ(results->array[k].Str("port"), port) << "in the order given";
        EXPECT_EQ(results->array[k].Str("outcome"), "written");
        EXPECT_EQ(results->array[k].Num("bytes_written"), static_cast<double>(image.size()));
        EXPECT_EQ(results->array[k].Num("resends"), k == 1 ? 2 : 0);
        const std::vector<JsonValue> mine = EventsOf(events, port);
        const std::vector<std::string> names = Names(mine);
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
                  (std::vector<std::string>{"started", "reset_done", "loaded"}));
        EXPECT_EQ(std::count_if(mine.begin(), mine.end(),
                                [](const JsonValue& e) { return e.Str("event") == "block"; }),
                  k == 1 ? 14 : 12);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.front().Str("event"), "started");
        EXPECT_EQ(mine.back().Str("event"), "finished");
        EXPECT_EQ(mine.back().Str("outcome"), "written");
    }
    // Nothing but the summary goes without a port.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const JsonValue& e) { return e.Get("port") == nullptr; }),
              1);
}

// One run with a board of each kind of failure: each ends as it would alone, and the good
// boards are not held up by them: they take their own wire time, not the silent board's
// 8 s reply wait.
TEST(ManyBoards, EachFailureEndsAloneAndTheFirstInOrderSetsTheExitCode) {
    TempDir dir;
    const int blocks = 40;
    const Bytes image = Image(blocks);
    const std::string file = dir.Write("image.hex", HexText(image));
    const std::vector<std::string> paced{"--pace", "--write-time", "4.5"};
    auto boards = StartBoards(dir, {paced,
                                    {"--pace", "--silent-from", "3"},
                                    {"--pace", "--hang-up-after", "10"},
                                    {"--pace", "--reject", "0:4"},
                                    paced});
    const Clock::time_point start = Clock::now();
    const ProcessResult run = RunProcess(FlashCommand(boards, file, {"--json"}));
    const double wallS = std::chrono::duration<double>(Clock::now() - start).count();

    // The silent board (1) is the first to fail in the order given, though it fails last;
    // the rejecting board (6) fails first and is the last in the order given.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<JsonValue> events = Events(run.out);
    ASSERT_FALSE(events.empty());
    const JsonValue& summary = events.back();
    EXPECT_EQ(summary.Str("outcome"), "failed");
    EXPECT_EQ(summary.Num("written"), 2);
    const JsonValue* results = summary.Get("boards");
    ASSERT_TRUE(results != nullptr);
    ASSERT_EQ(results->array.size(), 5u);
    const std::vector<std::pair<std::string, int>> expected{
        {"written", 0}, {"no_reply", 1}, {"read_failed", 1}, {"rejected", 6}, {"written", 0}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE("board " + std::to_string(k));
        EXPECT_EQ(results->array[k].Str("outcome"), expected[k].first);
        EXPECT_EQ(results->array[k].Num("exit_code"), expected[k].second);
    }
    EXPECT_THAT(results->array[3].Str("reason"), HasSubstr("rejected 4 times in a row"));
    EXPECT_GE(wallS, 8.0) << "the silent board was given its whole reply wait";

    // The good boards: the image byte for byte, within their own time. Per block: 258 bytes
    // and the reply at 86.8 us each, the 2 ms drain window and the 4.5 ms write; then the
    // 1.2 s reset. The margin is for a busy machine, far below the silent board's 8 s.
    const double modelMs = 1200 + blocks * (259 * 0.0868 + 2 + 4.5);
    for (const std::size_t k : {0u, 4u}) {
        EXPECT_EQ(boards[k]->ReceivedBytes(), image) << "board " << k;
        EXPECT_LT(results->array[k].Num("ms"), modelMs + 1500) << "board " << k;
    }
    // The others: exactly as far as each got alone.
    const std::vector<Bytes> silent = boards[1]->Received();
    EXPECT_EQ(silent.size(), 4u);                  // blocks 0-2, then block 3 never answered
    EXPECT_EQ(boards[2]->Received().size(), 11u);  // blocks 0-10, then it hung up
    const std::vector<Bytes> rejected = boards[3]->Received();
    ASSERT_EQ(rejected.size(), 4u);  // block 0 four times
    EXPECT_EQ(rejected[0], rejected[3]);
}

TEST(ManyBoards, CtrlCStopsEveryBoardAndClosesEveryPort) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(Image(200)));
    // Two boards mid-transfer, one waiting for a reply that never comes.
    auto boards = StartBoards(dir, {{"--pace"}, {"--pace", "--silent-from", "0"}, {"--pace"}});
    ChildProcess cli(FlashCommand(boards, file, {"--json"}));
    for (const auto& board : {boards[0].get(), boards[2].get()}) {
        ASSERT_TRUE(cli.WaitForOutput("\"port\":\"" + board->Port() + "\",\"percent\":5",
                                      std::chrono::seconds(20)));
    }
    const Clock::time_point interrupted = Clock::now();
    cli.Signal(SIGINT);
    const ProcessResult run = cli.Finish(std::chrono::seconds(20));
    EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(2));

    EXPECT_EQ(run.exitCode, 130) << run.err;
    const std::vector<JsonValue> events = Events(run.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Str("outcome"), "cancelled");
    EXPECT_EQ(events.back().Str("message"), kInterrupted);
    for (const auto& board : boards) {
        const std::vector<JsonValue> mine = EventsOf(events, board->Port());
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.back().Str("outcome"), "cancelled") << board->Port();
        EXPECT_TRUE(board->EndsWithin(std::chrono::seconds(5)))
            << board->Port() << ": the port was not closed";
    }
}

enum class Given { Text, Missing, Directory };

struct RefusedCase {
    const char* name;
    Given given;
    std::string text;  // for Given::Text
    int exitCode;
    std::string outcome;
    std::string reason;  // part of the reason given for the file
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class ManyBoardsRefusedFile : public ::testing::TestWithParam<RefusedCase> {};

// The file is read and judged before any port is opened: no board is even reset.
TEST_P(ManyBoardsRefusedFile, TouchesNoBoard) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    const std::string file = c.given == Given::Missing     ? dir.Path("missing.hex")
                             : c.given == Given::Directory ? dir.Path("")
                                                           : dir.Write("f.hex", c.text);
    auto boards = StartBoards(dir, {{}, {}});
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        const ProcessResult run = RunProcess(FlashCommand(
            boards, file, json ? std::vector<std::string>{"--json"} : std::vector<std::string>{}));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        if (json) {
            const std::vector<JsonValue> events = Events(run.out);
            ASSERT_EQ(events.size(), 1u) << run.out;
            EXPECT_EQ(events[0].Str("event"), "summary");
            EXPECT_EQ(events[0].Str("outcome"), c.outcome);
            EXPECT_EQ(events[0].Num("exit_code"), c.exitCode);
            EXPECT_THAT(events[0].Str("reason"), HasSubstr(c.reason));
        } else {
            EXPECT_THAT(run.err, HasSubstr("no board was touched"));
            EXPECT_THAT(run.err, HasSubstr(c.reason));
        }
    }
    for (const auto& board : boards) {
        EXPECT_TRUE(board->StillRunning()) << "its port was opened";
        EXPECT_THAT(board->Received(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ManyBoardsRefusedFile,
    ::testing::Values(
        RefusedCase{"missing", Given::Missing, "", 4, "file_not_found",
                    "No such file or directory"},
        // It opens, but every read of it fails.
        RefusedCase{"directory", Given::Directory, "", 4, "file_unreadable", ": Is a directory"},
        RefusedCase{"damaged", Given::Text, "00 02 AA BB 00 05 01 02\n", 5, "file_damaged",
                    "inspect"},
        RefusedCase{"no_data", Given::Text, ":100000000C94\n", 5, "file_empty", "inspect"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file's second read fails, after its first 64 KiB were read: 85 whole blocks that would
// pass for the image. The run ends before any port is opened.
TEST(ManyBoards, ReadErrorPartWayTouchesNoBoard) {
    if (const std::string why = StraceUnusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    // One blank and 85 blocks of 257 values at 3 characters each: 65536 characters.
    std::string text = " " + HexText(ImageOfBlocks(std::vector<int>(120, 255)));
    std::replace(text.begin(), text.end(), '\n', ' ');
    ASSERT_EQ(text.find("00 FF ", 65536), 65536u);
    const std::string file = dir.Write("image.hex", text);
    auto boards = StartBoards(dir, {{}, {}});
    std::vector<std::string> command = ReadOfFileFails(file, 2);
    const std::vector<std::string> flash = FlashCommand(boards, file, {});
    command.insert(command.end(), flash.begin(), flash.end());

    const ProcessResult run = RunProcess(command);
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    const std::vector<std::string> err = Lines(run.err);
    EXPECT_THAT(err, Contains("에러 : 파일을 읽을 수 없습니다.")) << run.err;
    EXPECT_THAT(err, Contains(file + ": Input/output error"));
    EXPECT_THAT(run.err, HasSubstr("no board was touched"));
    for (const auto& board : boards) {
        EXPECT_TRUE(board->StillRunning()) << "its port was opened";
        EXPECT_THAT(board->Received(), IsEmpty());
    }
}

TEST(ManyBoards, DamagedFileGetsItsMessageOnce) {
    TempDir dir;
    const std::string file = dir.Write("f.hex", "00 05 01\n");
    auto boards = StartBoards(dir, {{}, {}});
    const ProcessResult run = RunProcess(FlashCommand(boards, file, {}));
    EXPECT_EQ(run.exitCode, 5);
    const std::vector<std::string> err = Lines(run.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), std::string(kDamaged)), 1) << run.err;
}

// One device named twice, in any two of its names, is a usage error: nothing is opened.
TEST(ManyBoards, OnePortNamedTwiceIsAUsageError) {
    TempDir dir;
    auto boards = StartBoards(dir, {{}, {}});
    const std::string file = dir.Write("image.hex", HexText(Image(2)));
    const std::string link = dir.Path("board-link");
    std::filesystem::create_symlink(boards[0]->Port(), link);
    for (const std::vector<std::string>& ports :
         {std::vector<std::string>{boards[0]->Port(), boards[1]->Port(), boards[0]->Port()},
          std::vector<std::string>{link, boards[1]->Port(), boards[0]->Port()}}) {
        std::vector<std::string> command{TAMBERLOW_CLI_PATH, "flash", "--json"};
        for (const std::string& port : ports) {
            command.push_back("--port");
            command.push_back(port);
        }
        command.push_back(file);
        const ProcessResult run = RunProcess(command);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_THAT(run.err, AllOf(HasSubstr(ports.front()), HasSubstr(ports.back()),
                                   HasSubstr("same port")))
            << run.err;
    }
    for (const auto& board : boards) {
        EXPECT_TRUE(board->StillRunning());
        EXPECT_THAT(board->Received(), IsEmpty());
    }
}

// Not on a terminal: every line of progress starts with its board's port; the summary on
// stdout is a table with a row per board, the reasons, and a count.
TEST(ManyBoards, LinesForALogAndASummaryTable) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(Image(30)));
    auto boards = StartBoards(dir, {{}, {"--reject", "5:4"}});
    const ProcessResult run = RunProcess(FlashCommand(boards, file, {}));
    EXPECT_EQ(run.exitCode, 6);

    std::map<std::string, std::vector<int>> tens;
    const std::vector<std::string> err = Lines(run.err);
    ASSERT_FALSE(err.empty());
    for (std::size_t i = 1; i < err.size(); ++i) {  // the first line says what goes where
        const std::string& line = err[i];
        const auto board = std::find_if(boards.begin(), boards.end(), [&](const auto& b) {
            return line.rfind(b->Port() + ": ", 0) == 0;
        });
        ASSERT_NE(board, boards.end()) << "a line without its port: " << line;
        int percent = -1;
        if (std::sscanf(line.c_str() + (*board)->Port().size() + 2, "%d%%", &percent) == 1) {
            tens[(*board)->Port()].push_back(percent / 10);
        }
    }
    EXPECT_THAT(tens[boards[0]->Port()], ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_THAT(tens[boards[1]->Port()], ElementsAreArray({1}));  // 5 of 30 blocks
    EXPECT_THAT(err, Contains(boards[0]->Port() + ": " + std::string(kWritten)));
    EXPECT_THAT(err, Contains(boards[1]->Port() + ": CRC 에러. 파일이 손상되었습니다."));

    const std::vector<std::string> out = Lines(run.out);
    const auto header = std::find_if(
        out.begin(), out.end(), [](const std::string& line) { return line.rfind("port", 0) == 0; });
    ASSERT_NE(header, out.end()) << run.out;
    ASSERT_GE(out.end() - header, 3);
    EXPECT_THAT(*header, AllOf(HasSubstr("outcome"), HasSubstr("message"), HasSubstr("bytes"),
                               HasSubstr("blocks"), HasSubstr("resends"), HasSubstr("time")));
    EXPECT_THAT(header[1], AllOf(StartsWith(boards[0]->Port()), HasSubstr("written"),
                                 HasSubstr("7740/7740"), HasSubstr("30/30")));
    EXPECT_THAT(header[2], AllOf(StartsWith(boards[1]->Port()), HasSubstr("rejected"),
                                 HasSubstr("1290/7740"), HasSubstr("5/30")));
    EXPECT_THAT(run.out, HasSubstr(boards[1]->Port() + ": the block at offset 1290 was "
                                                       "rejected 4 times in a row"));
    EXPECT_EQ(out.back(), "1 of 2 boards written; not written: " + boards[1]->Port());
}

// On a terminal: one line per board, redrawn in place by moving the cursor back up.
TEST(ManyBoards, OnATerminalOneLinePerBoardRedrawnInPlace) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(Image(60)));
    auto boards = StartBoards(dir, {{"--pace"}, {"--pace"}, {"--pace"}});
    std::vector<std::string> command = FlashCommand(boards, file, {});
    const ProcessResult run = RunProcess(command, {.stderrOnTerminal = true});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::size_t redraws = 0;
    for (std::size_t at = run.err.find("\033[3A"); at != std::string::npos;
         at = run.err.find("\033[3A", at + 1)) {
        ++redraws;
    }
    EXPECT_GE(redraws, 5u) << run.err;
    for (const auto& board : boards) {
        EXPECT_THAT(run.err, HasSubstr(board->Port()));
    }
    EXPECT_THAT(run.err, HasSubstr("KiB/s  0 resends"));
    EXPECT_THAT(run.out, HasSubstr("all 3 boards written"));
}

// A board that runs its application answers with text; the hint shows it, for one board
// and for many.
TEST(BoardHints, TextInsteadOfRepliesIsShown) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(Image(3)));
    const std::string hint = R"(the board answered with text, not with reply bytes: "ok>\r\n)";
    {
        auto boards = StartBoards(dir, {{"--reply-text", "ok>\\r\\n"}});
        const ProcessResult run = RunProcess(FlashCommand(boards, file, {}));
        EXPECT_EQ(run.exitCode, 6);
        EXPECT_THAT(run.err, HasSubstr(hint)) << run.err;
        EXPECT_THAT(run.err, HasSubstr("may not be in its bootloader"));
    }
    {
        auto boards = StartBoards(dir, {{}, {"--reply-text", "ok>\\r\\n"}});
        const ProcessResult run = RunProcess(FlashCommand(boards, file, {}));
        EXPECT_EQ(run.exitCode, 6);
        EXPECT_THAT(run.out, HasSubstr(boards[1]->Port() + ": " + hint)) << run.out;
    }
    {
        // A bootloader's own rejection byte is no text: no hint.
        auto boards = StartBoards(dir, {{"--reject", "0:4"}});
        const ProcessResult run = RunProcess(FlashCommand(boards, file, {}));
        EXPECT_EQ(run.exitCode, 6);
        EXPECT_THAT(run.err, Not(HasSubstr("answered with text")));
    }
}

// Of two written boards, the one behind an adapter that holds its replies gets the
// late-reply line in the summary, and a late_reply_ms in the JSON summary; the other none.
TEST(BoardHints, LateRepliesAreShownForTheirBoardOnly) {
    TempDir dir;
    constexpr int kBlocks = 40;
    const std::string file = dir.Write("image.hex", HexText(Image(kBlocks)));
    // A machine so busy that it alone holds each reply several ms makes the 1 ms board's
    // replies late too: then the missing hint cannot be checked. `ms` is the board's time
    // from open to close; per block the model is the drain's window, the line's time for
    // the block and its reply, the 4.5 ms write and the 1 ms latency.
    const auto tooBusy = [](double ms) {
        return (ms - 1200) / kBlocks > 2.0 + 259 * 10 * 1000.0 / 115200 + 4.5 + 1 + 4.0;
    };
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        auto boards = StartBoards(dir, {{"--pace", "--write-time", "4.5", "--latency", "16"},
                                        {"--pace", "--write-time", "4.5", "--latency", "1"}});
        const ProcessResult run =
            RunProcess(FlashCommand(boards, file, json ? std::vector<std::string>{"--json"}
                                                       : std::vector<std::string>{}));
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::string late = boards[1]->Port() + ": replies came";
        if (!json) {
            EXPECT_THAT(run.out, HasSubstr(boards[0]->Port() + ": replies came ")) << run.out;
            EXPECT_EQ(Lines(run.out).back(), "all 2 boards written");
            // The time column of the 1 ms board's row: "2.5 s".
            for (const std::string& row : Lines(run.out)) {
                if (row.rfind(boards[1]->Port() + " ", 0) == 0 && row.size() > 2) {
                    const double seconds = std::stod(row.substr(row.rfind(' ', row.size() - 3)));
                    if (!tooBusy(seconds * 1000)) {
                        EXPECT_THAT(run.out, Not(HasSubstr(late))) << run.out;
                    }
                }
            }
            continue;
        }
        const std::vector<JsonValue> events = Events(run.out);
        ASSERT_FALSE(events.empty());
        const JsonValue* results = events.back().Get("boards");
        ASSERT_TRUE(results != nullptr && results->array.size() == 2u) << run.out;
        EXPECT_GE(results->array[0].Num("late_reply_ms"), 19);
        const bool busy = tooBusy(results->array[1].Num("ms"));
        const JsonValue* none = results->array[1].Get("late_reply_ms");
        ASSERT_TRUE(none != nullptr);
        EXPECT_TRUE(none->IsNull() || busy) << run.out;
        int lateEvents = 0;
        for (const JsonValue& event : events) {
            if (event.Str("event") == "late_replies") {
                EXPECT_TRUE(event.Str("port") == boards[0]->Port() || busy) << run.out;
                ++lateEvents;
            }
        }
        EXPECT_GE(lateEvents, 1);
        EXPECT_TRUE(lateEvents == 1 || busy) << run.out;
    }
}

// A port that another program holds: the reason names that program, for one board and for
// one of several.
TEST(BoardHints, PortHeldByAnotherProgramIsNamed) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(Image(3)));
    auto boards = StartBoards(dir, {{"--silent-from", "0"}, {}});
    ChildProcess holder({TAMBERLOW_CLI_PATH, "flash", "--json", "--port", boards[0]->Port(), file});
    ASSERT_TRUE(holder.WaitForOutput("\"event\":\"loaded\"", std::chrono::seconds(5)));
    const std::string named = "process " + std::to_string(holder.Pid()) + " (" +
                              TAMBERLOW_CLI_PATH + " flash --json --port " + boards[0]->Port();

    const ProcessResult one =
        RunProcess({TAMBERLOW_CLI_PATH, "flash", "--port", boards[0]->Port(), file});
    EXPECT_EQ(one.exitCode, 3);
    EXPECT_THAT(one.err, HasSubstr(named)) << one.err;

    const ProcessResult many = RunProcess(FlashCommand(boards, file, {"--json"}));
    EXPECT_EQ(many.exitCode, 3);
    const std::vector<JsonValue> events = Events(many.out);
    ASSERT_FALSE(events.empty());
    const JsonValue* results = events.back().Get("boards");
    ASSERT_TRUE(results != nullptr && results->array.size() == 2u) << many.out;
    EXPECT_EQ(results->array[0].Str("outcome"), "port_open_failed");
    EXPECT_THAT(results->array[0].Str("reason"), HasSubstr(named));
    EXPECT_EQ(results->array[1].Str("outcome"), "written");
    holder.Signal(SIGINT);
    EXPECT_EQ(holder.Finish().exitCode, 130);
}

}  // namespace
}  // namespace tamberlow::test
