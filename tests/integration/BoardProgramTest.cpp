// The tamberlow-board program: its first line, its record file, how it ends, its usage.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "serial/ComPort.h"
#include "TestSupport.h"

extern char** environ;

namespace tamberlow {
namespace {

using testing::Bytes;
using testing::MakeBlocks;

// The board program running as a child, its stdout on a pipe.
class BoardProgram {
public:
    explicit BoardProgram(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TAMBERLOW_BOARD_PROGRAM);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_stdout = out[0];
    }
    ~BoardProgram() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout >= 0) {
            close(m_stdout);
        }
    }

    // Everything the program writes to stdout until it closes it or `ms` pass.
    std::string ReadStdout(int ms, bool firstLineOnly) {
        std::string text;
        while (!firstLineOnly || text.find('\n') == std::string::npos) {
            pollfd fd{m_stdout, POLLIN, 0};
            if (poll(&fd, 1, ms) <= 0) {
                break;
            }
            char chunk[256];
            const ssize_t n = read(m_stdout, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    std::string FirstLine() {
        const std::string text = ReadStdout(3000, true);
        return text.substr(0, text.find('\n'));
    }

    // The exit code once the program has ended within `ms`; -1 if it has not (or was killed).
    int WaitForExit(int ms) {
        for (int waited = 0; waited <= ms; waited += 10) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
};

std::uint8_t ExchangeBlock(const Bytes& block) {
    EXPECT_TRUE(WriteComPort(block).ok);
    std::uint8_t reply = 0;
    const PortTransfer got = ReadComPort({&reply, 1});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 1u);
    return reply;
}

TEST(BoardProgramTest, AnswersRecordsAndEndsWhenTheHostLeaves) {
    const std::filesystem::path record = std::filesystem::temp_directory_path() /
                                         ("tamberlow-board-" + std::to_string(getpid()) + ".txt");
    BoardProgram board(
        {"--quiet", "--reject", "1", "--reject-byte", "0x7e", "--record", record.string()});
    ASSERT_GT(board.Pid(), 0);
    const std::string path = board.FirstLine();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;

    ASSERT_TRUE(OpenComPort(path)) << ProcessComPort().LastError().text;
    ASSERT_TRUE(SetReadTimeouts(1000));
    const std::vector<Bytes> blocks = MakeBlocks({3, 2});
    EXPECT_EQ(ExchangeBlock(blocks[0]), 0x11);
    EXPECT_EQ(ExchangeBlock(blocks[1]), 0x7E);
    EXPECT_EQ(ExchangeBlock(blocks[1]), 0x11);
    CloseComPort();

    EXPECT_EQ(board.WaitForExit(3000), 0);
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "00 03 00 0B 16\n"
              "00 02 25 30\n"
              "00 02 25 30\n");
    std::filesystem::remove(record);
}

class BoardProgramSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(BoardProgramSignalTest, EndsCleanlyOnTheSignal) {
    BoardProgram board({"--quiet"});
    ASSERT_GT(board.Pid(), 0);
    ASSERT_FALSE(board.FirstLine().empty());
    kill(board.Pid(), GetParam());
    EXPECT_EQ(board.WaitForExit(3000), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, BoardProgramSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(BoardProgramTest, RefusesBadArgumentsWithUsageCode) {
    const std::vector<std::vector<std::string>> cases = {
        {"--reject", "x"},           {"--reject", "2:"}, {"--accept-byte", "0x100"},
        {"--reject-byte", "eleven"}, {"--stray", "-1"},  {"--no-such-option"},
    };
    for (const auto& arguments : cases) {
        BoardProgram board(arguments);
        ASSERT_GT(board.Pid(), 0);
        EXPECT_EQ(board.WaitForExit(3000), 2) << arguments[0];
    }
}

TEST(BoardProgramTest, HelpNamesEveryOption) {
    BoardProgram board({"--help"});
    ASSERT_GT(board.Pid(), 0);
    const std::string help = board.ReadStdout(3000, false);
    EXPECT_EQ(board.WaitForExit(3000), 0);
    for (const char* option : {"--reject", "--accept-byte", "--reject-byte", "--silent-from",
                               "--hang-up-after", "--stray", "--endless", "--pace", "--write-time",
                               "--latency", "--record", "--stay", "--quiet"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace tamberlow
