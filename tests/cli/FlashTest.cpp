// `flash` and `demo` as a user meets them: the real tamberlow-cli process, talking through
// the real serial layer to a virtual board on a pseudo-terminal in this test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CliProcess.h"
#include "JsonCheck.h"
#include "TestFiles.h"
#include "board/VirtualBoard.h"

namespace tamberlow::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kWritten = "Flash Writing이 완료되었습니다.";
constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";
constexpr std::string_view kRejected = "CRC 에러. 파일이 손상되었습니다.";
constexpr std::string_view kFileNotFound = "에러 : 파일을 찾을 수 없습니다.";
constexpr std::string_view kUnreadable = "에러 : 파일을 읽을 수 없습니다.";
constexpr std::string_view kNoData = "에러 : 파일에 플래시 데이터가 없습니다.";
constexpr std::string_view kDamaged = "에러 : 파일이 손상되었습니다.";
constexpr std::string_view kTooLarge = "에러 : 파일이 너무 큽니다.";
constexpr std::string_view kPortSetup = "통신 설정에 문제가 있습니다";
constexpr std::string_view kInterrupted = "다운로드가 중단되었습니다.";
constexpr const char* kMissingPort = "/dev/tamberlow-test-no-such-port";

// Blocks at offsets 0 (18 bytes), 18 (302), 320 (3) and 323 (42): 365 bytes.
const std::vector<std::uint8_t> kImage = ImageOfBlocks({16, 300, 1, 40});

// Every line of a --json run, parsed; a line that is not a JSON object fails the test.
std::vector<JsonValue> Events(const std::string& out) {
    std::vector<JsonValue> events;
    for (const std::string& line : Lines(out)) {
        const std::optional<JsonValue> event = ParseJson(line);
        EXPECT_TRUE(event && event->kind == JsonValue::Kind::Object)
            << "not a JSON object: " << line;
        if (event) {
            events.push_back(*event);
        }
    }
    return events;
}

std::vector<JsonValue> EventsNamed(const std::vector<JsonValue>& events, const std::string& name) {
    std::vector<JsonValue> named;
    for (const JsonValue& event : events) {
        if (event.Str("event") == name) {
            named.push_back(event);
        }
    }
    return named;
}

// (attempt, reply) of each block event at `offset`; reply -1 for null.
std::vector<std::pair<int, int>> Attempts(const std::vector<JsonValue>& events, int offset) {
    std::vector<std::pair<int, int>> attempts;
    for (const JsonValue& block : EventsNamed(events, "block")) {
        if (block.Num("offset") == offset) {
            const JsonValue* reply = block.Get("reply");
            attempts.emplace_back(
                static_cast<int>(block.Num("attempt")),
                reply != nullptr && !reply->IsNull() ? static_cast<int>(reply->number) : -1);
        }
    }
    return attempts;
}

enum class FileKind { Image, Text, Missing, Directory };

struct FlashCase {
    const char* name;
    BoardOptions board;
    FileKind file = FileKind::Image;
    std::string text;            // for FileKind::Text
    const char* port = nullptr;  // nullptr: the board's
    int exitCode;
    std::string_view message;
    std::string outcome;
    std::string detail;  // in the text form: a line after the message holds this
    bool slow = false;   // run once, with --json only
    std::function<void(const std::vector<JsonValue>& events)> checkEvents;
};

void PrintTo(const FlashCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashOutcome : public ::testing::TestWithParam<FlashCase> {};

TEST_P(FlashOutcome, ExitCodeMessageAndJsonEvents) {
    const FlashCase& c = GetParam();
    TempDir dir;
    std::string file = dir.Path("missing.hex");
    if (c.file == FileKind::Image) {
        file = dir.Write("image.hex", HexText(kImage));
    } else if (c.file == FileKind::Text) {
        file = dir.Write("file.hex", c.text);
    } else if (c.file == FileKind::Directory) {
        file = dir.Path("");
    }

    for (const bool json : {false, true}) {
        if (c.slow && !json) {
            continue;
        }
        SCOPED_TRACE(json ? "--json" : "text");
        VirtualBoard board(c.board);
        ASSERT_TRUE(board.Start());
        std::vector<std::string> args{"flash", "--port", c.port ? c.port : board.SlavePath(), file};
        if (json) {
            args.push_back("--json");
        }
        const CliResult run = RunCli(args);
        board.Stop();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;

        if (!json) {
            if (c.exitCode == 0) {
                EXPECT_EQ(run.out, std::string(c.message) + "\n");
            } else {
                EXPECT_THAT(run.out, IsEmpty());
                EXPECT_THAT(Lines(run.err), Contains(std::string(c.message))) << run.err;
            }
            if (!c.detail.empty()) {
                EXPECT_THAT(Lines(run.err), Contains(HasSubstr(c.detail))) << run.err;
            }
        } else {
            EXPECT_THAT(run.err, IsEmpty());
            const std::vector<JsonValue> events = Events(run.out);
            ASSERT_GE(events.size(), 2u) << run.out;
            EXPECT_EQ(events.front().Str("event"), "started");
            const JsonValue& last = events.back();
            EXPECT_EQ(last.Str("event"), "finished");
            EXPECT_EQ(last.Str("outcome"), c.outcome);
            EXPECT_EQ(last.Num("exit_code"), c.exitCode);
            EXPECT_EQ(last.Str("message"), c.message);
            EXPECT_EQ(EventsNamed(events, "finished").size(), 1u);
            if (c.checkEvents) {
                c.checkEvents(events);
            }
        }

        if (c.exitCode == 0) {
            EXPECT_EQ(board.AcceptedImage(), kImage);
        } else if (c.exitCode == 3 || c.exitCode == 4 || c.exitCode == 5) {
            EXPECT_THAT(board.ReceivedBlocks(), IsEmpty()) << "nothing may be sent";
        }
    }
}

std::string TooLargeText() {
    std::string text;
    for (int i = 0; i < 262145; ++i) {
        text += "00\n";
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashOutcome,
    ::testing::Values(
        FlashCase{.name = "written",
                  .board = {},
                  .exitCode = 0,
                  .message = kWritten,
                  .outcome = "written",
                  .checkEvents =
                      [](const std::vector<JsonValue>& events) {
                          EXPECT_EQ(EventsNamed(events, "reset_done").size(), 1u);
                          const std::vector<JsonValue> loaded = EventsNamed(events, "loaded");
                          ASSERT_EQ(loaded.size(), 1u);
                          EXPECT_EQ(loaded[0].Num("bytes"), 365);
                          EXPECT_EQ(loaded[0].Str("verdict"), "ok");
                          const std::vector<JsonValue> blocks = EventsNamed(events, "block");
                          ASSERT_EQ(blocks.size(), 4u);
                          const int offsets[] = {0, 18, 320, 323};
                          const int lengths[] = {18, 302, 3, 42};
                          for (std::size_t i = 0; i < 4; ++i) {
                              EXPECT_EQ(blocks[i].Num("offset"), offsets[i]);
                              EXPECT_EQ(blocks[i].Num("length"), lengths[i]);
                              EXPECT_EQ(blocks[i].Num("attempt"), 1);
                              EXPECT_EQ(blocks[i].Num("reply"), 0x11);
                          }
                          const std::vector<JsonValue> progress = EventsNamed(events, "progress");
                          ASSERT_FALSE(progress.empty());
                          for (std::size_t i = 1; i < progress.size(); ++i) {
                              EXPECT_GT(progress[i].Num("percent"), progress[i - 1].Num("percent"));
                          }
                          EXPECT_EQ(progress.back().Num("percent"), 100);
                          EXPECT_EQ(progress.back().Num("bytes"), 365);
                          EXPECT_EQ(events.back().Num("bytes_written"), 365);
                          EXPECT_EQ(events.back().Num("blocks"), 4);
                      }},
        FlashCase{.name = "rejected_three_times_then_written",
                  .board = {.rejections = {{1, 3}}},
                  .exitCode = 0,
                  .message = kWritten,
                  .outcome = "written",
                  .checkEvents =
                      [](const std::vector<JsonValue>& events) {
                          const std::vector<std::pair<int, int>> expected{
                              {1, 0}, {2, 0}, {3, 0}, {4, 0x11}};
                          EXPECT_EQ(Attempts(events, 18), expected);
                          EXPECT_EQ(Attempts(events, 320).size(), 1u);
                      }},
        FlashCase{
            .name = "rejected_four_times",
            .board = {.rejections = {{1, 4}}},
            .exitCode = 6,
            .message = kRejected,
            .outcome = "rejected",
            .checkEvents =
                [](const std::vector<JsonValue>& events) {
                    const std::vector<std::pair<int, int>> expected{{1, 0}, {2, 0}, {3, 0}, {4, 0}};
                    EXPECT_EQ(Attempts(events, 18), expected);
                    EXPECT_EQ(events.back().Num("failed_offset"), 18);
                    EXPECT_EQ(events.back().Num("bytes_written"), 18);
                }},
        FlashCase{.name = "no_reply",
                  .board = {.silentFromBlock = 2},
                  .exitCode = 1,
                  .message = kBoardProblem,
                  .outcome = "no_reply",
                  .slow = true,
                  .checkEvents =
                      [](const std::vector<JsonValue>& events) {
                          const std::vector<std::pair<int, int>> expected{{1, -1}};
                          EXPECT_EQ(Attempts(events, 320), expected);
                          EXPECT_EQ(events.back().Num("failed_offset"), 320);
                      }},
        FlashCase{.name = "board_hangs_up",
                  .board = {.hangUpAfterBlock = 0},
                  .exitCode = 1,
                  .message = kBoardProblem,
                  .outcome = "read_failed"},
        FlashCase{.name = "missing_file",
                  .board = {},
                  .file = FileKind::Missing,
                  .exitCode = 4,
                  .message = kFileNotFound,
                  .outcome = "file_not_found",
                  .detail = "cannot open the file: No such file or directory",
                  .checkEvents =
                      [](const std::vector<JsonValue>& events) {
                          // The board is reset before the file is opened, as the dialog does.
                          EXPECT_EQ(EventsNamed(events, "reset_done").size(), 1u);
                          EXPECT_EQ(events.back().Num("os_error"), ENOENT);
                      }},
        // It opens, but every read of it fails: not a file without flash data.
        FlashCase{.name = "directory_as_the_file",
                  .board = {},
                  .file = FileKind::Directory,
                  .exitCode = 4,
                  .message = kUnreadable,
                  .outcome = "file_unreadable",
                  .detail = "cannot read the file: Is a directory; nothing was sent",
                  .checkEvents =
                      [](const std::vector<JsonValue>& events) {
                          EXPECT_EQ(EventsNamed(events, "reset_done").size(), 1u);
                          const std::vector<JsonValue> loaded = EventsNamed(events, "loaded");
                          ASSERT_EQ(loaded.size(), 1u);
                          EXPECT_EQ(loaded[0].Str("verdict"), "unreadable");
                          EXPECT_THAT(events.back().Str("reason"), HasSubstr("Is a directory"));
                          EXPECT_EQ(events.back().Num("os_error"), EISDIR);
                          EXPECT_EQ(events.back().Num("bytes_written"), 0);
                      }},
        FlashCase{.name = "file_without_data",
                  .board = {},
                  .file = FileKind::Text,
                  .text = " \n\t:100000000C94\n",
                  .exitCode = 5,
                  .message = kNoData,
                  .outcome = "file_empty"},
        FlashCase{.name = "damaged_file",
                  .board = {},
                  .file = FileKind::Text,
                  .text = "00 02 AA BB 00 05 01 02\n",
                  .exitCode = 5,
                  .message = kDamaged,
                  .outcome = "file_damaged"},
        FlashCase{.name = "file_too_large",
                  .board = {},
                  .file = FileKind::Text,
                  .text = TooLargeText(),
                  .exitCode = 5,
                  .message = kTooLarge,
                  .outcome = "file_too_large"},
        FlashCase{.name = "port_that_does_not_exist",
                  .board = {},
                  .port = kMissingPort,
                  .exitCode = 3,
                  .message = kPortSetup,
                  .outcome = "port_open_failed",
                  .checkEvents =
                      [](const std::vector<JsonValue>& events) {
                          ASSERT_EQ(events.size(), 2u);
                          EXPECT_THAT(events.back().Str("reason"), HasSubstr(kMissingPort));
                          EXPECT_EQ(events.back().Num("os_error"), ENOENT);
                      }}),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return info.param.name; });

// A file whose reading fails part way, as a failing disk or a network share that goes away
// makes it: the second read of the file fails, after its first 64 KiB were read. Those hold
// 85 whole blocks and end where a block ends, so the part read would pass for a whole image.
TEST(FlashFile, ReadErrorPartWaySendsNothing) {
    if (const std::string why = StraceUnusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    // A block of 255 payload bytes is 257 values, 771 characters; one blank first makes
    // 85 blocks exactly 65536 characters.
    std::string text = " " + HexText(ImageOfBlocks(std::vector<int>(120, 255)));
    std::replace(text.begin(), text.end(), '\n', ' ');
    ASSERT_EQ(text.find("00 FF ", 65536), 65536u);
    const std::string file = dir.Write("image.hex", text);

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        VirtualBoard board;
        ASSERT_TRUE(board.Start());
        std::vector<std::string> args{"flash", "--port", board.SlavePath(), file};
        if (json) {
            args.push_back("--json");
        }
        const CliResult run = RunCli(args, {.runner = ReadOfFileFails(file, 2)});
        board.Stop();
        EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
        EXPECT_THAT(board.ReceivedBlocks(), IsEmpty()) << "nothing may be sent";
        if (json) {
            const std::vector<JsonValue> events = Events(run.out);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().Str("outcome"), "file_unreadable");
            EXPECT_EQ(events.back().Num("exit_code"), 4);
            EXPECT_EQ(events.back().Str("message"), kUnreadable);
            EXPECT_EQ(events.back().Num("os_error"), EIO);
        } else {
            EXPECT_THAT(run.out, IsEmpty());
            const std::vector<std::string> lines = Lines(run.err);
            const auto message = std::find(lines.begin(), lines.end(), std::string(kUnreadable));
            ASSERT_NE(message, lines.end()) << run.err;
            ASSERT_NE(message + 1, lines.end());
            EXPECT_EQ(message[1], "cannot read the file: Input/output error; nothing was sent");
        }
    }
}

TEST(FlashPort, FailureIsTheSystemMessageThenTheReasonWithAHint) {
    const CliResult run = RunCli({"flash", "--port", kMissingPort, "any.hex"});
    EXPECT_EQ(run.exitCode, 3);
    const std::vector<std::string> lines = Lines(run.err);
    const auto message = std::find(lines.begin(), lines.end(), std::string(kPortSetup));
    ASSERT_NE(message, lines.end()) << run.err;
    ASSERT_NE(message + 1, lines.end());
    EXPECT_THAT(message[1], HasSubstr("cannot open " + std::string(kMissingPort) +
                                      ": No such file or directory"));
    EXPECT_THAT(message[1], HasSubstr("is the adapter plugged in?"));
}

// Names that the command line takes but that open no port: the port's reason, exit 3, never
// a usage error.
TEST(FlashPort, NamesWithoutAPortExit3WithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "COM0 names no device"},
        {"FT4ZK9AB", "serial number FT4ZK9AB"},
        {"rfc2217://127.0.0.1:9", "rfc2217://127.0.0.1:9"},
    };
    for (const auto& [port, reason] : cases) {
        const CliResult run = RunCli({"flash", "--port", port, "any.hex"});
        EXPECT_EQ(run.exitCode, 3) << port << ": " << run.err;
        EXPECT_THAT(Lines(run.err), Contains(std::string(kPortSetup))) << port;
        EXPECT_THAT(run.err, HasSubstr(reason)) << port;
    }
}

// A port that another program holds: the serial layer's exclusive open refuses it, and the
// hint says who is to blame.
TEST(FlashPort, BusyPortNamesAnotherProgram) {
    VirtualBoard board({.silentFromBlock = 0});
    ASSERT_TRUE(board.Start());
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    // The holder keeps the port while it waits for the reply that never comes.
    CliProcess holder({"flash", "--json", "--port", board.SlavePath(), file});
    ASSERT_TRUE(holder.WaitForOutput("\"event\":\"loaded\"", std::chrono::seconds(5)));
    const CliResult second = RunCli({"flash", "--port", board.SlavePath(), file});
    holder.Signal(SIGINT);
    EXPECT_EQ(second.exitCode, 3) << second.err;
    EXPECT_THAT(Lines(second.err), Contains(std::string(kPortSetup)));
    EXPECT_THAT(second.err, HasSubstr("another program holds the port"));
    EXPECT_EQ(holder.Finish().exitCode, 130);
}

// A program that holds the port without a lock or the exclusive flag (a plain serial
// monitor): the port is refused before it is opened, the holder named, and the board never
// hears of it (opening would have raised DTR and RTS under the holder).
TEST(FlashPort, PlainHolderIsNamedAndTheBoardUntouched) {
    VirtualBoard board;
    ASSERT_TRUE(board.Start());
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    ChildProcess holder({"sh", "-c", "exec 3<>'" + board.SlavePath() +
                                         "' && echo ready && exec sleep 30"});
    ASSERT_TRUE(holder.WaitForOutput("ready", std::chrono::seconds(5)));

    const CliResult run = RunCli({"flash", "--port", board.SlavePath(), file});
    holder.Signal(SIGKILL);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    const auto message = std::find(lines.begin(), lines.end(), std::string(kPortSetup));
    ASSERT_NE(message, lines.end()) << run.err;
    ASSERT_NE(message + 1, lines.end());
    EXPECT_THAT(message[1], HasSubstr(board.SlavePath() + " is in use by another program"));
    EXPECT_THAT(message[1], HasSubstr("another program holds the port: process " +
                                      std::to_string(holder.Pid()) + " (sleep 30)"));
    EXPECT_THAT(board.ReceivedBlocks(), IsEmpty());
}

// A user outside the group that owns the port: the hint names both ways in, the package's
// udev rule for the user at the desktop and the `dialout` group. Needs root to act as
// another user (as CI runs).
TEST(FlashPort, PermissionDeniedNamesTheUdevRuleAndTheDialoutGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    VirtualBoard board;  // its pseudo-terminal belongs to root, mode 0600 or 0620
    ASSERT_TRUE(board.Start());
    const CliResult run = RunCli({"flash", "--port", board.SlavePath(), "any.hex"},
                                 {.runner = {"runuser", "-u", "nobody", "--"}});
    if (run.exitCode == 126 || run.exitCode == 127) {
        GTEST_SKIP() << "nobody cannot run " TAMBERLOW_CLI_PATH ": " << run.err;
    }
    EXPECT_EQ(run.exitCode, 3) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    const auto message = std::find(lines.begin(), lines.end(), std::string(kPortSetup));
    ASSERT_NE(message, lines.end()) << run.err;
    ASSERT_NE(message + 1, lines.end());
    EXPECT_THAT(message[1], HasSubstr(board.SlavePath() + ": Permission denied"));
    EXPECT_THAT(message[1], HasSubstr("udev rule"));
    EXPECT_THAT(message[1], HasSubstr("`dialout` group"));
}

// The three forms of progress for the same download of the shipped sample image.
class FlashProgress : public ::testing::Test {
protected:
    CliResult Flash(const std::vector<std::string>& extra, const CliOptions& options = {}) {
        VirtualBoard board;
        EXPECT_TRUE(board.Start());
        std::vector<std::string> args{"flash", "--port", board.SlavePath(), TAMBERLOW_SAMPLE_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCli(args, options);
    }
};

TEST_F(FlashProgress, NotOnATerminalALineAtEachTenPercent) {
    const CliResult run = Flash({});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<int> tens;
    for (const std::string& line : Lines(run.err)) {
        int percent = -1;
        if (std::sscanf(line.c_str(), "%d%%", &percent) == 1 &&
            line.find("KiB/s") != std::string::npos) {
            tens.push_back(percent / 10);
        }
    }
    EXPECT_EQ(tens, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_EQ(run.out, std::string(kWritten) + "\n");
}

TEST_F(FlashProgress, OnATerminalOneBarRedrawnInPlace) {
    const CliResult run = Flash({}, {.stderrOnTerminal = true});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Each redraw starts with a carriage return; the bar never takes a line of its own.
    std::size_t redraws = 0;
    for (std::size_t at = run.err.find("\r["); at != std::string::npos;
         at = run.err.find("\r[", at + 1)) {
        ++redraws;
    }
    EXPECT_GE(redraws, 10u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("[##############################] 100%  29.7/29.7 KiB"));
    EXPECT_THAT(run.err, HasSubstr("KiB/s"));
    EXPECT_THAT(run.err, HasSubstr("left"));
    EXPECT_LT(std::count(run.err.begin(), run.err.end(), '\n'), 10) << "one line, not one per step";
    EXPECT_EQ(run.out, std::string(kWritten) + "\n");
}

TEST_F(FlashProgress, QuietShowsOnlyTheFinalMessage) {
    const CliResult run = Flash({"--quiet"}, {.stderrOnTerminal = true});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_EQ(run.out, std::string(kWritten) + "\n");
}

// Late replies: a board behind an adapter that holds each reply (--latency) gets one line
// after the download, and a JSON event before "finished"; the download ends as it would
// without. The board writes each page in 4.5 ms, as a real one does, which alone must not
// count as late.
struct LateCase {
    const char* name;
    bool pace;
    double latencyMs;
    bool hinted;
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kLateBlocks = 40;  // of 256 payload bytes: the page blocks of a real image
constexpr double kPageWriteMs = 4.5;

// A machine so busy that it alone holds each reply several ms (other programs taking the
// CPU from the board and the flasher) makes replies late that no adapter held: then whether
// the hint is missing cannot be told. `transferMs` is the time of `blocks` paced blocks.
bool TooBusyToTell(double transferMs, int blocks, double latencyMs) {
    // Per block: the drain's window, the block and its reply on the line, the board's write
    // and what the adapter holds; 4 ms more and a 1 ms timer comes close to a 10 ms wait.
    const double modelMs = 2.0 + (258 + 1) * 10 * 1000.0 / 115200 + kPageWriteMs + latencyMs;
    return transferMs / blocks > modelMs + 4.0;
}

class FlashLateReplies : public ::testing::TestWithParam<LateCase> {};

TEST_P(FlashLateReplies, HintOnlyWhenTheAdapterHoldsTheReplies) {
    const LateCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.Write(
        "pages.hex", HexText(ImageOfBlocks(std::vector<int>(kLateBlocks, 256))));
    BoardOptions options;
    options.paceWire = c.pace;
    options.writeTimeMs = c.pace ? kPageWriteMs : 0;
    options.latencyMs = c.latencyMs;

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        VirtualBoard board(options);
        ASSERT_TRUE(board.Start());
        std::vector<std::string> args{"flash", "--port", board.SlavePath(), file};
        const std::string records = dir.Path("records.jsonl");
        if (json) {
            args.insert(args.end(), {"--json", "--record", records});
        }
        const CliResult run = RunCli(args);
        board.Stop();
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

        if (!json) {
            // The text run (the first) tells how long the transfer took: "... in 40 blocks,
            // 1.3 s". Too long, and neither run can show a missing hint.
            double seconds = 0;
            for (const std::string& line : Lines(run.err)) {
                const std::size_t at = line.find(" blocks, ");
                if (at != std::string::npos) {
                    seconds = std::stod(line.substr(at + 9));
                }
            }
            EXPECT_GT(seconds, 0) << run.err;
            if (!c.hinted && c.pace && TooBusyToTell(seconds * 1000, kLateBlocks, c.latencyMs)) {
                GTEST_SKIP() << "the machine added its own wait: " << seconds << " s for "
                             << kLateBlocks << " blocks";
            }
            EXPECT_EQ(run.out, std::string(kWritten) + "\n");
            std::vector<std::string> hints;
            for (const std::string& line : Lines(run.err)) {
                if (line.find("latency timer") != std::string::npos) {
                    hints.push_back(line);
                }
            }
            if (!c.hinted) {
                EXPECT_THAT(hints, IsEmpty()) << run.err;
                continue;
            }
            ASSERT_EQ(hints.size(), 1u) << run.err;
            // The last line, after the message's detail: "replies came N ms later ...".
            EXPECT_EQ(Lines(run.err).back(), hints[0]);
            EXPECT_THAT(hints[0], StartsWith("replies came "));
            EXPECT_THAT(hints[0], HasSubstr("median of the first 16 blocks"));
            EXPECT_THAT(hints[0], HasSubstr("latency_timer"));
            continue;
        }
        const std::vector<JsonValue> events = Events(run.out);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().Str("event"), "finished");
        EXPECT_EQ(events.back().Str("outcome"), "written");
        const std::vector<JsonValue> late = EventsNamed(events, "late_replies");
        // The attempt's record keeps the median lateness, or null.
        std::ifstream recordFile(records);
        std::string line;
        ASSERT_TRUE(std::getline(recordFile, line)) << "no record";
        const std::optional<JsonValue> record = ParseJson(line);
        ASSERT_TRUE(record && record->Get("late_reply_ms") != nullptr) << line;
        if (!c.hinted) {
            EXPECT_THAT(late, IsEmpty()) << run.out;
            EXPECT_TRUE(record->Get("late_reply_ms")->IsNull()) << line;
            continue;
        }
        ASSERT_FALSE(late.empty()) << run.out;
        EXPECT_EQ(record->Num("late_reply_ms"), late[0].Num("median_excess_ms")) << line;
        ASSERT_EQ(late.size(), 1u) << run.out;
        EXPECT_EQ(events[events.size() - 2].Str("event"), "late_replies");
        // 16 ms held plus the 4.5 ms page write, beyond the line's 22.5 ms a block; more
        // only when the machine is busy.
        EXPECT_GE(late[0].Num("median_excess_ms"), 19);
        EXPECT_EQ(late[0].Num("blocks_measured"), 16);
        EXPECT_GE(late[0].Num("late_blocks"), 12);
        EXPECT_EQ(late[0].Num("replies"), kLateBlocks);
        EXPECT_EQ(late[0].Num("estimated_cost_ms"),
                  late[0].Num("median_excess_ms") * kLateBlocks);
        EXPECT_THAT(late[0].Str("message"), StartsWith("replies came "));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, FlashLateReplies,
    ::testing::Values(LateCase{"PacedWith16MsLatency", true, 16, true},
                      LateCase{"PacedWith1MsLatency", true, 1, false},
                      LateCase{"Unpaced", false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while the board keeps the reply back: the download stops at once (not after the
// 8 s reply wait), the port is closed, and the exit code is 130.
TEST(FlashInterrupt, CtrlCStopsTheDownloadAndExits130) {
    VirtualBoard board({.silentFromBlock = 0});
    ASSERT_TRUE(board.Start());
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    CliProcess cli({"flash", "--json", "--port", board.SlavePath(), file});
    ASSERT_TRUE(cli.WaitForOutput("\"event\":\"loaded\"", std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the reply wait
    const auto interrupted = std::chrono::steady_clock::now();
    cli.Signal(SIGINT);
    const CliResult run = cli.Finish(std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - interrupted;

    EXPECT_EQ(run.exitCode, 130);
    EXPECT_LT(took, std::chrono::seconds(4));
    const std::vector<JsonValue> events = Events(run.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Str("outcome"), "cancelled");
    EXPECT_EQ(events.back().Num("exit_code"), 130);
    EXPECT_EQ(events.back().Str("message"), kInterrupted);

    // The port was closed: a new download can open it at once.
    const CliResult next = RunCli({"flash", "--port", board.SlavePath(), "/nonexistent.hex"});
    EXPECT_EQ(next.exitCode, 4) << next.err;
}

TEST(Demo, FlashesTheSampleAndTellsWhatTheBoardReceived) {
    const CliResult run = RunCli({"demo"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("virtual board on /dev/pts/"));
    EXPECT_THAT(run.err, HasSubstr("100%"));
    const std::vector<std::string> out = Lines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    EXPECT_EQ(out[0], kWritten);
    EXPECT_EQ(out[1], "the board received 118 blocks, 30380 bytes (0 sent again)");
    EXPECT_EQ(out[2], "what it accepted equals the image: 30380 bytes");
}

TEST(Demo, RefusedFileReachesNoBoard) {
    TempDir dir;
    const CliResult run = RunCli({"demo", dir.Write("damaged.hex", "00 09 01\n")});
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_THAT(Lines(run.err), Contains(std::string(kDamaged)));
    EXPECT_THAT(run.out, HasSubstr("the board received 0 blocks, 0 bytes"));
}

}  // namespace
}  // namespace tamberlow::test
