// `flash --record` and `flash --expect-sha256`: the record file as an audit reads it, written
// by the real tamberlow-cli against virtual boards, and read back here with the tests' own
// strict JSON reader (not the program's).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "CliProcess.h"
#include "JsonCheck.h"
#include "TestFiles.h"
#include "Version.h"
#include "board/VirtualBoard.h"

namespace tamberlow::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using WallClock = std::chrono::system_clock;

constexpr std::string_view kWritten = "Flash Writing이 완료되었습니다.";
constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";
constexpr std::string_view kRejected = "CRC 에러. 파일이 손상되었습니다.";
constexpr std::string_view kDamaged = "에러 : 파일이 손상되었습니다.";
constexpr std::string_view kPortSetup = "통신 설정에 문제가 있습니다";
constexpr const char* kMissingPort = "/dev/tamberlow-test-no-such-port";

// Blocks at offsets 0 (18 bytes), 18 (302), 320 (3) and 323 (42): 365 bytes.
const std::vector<std::uint8_t> kImage = ImageOfBlocks({16, 300, 1, 40});

// The keys of a version 1 line, in the order they are written.
const std::vector<std::string> kKeys = {
    "v",       "id",        "station",      "operator", "slot",           "port",
    "serial",  "image",     "image_size",   "image_sha256", "start",      "end",
    "outcome", "exit_code", "message",      "detail",   "blocks",         "bytes_accepted",
    "resends", "failed_offset", "late_reply_ms", "duration_ms", "version",
    "slot_name", "label", "job_line", "job_revision"};

std::string Sha256Sum(const std::string& file) {
    const ProcessResult run = RunProcess({"sha256sum", file});
    return run.out.substr(0, 64);
}

std::string HostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// "2026-12-16T10:30:12.345Z" as ms since 1970, or -1 when it is not of that form.
std::int64_t UtcMs(const std::string& text) {
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) {
        return -1;
    }
    struct tm t {};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    return static_cast<std::int64_t>(::timegm(&t)) * 1000 + std::stoi(m[7]);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               WallClock::now().time_since_epoch())
        .count();
}

// Every line of the record file, each of which must be one whole JSON object.
std::vector<JsonValue> RecordLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "the last line is whole";
    std::vector<JsonValue> lines;
    for (const std::string& line : Lines(all)) {
        const std::optional<JsonValue> value = ParseJson(line);
        EXPECT_TRUE(value && value->kind == JsonValue::Kind::Object) << "not a record: " << line;
        if (value) {
            lines.push_back(*value);
        }
    }
    return lines;
}

// What every line holds whatever the attempt's end: the keys and their types, the run's
// facts, and times that agree with each other and with when the run happened.
void ExpectWellFormed(const JsonValue& r, const std::string& file, std::int64_t runStartMs,
                      std::int64_t runEndMs) {
    ASSERT_EQ(r.object.size(), kKeys.size());
    for (const std::string& key : kKeys) {
        ASSERT_NE(r.Get(key), nullptr) << key;
    }
    const auto kindOf = [&](const std::string& key) { return r.Get(key)->kind; };
    for (const char* key : {"id", "station", "operator", "slot", "port", "serial", "image",
                            "image_sha256", "start", "end", "outcome", "message", "detail",
                            "version"}) {
        EXPECT_EQ(kindOf(key), JsonValue::Kind::String) << key;
    }
    for (const char* key : {"v", "image_size", "exit_code", "blocks", "bytes_accepted",
                            "resends", "duration_ms"}) {
        EXPECT_EQ(kindOf(key), JsonValue::Kind::Number) << key;
    }
    EXPECT_EQ(r.Num("v"), 1);
    // `flash` runs no line's job.
    EXPECT_TRUE(r.Get("job_line")->IsNull());
    EXPECT_TRUE(r.Get("job_revision")->IsNull());
    EXPECT_TRUE(std::regex_match(
        r.Str("id"),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << r.Str("id");
    EXPECT_EQ(r.Str("station"), HostName());
    EXPECT_EQ(r.Str("operator"), "이 작업자");
    EXPECT_EQ(r.Str("slot"), "");
    EXPECT_EQ(r.Str("serial"), "") << "a pseudo-terminal has no adapter";
    EXPECT_EQ(r.Str("image"), file);
    EXPECT_EQ(r.Str("image_sha256"), Sha256Sum(file));
    EXPECT_EQ(r.Str("version"), TAMBERLOW_VERSION);
    EXPECT_TRUE(r.Get("slot_name")->IsNull()) << "flash names no slot";
    EXPECT_TRUE(r.Get("label")->IsNull()) << "flash scans no label";
    const std::int64_t start = UtcMs(r.Str("start"));
    const std::int64_t end = UtcMs(r.Str("end"));
    EXPECT_GE(start, runStartMs - 5) << r.Str("start");
    EXPECT_LE(end, runEndMs + 5) << r.Str("end");
    EXPECT_LE(start, end);
    EXPECT_EQ(r.Num("duration_ms"), static_cast<double>(end - start));
}

struct RecordCase {
    const char* name;
    BoardOptions board;
    bool damagedFile = false;
    const char* port = nullptr;  // nullptr: the board's
    int exitCode;
    std::string_view message;
    std::string outcome;
    int imageSize;
    int blocks;
    int bytesAccepted;
    int resends;
    int failedOffset;     // -1: null
    std::string detail;   // a part of it
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordedFlash : public ::testing::TestWithParam<RecordCase> {};

// One board: one line per attempt, whose every field says what happened and what the user
// saw, written before the outcome was shown.
TEST_P(RecordedFlash, OneLinePerAttemptWithEveryField) {
    const RecordCase& c = GetParam();
    TempDir dir;
    const std::string file = c.damagedFile ? dir.Write("image.hex", "00 10 01 02\n")
                                           : dir.Write("image.hex", HexText(kImage));
    const std::string record = dir.Path("records.jsonl");

    VirtualBoard board(c.board);
    ASSERT_TRUE(board.Start());
    const std::int64_t before = NowMs();
    const CliResult run = RunCli({"flash", "--port", c.port ? c.port : board.SlavePath(),
                                  "--record", record, "--operator", "이 작업자",
                                  "--expect-sha256", Sha256Sum(file), file});
    const std::int64_t after = NowMs();
    board.Stop();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;

    const std::vector<JsonValue> lines = RecordLines(record);
    ASSERT_EQ(lines.size(), 1u);
    const JsonValue& r = lines[0];
    ExpectWellFormed(r, file, before, after);
    EXPECT_EQ(r.Str("port"), c.port ? c.port : board.SlavePath());
    EXPECT_EQ(r.Str("outcome"), c.outcome);
    EXPECT_EQ(r.Num("exit_code"), c.exitCode);
    EXPECT_EQ(r.Str("message"), c.message);
    EXPECT_THAT(Lines(c.exitCode == 0 ? run.out : run.err), Contains(r.Str("message")))
        << "the message the user saw";
    EXPECT_THAT(r.Str("detail"), HasSubstr(c.detail));
    // The detail the user saw; for a written image the shown time was taken after the
    // record was written, so it may differ in its last digit.
    for (const std::string& line : Lines(r.Str("detail"))) {
        if (c.exitCode != 0) {
            EXPECT_THAT(Lines(run.err), Contains(line)) << "the detail the user saw";
        } else {
            EXPECT_THAT(run.err, HasSubstr(line.substr(0, line.rfind(','))));
        }
    }
    EXPECT_EQ(r.Num("image_size"), c.imageSize);
    EXPECT_EQ(r.Num("blocks"), c.blocks);
    EXPECT_EQ(r.Num("bytes_accepted"), c.bytesAccepted);
    EXPECT_EQ(r.Num("resends"), c.resends);
    if (c.failedOffset < 0) {
        EXPECT_TRUE(r.Get("failed_offset")->IsNull());
    } else {
        EXPECT_EQ(r.Num("failed_offset"), c.failedOffset);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedFlash,
    ::testing::Values(
        RecordCase{.name = "written_after_two_resends",
                   .board = {.rejections = {{1, 2}}},
                   .exitCode = 0,
                   .message = kWritten,
                   .outcome = "written",
                   .imageSize = 365,
                   .blocks = 4,
                   .bytesAccepted = 365,
                   .resends = 2,
                   .failedOffset = -1,
                   .detail = "365 bytes in 4 blocks"},
        RecordCase{.name = "rejected_four_times",
                   .board = {.rejections = {{2, 4}}},
                   .exitCode = 6,
                   .message = kRejected,
                   .outcome = "rejected",
                   .imageSize = 365,
                   .blocks = 4,
                   .bytesAccepted = 320,
                   .resends = 3,
                   .failedOffset = 320,
                   .detail = "the block at offset 320 was rejected 4 times in a row"},
        RecordCase{.name = "silent_board",
                   .board = {.silentFromBlock = 1},
                   .exitCode = 1,
                   .message = kBoardProblem,
                   .outcome = "no_reply",
                   .imageSize = 365,
                   .blocks = 4,
                   .bytesAccepted = 18,
                   .resends = 0,
                   .failedOffset = 18,
                   .detail = "no reply to the block at offset 18"},
        RecordCase{.name = "damaged_file_after_the_reset",
                   .board = {},
                   .damagedFile = true,
                   .exitCode = 5,
                   .message = kDamaged,
                   .outcome = "file_damaged",
                   .imageSize = 4,
                   .blocks = 0,
                   .bytesAccepted = 0,
                   .resends = 0,
                   .failedOffset = -1,
                   .detail = "nothing was sent"},
        RecordCase{.name = "port_that_is_not_there",
                   .board = {},
                   .port = kMissingPort,
                   .exitCode = 3,
                   .message = kPortSetup,
                   .outcome = "port_open_failed",
                   .imageSize = 0,
                   .blocks = 0,
                   .bytesAccepted = 0,
                   .resends = 0,
                   .failedOffset = -1,
                   .detail = kMissingPort}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST(FlashRecordFile, EachRunAppendsItsLineToWhatIsThere) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    const std::string record = dir.Path("records.jsonl");
    for (int run = 0; run < 2; ++run) {
        VirtualBoard board;
        ASSERT_TRUE(board.Start());
        EXPECT_EQ(RunCli({"flash", "--port", board.SlavePath(), "--record", record, "--json",
                          file})
                      .exitCode,
                  0);
    }
    const std::vector<JsonValue> lines = RecordLines(record);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].Str("id"), lines[1].Str("id"));
    EXPECT_LE(UtcMs(lines[0].Str("end")), UtcMs(lines[1].Str("start")));
}

// `records --csv`/`--html` given the record file itself as the report (a slip of the
// chooser or of a copied command line, spelt the same or another way): the record is left
// whole, and the run fails.
TEST(FlashRecordFile, AReportOverTheRecordItReadsIsRefusedAndTheRecordKept) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    const std::string record = dir.Path("records.jsonl");
    {
        VirtualBoard board;
        ASSERT_TRUE(board.Start());
        ASSERT_EQ(RunCli({"flash", "--port", board.SlavePath(), "--record", record, file}).exitCode,
                  0);
    }
    const auto read = [&] {
        std::ifstream in(record, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read();
    ASSERT_FALSE(before.empty());
    const std::string other = dir.Path("./records.jsonl");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"records", "--csv", record, record},
          {"records", "--html", other, record}}) {
        const CliResult run = RunCli(args);
        EXPECT_EQ(run.exitCode, 2) << args[2];
        EXPECT_THAT(run.err, HasSubstr("is the SOURCE")) << args[2];
        EXPECT_EQ(read(), before) << args[2];
    }
}

// A record that cannot be kept stops the run before any board is touched.
TEST(FlashRecordFile, AFolderThatIsNotThereIsRefusedBeforeAnyBoard) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    VirtualBoard board;
    ASSERT_TRUE(board.Start());
    const CliResult run = RunCli(
        {"flash", "--port", board.SlavePath(), "--record", dir.Path("no/records.jsonl"), file});
    board.Stop();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("no/records.jsonl"));
    EXPECT_THAT(run.err, HasSubstr("no board was touched"));
    EXPECT_THAT(board.ReceivedBlocks(), IsEmpty());
}

// A libpq key=value string, or a text that looks like a database URI but is none (a slash
// or the colon missing), where a record destination or source goes is refused before any
// board: never taken for a file name (the file would be made with the password in its name)
// and never repeated (it holds a password). The same in a job's "record =".
TEST(FlashRecordFile, AKeyValueConnectionStringIsRefusedAndNeverShown) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    const std::string secret = "pa55-" + std::to_string(::getpid());
    struct Case {
        std::string text;
        std::string why;  // what the refusal says
    };
    const std::vector<Case> cases = {
        {"host=db.example password=" + secret + " dbname=records",
         "write the server as a postgresql:// URI"},
        {"postgresql:/station:" + secret + "@db.factory/records", "postgresql://user@host"},
        {"postgres:/station:" + secret + "@db.factory/records", "postgresql://user@host"},
        {"postgresql:station:" + secret + "@db.factory/records", "postgresql://user@host"},
        {"postgresql//station:" + secret + "@db.factory/records", "postgresql://user@host"},
    };
    VirtualBoard board;
    ASSERT_TRUE(board.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string job = dir.Write(
            "line.job", "image = image.hex\nsha256 = " + std::string(64, 'a') +
                            "\nrecord = " + c.text + "\n");
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"flash", "--port", board.SlavePath(), "--record", c.text, file},
                 {"flash", "--port", board.SlavePath(), "--record", dir.Path("a.jsonl"),
                  "--record", c.text, file},
                 {"station", "--record", c.text, file},
                 {"station", "--job", job},
                 {"records", c.text}}) {
            const CliResult run = RunCli(args);
            EXPECT_EQ(run.exitCode, 2) << args[0] << " " << args[1];
            EXPECT_THAT(run.err, HasSubstr(c.why)) << args[0] << " " << args[1];
            EXPECT_THAT(run.err + run.out, ::testing::Not(HasSubstr(secret)))
                << args[0] << " " << args[1];
        }
        EXPECT_FALSE(std::filesystem::exists(c.text));
    }
    board.Stop();
    EXPECT_THAT(board.ReceivedBlocks(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(dir.Path("a.jsonl")));
}

// A record file honestly named like a URI with a user part ("my:file@x.jsonl") is the
// user's own when it is there: `flash --record` appends to it and `records` reads it, named
// relative to the working folder as a user types it; before it is there the name is refused,
// and the refusal says to write it as ./NAME, which is taken.
TEST(FlashRecordFile, AFileNamedLikeAUriIsTakenWhenItIsThere) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    const std::string odd = "my:file@x.jsonl";
    const CliOptions here{.runner = {"env", "-C", dir.Path("")}};
    VirtualBoard board;
    ASSERT_TRUE(board.Start());
    const CliResult refused = RunCli({"records", odd}, here);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.err, HasSubstr("./NAME"));
    ASSERT_EQ(RunCli({"flash", "--port", board.SlavePath(), "--record", "./" + odd, file}, here)
                  .exitCode,
              0);
    ASSERT_EQ(RecordLines(dir.Path(odd)).size(), 1u);
    const CliResult flash =
        RunCli({"flash", "--port", board.SlavePath(), "--record", odd, file}, here);
    EXPECT_EQ(flash.exitCode, 0) << flash.err;
    EXPECT_EQ(RecordLines(dir.Path(odd)).size(), 2u);
    const CliResult records = RunCli({"records", "--json", odd}, here);
    EXPECT_EQ(records.exitCode, 0) << records.err;
    EXPECT_THAT(records.out, HasSubstr("\"attempts\":2"));
    board.Stop();
}

// --- several boards: tamberlow-board processes, each recording what it received.

class BoardProcess {
public:
    BoardProcess(const TempDir& dir, std::vector<std::string> options) {
        static int counter = 0;
        m_received = dir.Path("received-" + std::to_string(counter++) + ".txt");
        std::vector<std::string> command{TAMBERLOW_BOARD_PROGRAM, "--quiet", "--record",
                                         m_received};
        command.insert(command.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(command);
        m_port = m_process->FirstLine(std::chrono::seconds(5));
        EXPECT_THAT(m_port, StartsWith("/dev/"));
    }
    const std::string& Port() const { return m_port; }
    std::string Received() const {
        std::ifstream in(m_received);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A board ends by itself once a host has opened its port and closed it again.
    bool StillRunning() const { return ::kill(m_process->Pid(), 0) == 0; }

private:
    std::string m_received;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_port;
};

std::vector<std::string> FlashBoards(const std::vector<std::unique_ptr<BoardProcess>>& boards,
                                     const std::vector<std::string>& extra,
                                     const std::string& file) {
    std::vector<std::string> command{TAMBERLOW_CLI_PATH, "flash"};
    for (const auto& board : boards) {
        command.insert(command.end(), {"--port", board->Port()});
    }
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(file);
    return command;
}

const JsonValue* LineOf(const std::vector<JsonValue>& lines, const std::string& port) {
    for (const JsonValue& line : lines) {
        if (line.Str("port") == port) {
            return &line;
        }
    }
    return nullptr;
}

TEST(FlashRecordManyBoards, OneLinePerBoardWhateverItsEnd) {
    TempDir dir;
    const std::vector<std::uint8_t> image = ImageOfBlocks(std::vector<int>(8, 256));
    const std::string file = dir.Write("image.hex", HexText(image));
    const std::string record = dir.Path("records.jsonl");
    std::vector<std::unique_ptr<BoardProcess>> boards;
    boards.push_back(std::make_unique<BoardProcess>(dir, std::vector<std::string>{}));
    boards.push_back(
        std::make_unique<BoardProcess>(dir, std::vector<std::string>{"--reject", "5:4"}));
    boards.push_back(
        std::make_unique<BoardProcess>(dir, std::vector<std::string>{"--reject", "0"}));
    std::vector<std::string> command = FlashBoards(
        boards, {"--record", record, "--operator", "이 작업자", "--port", kMissingPort}, file);

    const std::int64_t before = NowMs();
    const ProcessResult run = RunProcess(command);
    const std::int64_t after = NowMs();
    EXPECT_EQ(run.exitCode, 6) << run.out << run.err;

    const std::vector<JsonValue> lines = RecordLines(record);
    ASSERT_EQ(lines.size(), 4u);
    struct Expected {
        std::string port;
        std::string outcome;
        int exitCode;
        int bytesAccepted;
        int resends;
    };
    const std::vector<Expected> expected = {{boards[0]->Port(), "written", 0, 8 * 258, 0},
                                            {boards[1]->Port(), "rejected", 6, 5 * 258, 3},
                                            {boards[2]->Port(), "written", 0, 8 * 258, 1},
                                            {kMissingPort, "port_open_failed", 3, 0, 0}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.port);
        const JsonValue* line = LineOf(lines, e.port);
        ASSERT_NE(line, nullptr);
        ExpectWellFormed(*line, file, before, after);
        EXPECT_EQ(line->Str("outcome"), e.outcome);
        EXPECT_EQ(line->Num("exit_code"), e.exitCode);
        EXPECT_EQ(line->Num("bytes_accepted"), e.bytesAccepted);
        EXPECT_EQ(line->Num("resends"), e.resends);
        EXPECT_EQ(line->Num("image_size"), 8 * 258) << "loaded once, before any board";
        EXPECT_EQ(line->Num("blocks"), e.outcome == "port_open_failed" ? 0 : 8);
    }
    std::set<std::string> ids;
    for (const JsonValue& line : lines) {
        ids.insert(line.Str("id"));
    }
    EXPECT_EQ(ids.size(), 4u);
}

// A record that cannot be kept: every board is written as ever, but the run must not look
// like a success. Its own exit code (7, whatever the boards did), said on stderr, and with
// --json an event; a line written whole whose flush failed is said to be at risk, not lost.
struct RecordFault {
    const char* name;
    const char* call;   // the system call on the record file that fails
    const char* error;
    const char* said;   // on stderr
    bool lineKept;      // the line is in the file all the same
};

void PrintTo(const RecordFault& c, std::ostream* os) {
    *os << c.name;
}

class FlashRecordFault : public ::testing::TestWithParam<RecordFault> {};

TEST_P(FlashRecordFault, TheRunExitsSevenAndSaysWhatBecameOfTheRecord) {
    if (const std::string why = StraceUnusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const RecordFault& c = GetParam();
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        const std::string record = dir.Path(json ? "json.jsonl" : "text.jsonl");
        VirtualBoard board;
        ASSERT_TRUE(board.Start());
        std::vector<std::string> args{"flash", "--port", board.SlavePath(), "--record", record};
        if (json) {
            args.push_back("--json");
        }
        args.push_back(file);
        const CliResult run =
            RunCli(args, {.runner = CallOnFileFails(record, c.call, c.error)});
        board.Stop();
        EXPECT_EQ(run.exitCode, 7) << run.out << run.err;
        EXPECT_EQ(board.ReceivedBlocks().size(), 4u) << "the board is written as ever";
        EXPECT_THAT(run.err, HasSubstr(std::string(c.said) + ": " + record));
        EXPECT_EQ(RecordLines(record).size(), c.lineKept ? 1u : 0u);
        if (json) {
            std::vector<std::string> kinds;
            for (const std::string& line : Lines(run.out)) {
                const std::optional<JsonValue> event = ParseJson(line);
                ASSERT_TRUE(event) << line;
                kinds.push_back(event->Str("event"));
                if (event->Str("event") == "record_failed") {
                    EXPECT_EQ(event->Num("exit_code"), 7);
                    EXPECT_EQ(event->Str("record"), record);
                    EXPECT_EQ(event->Str("outcome"), "written");
                    EXPECT_EQ(event->Get("in_file")->boolean, c.lineKept);
                } else if (event->Str("event") == "finished") {
                    EXPECT_EQ(event->Num("exit_code"), 0) << "the board's own outcome";
                }
            }
            // Said before the board's end is shown.
            ASSERT_GE(kinds.size(), 2u);
            EXPECT_EQ(kinds[kinds.size() - 2], "record_failed");
            EXPECT_EQ(kinds.back(), "finished");
        }
    }

    // Several boards: the same code, over every board's outcome.
    const std::string record = dir.Path("many.jsonl");
    std::vector<std::unique_ptr<BoardProcess>> boards;
    boards.push_back(std::make_unique<BoardProcess>(dir, std::vector<std::string>{}));
    boards.push_back(
        std::make_unique<BoardProcess>(dir, std::vector<std::string>{"--reject", "0:4"}));
    std::vector<std::string> command = CallOnFileFails(record, c.call, c.error);
    const std::vector<std::string> flash =
        FlashBoards(boards, {"--record", record, "--json"}, file);
    command.insert(command.end(), flash.begin(), flash.end());
    const ProcessResult run = RunProcess(command);
    EXPECT_EQ(run.exitCode, 7) << run.out << run.err;
    const std::vector<std::string> out = Lines(run.out);
    ASSERT_FALSE(out.empty());
    const std::optional<JsonValue> summary = ParseJson(out.back());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->Str("event"), "summary");
    EXPECT_EQ(summary->Num("exit_code"), 7);
    EXPECT_EQ(summary->Str("outcome"), "record_failed");
    EXPECT_EQ(RecordLines(record).size(), c.lineKept ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FlashRecordFault,
    ::testing::Values(RecordFault{"FullDisk", "write", "ENOSPC",
                                  "THE RECORD OF THIS BOARD WAS NOT WRITTEN", false},
                      RecordFault{"FailedFsync", "fsync", "EIO",
                                  "THE RECORD OF THIS BOARD MAY NOT BE ON THE DISK", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run killed outright (SIGKILL: no handler runs) keeps every line of the boards that had
// ended: each whole and readable; the boards still in flight have none.
TEST(FlashRecordManyBoards, AKilledRunKeepsEveryFinishedAttemptWhole) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(ImageOfBlocks({256, 256, 256})));
    const std::string record = dir.Path("records.jsonl");
    std::vector<std::unique_ptr<BoardProcess>> boards;
    for (const auto& options : std::vector<std::vector<std::string>>{
             {}, {"--silent-from", "0"}, {}, {"--silent-from", "1"}, {}}) {
        boards.push_back(std::make_unique<BoardProcess>(dir, options));
    }
    ChildProcess cli(FlashBoards(boards, {"--record", record, "--quiet"}, file));

    // The three quick boards end within a second or two; the silent ones wait 8 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(record);
        std::string line;
        seen = 0;
        while (std::getline(in, line)) {
            ++seen;
        }
        if (seen >= 3) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seen, 3u) << "the quick boards' lines, before the silent ones could end";
    cli.Signal(SIGKILL);
    EXPECT_EQ(cli.Finish(std::chrono::seconds(5)).exitCode, 128 + SIGKILL);

    const std::vector<JsonValue> lines = RecordLines(record);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::size_t k : {0u, 2u, 4u}) {
        const JsonValue* line = LineOf(lines, boards[k]->Port());
        ASSERT_NE(line, nullptr) << k;
        EXPECT_EQ(line->Str("outcome"), "written");
    }
}

// --- --expect-sha256

// One wrong digit anywhere in the 64 is refused: the first, one in the middle, the last.
TEST(FlashExpectSha256, AWrongImageTouchesNoBoard) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    for (const std::size_t digit : {0u, 31u, 63u}) {
        std::string wrong = Sha256Sum(file);
        wrong[digit] = wrong[digit] == '0' ? '1' : '0';
        for (const std::size_t count : {1u, 3u}) {
            for (const bool json : {false, true}) {
                SCOPED_TRACE("digit " + std::to_string(digit) + ", " + std::to_string(count) +
                             (json ? " boards, --json" : " boards"));
                const std::string record =
                    dir.Path("records-" + std::to_string(digit) + "-" + std::to_string(count) +
                             (json ? "-json" : "") + ".jsonl");
                std::vector<std::unique_ptr<BoardProcess>> boards;
                for (std::size_t k = 0; k < count; ++k) {
                    boards.push_back(
                        std::make_unique<BoardProcess>(dir, std::vector<std::string>{}));
                }
                std::vector<std::string> extra{"--expect-sha256", wrong, "--record", record};
                if (json) {
                    extra.push_back("--json");
                }
                const ProcessResult run = RunProcess(FlashBoards(boards, extra, file));
                EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
                if (json) {
                    const std::vector<std::string> out = Lines(run.out);
                    ASSERT_EQ(out.size(), 1u) << run.out;
                    const std::optional<JsonValue> event = ParseJson(out[0]);
                    ASSERT_TRUE(event);
                    EXPECT_EQ(event->Str("event"), count == 1 ? "finished" : "summary");
                    EXPECT_EQ(event->Str("outcome"), "sha256_mismatch");
                    EXPECT_EQ(event->Num("exit_code"), 5);
                    EXPECT_EQ(event->Str("sha256"), Sha256Sum(file));
                    EXPECT_EQ(event->Str("expected_sha256"), wrong);
                } else {
                    EXPECT_THAT(run.err, HasSubstr(Sha256Sum(file)));
                    EXPECT_THAT(run.err, HasSubstr("no board was touched"));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (const auto& board : boards) {
                    EXPECT_TRUE(board->StillRunning()) << "its port was never opened";
                    EXPECT_THAT(board->Received(), IsEmpty());
                }
                EXPECT_THAT(RecordLines(record), IsEmpty()) << "no board, no attempt";
            }
        }
    }
}

// A file whose hash cannot be computed ends the run as the download would end it: not found,
// or unreadable (a directory opens, but its reads fail); exit 4 either way.
TEST(FlashExpectSha256, AFileThatCannotBeReadTouchesNoBoard) {
    TempDir dir;
    const std::string anyHash(64, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {dir.Path("absent.hex"), "file_not_found"}, {dir.Path(""), "file_unreadable"}};
    for (const auto& [file, outcome] : cases) {
        SCOPED_TRACE(outcome);
        BoardProcess board(dir, {});
        const ProcessResult run = RunCli({"flash", "--json", "--port", board.Port(),
                                          "--expect-sha256", anyHash, file});
        EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
        const std::vector<std::string> out = Lines(run.out);
        ASSERT_EQ(out.size(), 1u) << run.out;
        const std::optional<JsonValue> event = ParseJson(out[0]);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->Str("outcome"), outcome);
        EXPECT_EQ(event->Num("exit_code"), 4);
        EXPECT_TRUE(board.StillRunning()) << "its port was never opened";
        EXPECT_THAT(board.Received(), IsEmpty());
    }
}

// --- the hash checked and recorded is the hash of the bytes the boards got

// The values of a board's record (hex text), in order: the bytes it received.
std::vector<std::uint8_t> ValuesOf(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::istringstream values(text);
    unsigned value = 0;
    while (values >> std::hex >> value) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// The SHA-256 of the flash update file that holds `bytes` as the tests write it: the hash
// a record must hold for a board that received `bytes`.
std::string Sha256OfImage(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    return Sha256Sum(dir.Write("received.hex", HexText(bytes)));
}

// Two different images; the second must never reach a board.
const std::vector<std::uint8_t> kChecked = kImage;
const std::vector<std::uint8_t> kSwappedIn = ImageOfBlocks({40, 1, 300, 16});

// One board: its file is overwritten on the disk once the run has begun, before the reset
// ends and the image is loaded (the reset alone takes 1.2 s). The board gets the image
// that was checked, and the record holds its hash.
TEST(FlashExpectSha256, ABoardGetsTheBytesThatWereChecked) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kChecked));
    const std::string checked = Sha256Sum(file);
    const std::string record = dir.Path("records.jsonl");
    VirtualBoard board;
    ASSERT_TRUE(board.Start());
    CliProcess cli({"flash", "--json", "--port", board.SlavePath(), "--record", record,
                    "--expect-sha256", checked, file});
    // "started" comes after the file was checked and before the port is opened.
    ASSERT_TRUE(cli.WaitForOutput(R"("event":"started")", std::chrono::seconds(5)));
    dir.Write("image.hex", HexText(kSwappedIn));
    ASSERT_FALSE(cli.WaitForOutput("reset_done", std::chrono::milliseconds(1)))
        << "the file must be replaced before the image is loaded";
    const ProcessResult run = cli.Finish(std::chrono::seconds(20));
    board.Stop();

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(board.AcceptedImage(), kChecked);
    const std::vector<JsonValue> lines = RecordLines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Str("image_sha256"), checked);
    EXPECT_EQ(lines[0].Str("image_sha256"), Sha256OfImage(dir, board.AcceptedImage()));
    EXPECT_EQ(lines[0].Num("image_size"), static_cast<double>(kChecked.size()));
}

// A FIFO as FILE whose writer gives `first` to the first reader, and `later` to any reader
// that opens it after the first one let go of it: a file whose bytes differ between two
// reads of it, and only between them. A program that reads the file once never sees
// `later`; one that reads it again does, whenever it does.
class ChangingFifo {
public:
    ChangingFifo(const TempDir& dir, std::string first, std::string later)
        : m_path(dir.Path("image.fifo")), m_first(std::move(first)), m_later(std::move(later)) {
        EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    }
    ~ChangingFifo() {
        m_stop.store(true);
        if (m_writer.joinable()) {
            m_writer.join();
        }
        std::filesystem::remove(m_path);
    }
    const std::string& Path() const { return m_path; }

    // Starts serving `reader` (the process that opens the FIFO).
    void Serve(pid_t reader) {
        m_writer = std::thread([this, reader] { Write(reader); });
    }
    int Opens() const { return m_opens.load(); }

private:
    void Write(pid_t reader) {
        while (!m_stop.load()) {
            // Opens only while a reader waits (ENXIO otherwise): never blocks.
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::string& text = m_opens.load() == 0 ? m_first : m_later;
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            // The reader takes every byte while this end is open; closing it then is the end
            // of the file for that reader, and for that reader alone.
            int unread = 1;
            while (!m_stop.load() && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::close(fd);
            m_opens.fetch_add(1);
            while (!m_stop.load() && Holds(reader)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Whether `pid` has the FIFO open.
    bool Holds(pid_t pid) const {
        struct stat fifo {};
        if (::stat(m_path.c_str(), &fifo) != 0) {
            return false;
        }
        std::error_code error;
        const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
            struct stat open {};
            if (::stat(entry.path().c_str(), &open) == 0 && open.st_dev == fifo.st_dev &&
                open.st_ino == fifo.st_ino) {
                return true;
            }
        }
        return false;
    }

    std::string m_path;
    std::string m_first;
    std::string m_later;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_opens{0};
    std::thread m_writer;
};

// FILE read for its hash and read again to load it could give the boards other bytes than
// the ones hashed; read once, every board gets exactly what was hashed. A FIFO is also a
// file that can only be read once.
TEST(FlashExpectSha256, EveryBoardGetsTheBytesThatWereHashed) {
    TempDir dir;
    const std::string checked = Sha256Sum(dir.Write("checked.hex", HexText(kChecked)));
    for (const std::size_t count : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(count) + " boards");
        const std::string record = dir.Path("records-" + std::to_string(count) + ".jsonl");
        ChangingFifo fifo(dir, HexText(kChecked), HexText(kSwappedIn));
        std::vector<std::unique_ptr<BoardProcess>> boards;
        for (std::size_t k = 0; k < count; ++k) {
            boards.push_back(std::make_unique<BoardProcess>(dir, std::vector<std::string>{}));
        }
        ChildProcess cli(FlashBoards(boards, {"--record", record, "--expect-sha256", checked},
                                     fifo.Path()));
        fifo.Serve(cli.Pid());
        const ProcessResult run = cli.Finish(std::chrono::seconds(20));

        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(fifo.Opens(), 1) << "FILE was read once";
        const std::vector<JsonValue> lines = RecordLines(record);
        ASSERT_EQ(lines.size(), count);
        for (const auto& board : boards) {
            const std::vector<std::uint8_t> received = ValuesOf(board->Received());
            EXPECT_EQ(received, kChecked);
            const JsonValue* line = LineOf(lines, board->Port());
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(line->Str("image_sha256"), checked);
            EXPECT_EQ(line->Str("image_sha256"), Sha256OfImage(dir, received));
        }
    }
}

// A FILE that never ends (a device, a pipe whose writer never stops) cannot be hashed: it is
// read up to a bound and refused before any board is touched, never read for ever.
TEST(FlashExpectSha256, AFileThatNeverEndsIsRefusedBeforeAnyBoard) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"--expect-sha256", {"--expect-sha256", std::string(64, 'a')}},
        {"--record", {"--record", dir.Path("records.jsonl")}}};
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        BoardProcess board(dir, {});
        std::vector<std::string> command{TAMBERLOW_CLI_PATH, "flash", "--json", "--port",
                                         board.Port()};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back("/dev/zero");
        ChildProcess cli(command);
        const ProcessResult run = cli.Finish(std::chrono::seconds(10));
        EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
        const std::vector<std::string> out = Lines(run.out);
        ASSERT_EQ(out.size(), 1u) << run.out;
        const std::optional<JsonValue> event = ParseJson(out[0]);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->Str("outcome"), "file_too_large");
        EXPECT_EQ(event->Str("message"), "에러 : 파일이 너무 큽니다.");
        EXPECT_THAT(event->Str("reason"), HasSubstr("no board was touched"));
        EXPECT_TRUE(board.StillRunning()) << "its port was never opened";
        EXPECT_THAT(board.Received(), IsEmpty());
    }
    if (std::filesystem::exists(dir.Path("records.jsonl"))) {
        EXPECT_THAT(RecordLines(dir.Path("records.jsonl")), IsEmpty()) << "no board, no attempt";
    }
}

TEST(FlashExpectSha256, TheHashIsSixtyFourHexDigitsInEitherCase) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", HexText(kImage));
    std::string upper = Sha256Sum(file);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    VirtualBoard board;
    ASSERT_TRUE(board.Start());
    EXPECT_EQ(RunCli({"flash", "--port", board.SlavePath(), "--expect-sha256", upper, file})
                  .exitCode,
              0);
    for (const std::string& bad : {upper.substr(0, 63), upper + "0", "sha256:" + upper}) {
        const CliResult run =
            RunCli({"flash", "--port", board.SlavePath(), "--expect-sha256", bad, file});
        EXPECT_EQ(run.exitCode, 2) << bad;
        EXPECT_THAT(run.err, HasSubstr("--expect-sha256")) << bad;
    }
    board.Stop();
    EXPECT_EQ(board.AcceptedImage(), kImage) << "the first run only";
    EXPECT_EQ(board.ReceivedBlocks().size(), 4u);
}

}  // namespace
}  // namespace tamberlow::test
