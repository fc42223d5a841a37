// The tamberlow-board program: its first line, its record file, how it ends, its usage.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "serial/ComPort.h"
#include "support/ChildProcess.h"

namespace tamberlow {
namespace {

using testing::Bytes;
using testing::MakeBlocks;

// Bounds each wait for the board: for its first line and for its end.
constexpr auto kBoardWait = std::chrono::seconds(3);

// The board program running as a child.
class BoardProgram : public test::ChildProcess {
public:
    explicit BoardProgram(std::vector<std::string> arguments)
        : ChildProcess(WithProgram(std::move(arguments))) {}

private:
    // Puts the program's path in front, so that a test passes its options only.
    static std::vector<std::string> WithProgram(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TAMBERLOW_BOARD_PROGRAM);
        return arguments;
    }
};

// Sends one block and returns the one-byte answer. The process port must be open with its
// time-outs set. If no byte comes the checks fail and the result stays 0, which matches neither
// answer expected below.
std::uint8_t ExchangeBlock(const Bytes& block) {
    EXPECT_TRUE(WriteComPort(block).ok);
    std::uint8_t reply = 0;
    const PortTransfer got = ReadComPort({&reply, 1});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 1u);
    return reply;
}

TEST(BoardProgramTest, AnswersRecordsAndEndsWhenTheHostLeaves) {
    // The process id keeps test runs at the same time from sharing a record file.
    const std::filesystem::path record = std::filesystem::temp_directory_path() /
                                         ("tamberlow-board-" + std::to_string(getpid()) + ".txt");
    BoardProgram board(
        {"--quiet", "--reject", "1", "--reject-byte", "0x7e", "--record", record.string()});
    const std::string path = board.FirstLine(kBoardWait);
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;

    ASSERT_TRUE(OpenComPort(path)) << ProcessComPort().LastError().text;
    // A one-byte read may now take about 1000 x 1 + 1000 = 2000 ms.
    ASSERT_TRUE(SetReadTimeouts(1000));
    const std::vector<Bytes> blocks = MakeBlocks({3, 2});
    EXPECT_EQ(ExchangeBlock(blocks[0]), 0x11);
    // The option's 1 counts from zero, so blocks[1] is refused, and only once: sent again, it is
    // accepted.
    EXPECT_EQ(ExchangeBlock(blocks[1]), 0x7E);
    EXPECT_EQ(ExchangeBlock(blocks[1]), 0x11);
    CloseComPort();

    // The record is read only after the board has ended, when nothing more can be added to it.
    EXPECT_EQ(board.Finish(kBoardWait).exitCode, 0);
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // Each line is a block as received: two bytes of size, then the data, so 00 03 precedes the
    // three bytes 00 0B 16. The refused block is recorded too, hence the repeated line.
    EXPECT_EQ(text.str(),
              "00 03 00 0B 16\n"
              "00 02 25 30\n"
              "00 02 25 30\n");
    std::filesystem::remove(record);
}

class BoardProgramSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(BoardProgramSignalTest, EndsCleanlyOnTheSignal) {
    BoardProgram board({"--quiet"});
    // The first line shows that the board is running; a signal sent sooner could end it before it
    // can handle one.
    ASSERT_FALSE(board.FirstLine(kBoardWait).empty());
    board.Signal(GetParam());
    EXPECT_EQ(board.Finish(kBoardWait).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, BoardProgramSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             // Another signal in the values needs its own name here, as it would
                             // become a second SIGTERM and test names must be unique.
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(BoardProgramTest, RefusesBadArgumentsWithUsageCode) {
    // 0x100 is one more than a byte holds, and "2:" has nothing after its colon.
    const std::vector<std::vector<std::string>> cases = {
        {"--reject", "x"},           {"--reject", "2:"}, {"--accept-byte", "0x100"},
        {"--reject-byte", "eleven"}, {"--stray", "-1"},  {"--no-such-option"},
    };
    for (const auto& arguments : cases) {
        EXPECT_EQ(BoardProgram(arguments).Finish(kBoardWait).exitCode, 2) << arguments[0];
    }
}

TEST(BoardProgramTest, HelpNamesEveryOption) {
    const test::ProcessResult run = BoardProgram({"--help"}).Finish(kBoardWait);
    const std::string& help = run.out;
    EXPECT_EQ(run.exitCode, 0);
    for (const char* option : {"--reject", "--accept-byte", "--reject-byte", "--silent-from",
                               "--hang-up-after", "--stray", "--endless", "--pace", "--write-time",
                               "--latency", "--record", "--stay", "--quiet"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace tamberlow
