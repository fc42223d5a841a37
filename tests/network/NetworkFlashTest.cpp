// tamberlow-cli through a real ser2net: the virtual board's pseudo-terminal served on
// 127.0.0.1 over RFC 2217, flashed with --port rfc2217://127.0.0.1:N, as a station's board is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliProcess.h"
#include "Loopback.h"
#include "Ser2net.h"
#include "TestFiles.h"
#include "board/VirtualBoard.h"

namespace tamberlow::testing {
namespace {

using namespace std::chrono_literals;
using test::CliResult;
using test::Lines;
using test::RunCli;
using test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr std::string_view kWritten = "Flash Writing이 완료되었습니다.";
constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";
constexpr std::string_view kRejected = "CRC 에러. 파일이 손상되었습니다.";
constexpr std::string_view kPortSetup = "통신 설정에 문제가 있습니다";

double MsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The values of a flash update file or a board record, in order.
Bytes Values(const std::string& path) {
    std::ifstream in(path);
    Bytes values;
    std::string word;
    while (in >> word) {
        values.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return values;
}

// Blocks whose header and payload are all 0xFF where they can be: payload lengths 255
// (header 00 FF) and 511 (01 FF), and one byte.
Bytes AllFfImage() {
    Bytes image;
    for (const int length : {255, 511, 1}) {
        image.push_back(static_cast<std::uint8_t>(length >> 8));
        image.push_back(static_cast<std::uint8_t>(length & 0xFF));
        image.insert(image.end(), static_cast<std::size_t>(length), 0xFF);
    }
    return image;
}

// A virtual board behind ser2net.
class BoardBehindSer2net {
public:
    explicit BoardBehindSer2net(BoardOptions options, Ser2netOptions serverOptions = {})
        : m_board(std::move(options)) {
        std::string error;
        m_ok = m_board.Start(&error);
        if (m_ok) {
            m_ok = m_server.Start(m_board.SlavePath(), serverOptions, &error);
        }
        m_error = error;
    }
    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    VirtualBoard& Board() { return m_board; }
    Ser2net& Server() { return m_server; }

private:
    VirtualBoard m_board;
    Ser2net m_server;
    bool m_ok = false;
    std::string m_error;
};

struct Through {
    const char* name;
    Bytes image;
    BoardOptions board;
    int exitCode;
    std::string_view message;
    int blocksReceived;  // resends included
};

void PrintTo(const Through& c, std::ostream* os) {
    *os << c.name;
}

class FlashThroughSer2net : public ::testing::TestWithParam<Through> {};

TEST_P(FlashThroughSer2net, EndsAsTheLocalDownloadDoes) {
    const Through& c = GetParam();
    TempDir dir;
    BoardOptions options = c.board;
    options.recordPath = dir.Path("record.hex");
    BoardBehindSer2net station(options);
    ASSERT_TRUE(station.Ok()) << station.Error();
    const std::string file = dir.Write("image.hex", test::HexText(c.image));

    const CliResult run = RunCli({"flash", "--port", station.Server().Url(), file});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err << station.Server().Log();
    if (c.exitCode == 0) {
        EXPECT_EQ(run.out, std::string(c.message) + "\n");
        // The board's record is the image, byte for byte: no 0xFF lost or doubled.
        EXPECT_THAT(Values(options.recordPath), ElementsAreArray(c.image));
    } else {
        EXPECT_THAT(Lines(run.err), Contains(std::string(c.message))) << run.err;
    }
    EXPECT_EQ(static_cast<int>(station.Board().ReceivedBlocks().size()), c.blocksReceived);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashThroughSer2net,
    ::testing::Values(
        Through{"Written", test::ImageOfBlocks({16, 300, 1, 40, 255}), {}, 0, kWritten, 5},
        Through{"PayloadsFullOfFf", AllFfImage(), {}, 0, kWritten, 3},
        // Block 1 sent four times, then nothing more.
        Through{"FourRejections", test::ImageOfBlocks({8, 8, 8}), {.rejections = {{1, 4}}}, 6,
                kRejected, 5},
        // The board's 8 s reply wait.
        Through{"SlowSilentBoard", test::ImageOfBlocks({8, 8}), {.silentFromBlock = 0}, 1,
                kBoardProblem, 1}),
    [](const ::testing::TestParamInfo<Through>& info) { return std::string(info.param.name); });

TEST(FlashThroughSer2netStopped, EndsAtOnceWithTheBoardMessage) {
    // A paced board with a flash write time: 40 blocks take about 2.5 s.
    BoardBehindSer2net station({.paceWire = true, .writeTimeMs = 20});
    ASSERT_TRUE(station.Ok()) << station.Error();
    TempDir dir;
    std::vector<int> sizes(40, 200);
    const std::string file = dir.Write("image.hex", test::HexText(test::ImageOfBlocks(sizes)));

    test::CliProcess cli({"flash", "--json", "--port", station.Server().Url(), file});
    ASSERT_TRUE(cli.WaitForOutput("\"event\":\"block\"", 10s)) << station.Server().Log();
    station.Server().Stop();
    const Steady::time_point stopped = Steady::now();
    const CliResult run = cli.Finish(20s);
    EXPECT_LT(MsSince(stopped), 1500.0) << "the download waited instead of failing at once";
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("\"message\":\"" + std::string(kBoardProblem) + "\""));
    EXPECT_THAT(run.out, HasSubstr("\"outcome\":\"read_failed\""));
    EXPECT_LT(station.Board().ReceivedBlocks().size(), sizes.size());
}

// Each way an open fails: exit 3, the connect message, and a reason line that says why,
// within the time the open is allowed (5 s to connect, then 3 s for the answers).
TEST(FlashThroughSer2netOpenFails, Exit3WithTheReason) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", test::HexText(test::ImageOfBlocks({8})));

    const std::uint16_t unused = UnusedPort();
    SilentServer silent;
    BoardBehindSer2net plainTelnet({}, {.rfc2217 = false});
    ASSERT_TRUE(plainTelnet.Ok()) << plainTelnet.Error();
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string reason;
        double minMs;
        double maxMs;
    };
    const Case cases[] = {
        {"nothing listens", unused,
         "cannot connect to 127.0.0.1:" + std::to_string(unused) + ": Connection refused", 0,
         1500},
        {"accepts and never negotiates", silent.Port(), "did not answer within 3000 ms", 2990,
         4500},
        {"plain Telnet", plainTelnet.Server().Port(), "refused the COM-PORT-OPTION", 0, 1500},
    };
    for (const Case& c : cases) {
        const Steady::time_point start = Steady::now();
        const CliResult run =
            RunCli({"flash", "--port", "rfc2217://127.0.0.1:" + std::to_string(c.port), file});
        const double ms = MsSince(start);
        EXPECT_EQ(run.exitCode, 3) << c.name << "\n" << run.err;
        const std::vector<std::string> lines = Lines(run.err);
        EXPECT_THAT(lines, Contains(std::string(kPortSetup))) << c.name << "\n" << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.reason)) << c.name;
        EXPECT_GE(ms, c.minMs) << c.name;
        EXPECT_LT(ms, c.maxMs) << c.name;
    }
    EXPECT_THAT(plainTelnet.Board().ReceivedBlocks(), ::testing::IsEmpty());
}

// Several boards at once, in the many-boards form: two behind one ser2net (one station) and
// one on a local pseudo-terminal, each written whole; then a network port that refuses
// beside one that works: that board's exit code (3) is the command's, the other board is
// written all the same.
TEST(FlashThroughSer2netManyBoards, NetworkAndLocalPortsTogether) {
    TempDir dir;
    const Bytes image = test::ImageOfBlocks({40, 255, 3});
    const std::string file = dir.Write("image.hex", test::HexText(image));
    VirtualBoard first;
    VirtualBoard second;
    VirtualBoard local;
    ASSERT_TRUE(first.Start() && second.Start() && local.Start());
    Ser2net station;
    std::string error;
    ASSERT_TRUE(station.Start({first.SlavePath(), second.SlavePath()}, {}, &error)) << error;

    CliResult run = RunCli({"flash", "--port", station.Url(0), "--port", station.Url(1), "--port",
                            local.SlavePath(), file});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err << station.Log();
    EXPECT_EQ(first.AcceptedImage(), image);
    EXPECT_EQ(second.AcceptedImage(), image);
    EXPECT_EQ(local.AcceptedImage(), image);

    VirtualBoard again;
    ASSERT_TRUE(again.Start());
    Ser2net another;
    ASSERT_TRUE(another.Start(again.SlavePath(), {}, &error)) << error;
    const std::string refusing = "rfc2217://127.0.0.1:" + std::to_string(UnusedPort());
    run = RunCli({"flash", "--port", another.Url(), "--port", refusing, file});
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Connection refused"));
    EXPECT_EQ(again.AcceptedImage(), image);
}

// Ctrl-C while a network port is still opening: connecting to an address that never
// answers, or waiting for a server that accepted and never negotiates; one board, and two
// at once. The run ends at once (not after the 5 s connect or the 3 s answer bound) with
// the interrupted message and exit 130.
TEST(FlashThroughSer2netInterrupted, CtrlCWhileThePortOpensEndsAtOnce) {
    TempDir dir;
    const std::string file = dir.Write("image.hex", test::HexText(test::ImageOfBlocks({8})));
    SilentServer silent;
    DeadListener dead("127.0.0.2");
    ASSERT_TRUE(dead.Ok()) << "cannot make a dead address on 127.0.0.2";
    const std::string connecting = "rfc2217://127.0.0.2:" + std::to_string(dead.Port());
    const std::string negotiating = "rfc2217://127.0.0.1:" + std::to_string(silent.Port());

    struct Case {
        const char* name;
        std::vector<std::string> ports;
        bool waitForAccept;  // the silent server has the connection before Ctrl-C
        const char* lastEvent;
    };
    const Case cases[] = {
        {"connecting", {connecting}, false, "finished"},
        {"negotiating", {negotiating}, true, "finished"},
        {"two boards", {connecting, negotiating}, true, "summary"},
    };
    int accepted = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"flash", "--json"};
        for (const std::string& port : c.ports) {
            args.insert(args.end(), {"--port", port});
        }
        args.push_back(file);
        test::CliProcess cli(args);
        ASSERT_TRUE(cli.WaitForOutput("\"event\":\"started\"", 5s)) << c.name;
        if (c.waitForAccept) {
            const Steady::time_point until = Steady::now() + 2s;
            while (silent.Accepted() == accepted && Steady::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(silent.Accepted(), accepted + 1) << c.name;
            ++accepted;
        }
        std::this_thread::sleep_for(200ms);  // well into the open
        const Steady::time_point interrupted = Steady::now();
        cli.Signal(SIGINT);
        const CliResult run = cli.Finish(20s);
        EXPECT_LT(MsSince(interrupted), 1000.0) << c.name << ": the open was waited out";
        EXPECT_EQ(run.exitCode, 130) << c.name << "\n" << run.out << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_THAT(lines.back(), HasSubstr("\"event\":\"" + std::string(c.lastEvent) + "\""))
            << c.name;
        EXPECT_THAT(lines.back(), HasSubstr("\"outcome\":\"cancelled\"")) << c.name;
    }
}

// One SET-CONTROL command as it appears on the wire.
Bytes SetControl(std::uint8_t value) {
    return {0xFF, 0xFA, 0x2C, 0x05, value, 0xFF, 0xF0};
}

// Where `pattern` starts in `bytes` from `from` on; npos when it does not.
std::size_t Find(const Bytes& bytes, const Bytes& pattern, std::size_t from = 0) {
    const auto at = std::search(bytes.begin() + static_cast<long>(from), bytes.end(),
                                pattern.begin(), pattern.end());
    return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin());
}

// Between tamberlow-cli and ser2net, a relay records what the flasher sends: the line
// settings first, then SET-CONTROL for DTR and RTS at the reset marks, then the blocks.
// The marks are measured where the relay receives them, on this machine; each must fall
// within 60 ms of its place after the first (RTS on), which covers the scheduling of a
// loaded machine, and the first block must not come before 1200 ms.
TEST(FlashThroughSer2netRelay, SettingsAndResetOnTheWire) {
    BoardBehindSer2net station({});
    ASSERT_TRUE(station.Ok()) << station.Error();
    RecordingRelay relay(station.Server().Port());
    TempDir dir;
    const Bytes image = test::ImageOfBlocks({20, 20});
    const std::string file = dir.Write("image.hex", test::HexText(image));

    const CliResult run =
        RunCli({"flash", "--port", "rfc2217://127.0.0.1:" + std::to_string(relay.Port()), file});
    ASSERT_EQ(run.exitCode, 0) << run.err << station.Server().Log();
    EXPECT_EQ(station.Board().AcceptedImage(), image);

    // Every byte with the time its piece arrived.
    Bytes wire;
    std::vector<Steady::time_point> at;
    for (const RecordingRelay::Piece& piece : relay.FromClient()) {
        wire.insert(wire.end(), piece.bytes.begin(), piece.bytes.end());
        at.insert(at.end(), piece.bytes.size(), piece.at);
    }

    const Bytes settings = {
        0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0,  // SET-BAUDRATE 115200
        0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0,                    // SET-DATASIZE 8
        0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0,                    // SET-PARITY NONE
        0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0,                    // SET-STOPSIZE 1
        0xFF, 0xFA, 0x2C, 0x05, 0x01, 0xFF, 0xF0,                    // no flow control
    };
    const std::size_t settingsAt = Find(wire, settings);
    ASSERT_NE(settingsAt, std::string::npos) << "no line settings on the wire";

    // After the settings: DTR and RTS off on opening, then the reset.
    struct Mark {
        std::uint8_t command;
        const char* what;
        double ms;  // after RTS on
    };
    const Mark marks[] = {{9, "DTR off on opening", -1},
                          {12, "RTS off on opening", -1},
                          {11, "RTS on", 0},
                          {8, "DTR on", 0},
                          {12, "RTS off", 500},
                          {9, "DTR off", 1000}};
    std::size_t from = settingsAt + settings.size();
    std::vector<std::size_t> places;
    for (const Mark& mark : marks) {
        const std::size_t place = Find(wire, SetControl(mark.command), from);
        ASSERT_NE(place, std::string::npos) << mark.what << " not on the wire in order";
        places.push_back(place);
        from = place + 7;
    }
    const Steady::time_point t0 = at[places[2]];
    for (std::size_t i = 2; i < std::size(marks); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(at[places[i]] - t0).count();
        EXPECT_NEAR(ms, marks[i].ms, 60.0) << marks[i].what;
    }
    // Nothing but the blocks after the last mark: no further SET-CONTROL, and the first
    // block's header right after it, at 1200 ms at the earliest.
    const std::size_t blocksAt = from;
    EXPECT_EQ(Find(wire, {0xFF, 0xFA, 0x2C, 0x05}, blocksAt), std::string::npos);
    ASSERT_LT(blocksAt + 2, wire.size());
    EXPECT_EQ(wire[blocksAt], 0x00);
    EXPECT_EQ(wire[blocksAt + 1], 20);
    const double firstBlockMs =
        std::chrono::duration<double, std::milli>(at[blocksAt] - t0).count();
    EXPECT_GE(firstBlockMs, 1195.0);
}

// Ctrl-C during the reset, while the network port holds the board in reset (RTS and DTR
// on): the lines are still lowered over the wire after the interrupt, so that the board runs
// instead of sitting in reset, and nothing else is sent.
TEST(FlashThroughSer2netRelay, CtrlCDuringTheResetStillLowersBothLines) {
    BoardBehindSer2net station({});
    ASSERT_TRUE(station.Ok()) << station.Error();
    RecordingRelay relay(station.Server().Port());
    TempDir dir;
    const std::string file = dir.Write("image.hex", test::HexText(test::ImageOfBlocks({20})));
    const auto wire = [&relay] {
        Bytes bytes;
        for (const RecordingRelay::Piece& piece : relay.FromClient()) {
            bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
        }
        return bytes;
    };

    test::CliProcess cli(
        {"flash", "--json", "--port", "rfc2217://127.0.0.1:" + std::to_string(relay.Port()), file});
    // The reset begins with RTS on, after the two lines were lowered on opening.
    const Bytes rtsOn = SetControl(11);
    const Steady::time_point until = Steady::now() + 10s;
    while (Find(wire(), rtsOn) == std::string::npos && Steady::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(Find(wire(), rtsOn), std::string::npos) << "the reset never began";
    cli.Signal(SIGINT);
    const CliResult run = cli.Finish(20s);
    EXPECT_EQ(run.exitCode, 130) << run.out << run.err;

    // What came after RTS on, once the last of it has passed the relay.
    Bytes after;
    for (const Steady::time_point settle = Steady::now() + 2s;;
         std::this_thread::sleep_for(10ms)) {
        const Bytes all = wire();
        after.assign(all.begin() + static_cast<long>(Find(all, rtsOn) + rtsOn.size()), all.end());
        if (Find(after, SetControl(9)) != std::string::npos || Steady::now() >= settle) {
            break;
        }
    }
    // DTR on (the reset's second step), then RTS off and DTR off: both low, and no block.
    EXPECT_THAT(after, ElementsAreArray([] {
                    Bytes expected = SetControl(8);
                    for (const std::uint8_t command : {12, 9}) {
                        const Bytes next = SetControl(command);
                        expected.insert(expected.end(), next.begin(), next.end());
                    }
                    return expected;
                }()));
    EXPECT_THAT(station.Board().ReceivedBlocks(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tamberlow::testing
