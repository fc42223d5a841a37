// The POSIX port against real pseudo-terminals: opening, line settings, read time-outs,
// hang-up, interrupt, writes, and the COM name mapping.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "serial/ComPort.h"
#include "serial/ComPortState_posix.h"
#include "TestSupport.h"

namespace tamberlow {
namespace {

using testing::Bytes;
using testing::PseudoTerminal;
using testing::Stopwatch;

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_pty.Ok()); }
    void TearDown() override { CloseComPort(); }

    void Open() { ASSERT_TRUE(OpenComPort(m_pty.SlavePath())) << LastPortError().text; }

    // Reads what the port wrote, waiting up to `ms` for the first byte.
    std::string ReadMaster(std::size_t size, int ms = 1000) {
        std::string got;
        while (got.size() < size) {
            pollfd fd{m_pty.Master(), POLLIN, 0};
            if (poll(&fd, 1, ms) <= 0) {
                break;
            }
            char chunk[4096];
            const ssize_t n =
                read(m_pty.Master(), chunk, std::min(sizeof chunk, size - got.size()));
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }

    PseudoTerminal m_pty;
};

TEST_F(ComPortTest, OpenSetsTheBootloaderLineAndDropsStaleInput) {
    m_pty.Write("left over from an earlier user");
    Open();

    ASSERT_TRUE(IsComPortOpen());
    ASSERT_GE(g_hComPort, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(g_hComPort, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    EXPECT_EQ(g_dcbComPort.DCBlength, 28u);
    EXPECT_EQ(g_dcbComPort.BaudRate, 115200u);
    EXPECT_EQ(g_dcbComPort.fBinary, 1u);
    EXPECT_EQ(g_dcbComPort.ByteSize, 8);
    EXPECT_EQ(g_dcbComPort.Parity, 0);
    EXPECT_EQ(g_dcbComPort.StopBits, 0);
    EXPECT_EQ(g_dcbComPort.fDtrControl, 0u);
    EXPECT_EQ(g_dcbComPort.fRtsControl, 0u);
    EXPECT_EQ(
        g_dcbComPort.fOutxCtsFlow + g_dcbComPort.fOutX + g_dcbComPort.fInX + g_dcbComPort.fParity,
        0u);

    // The stale bytes were discarded: nothing arrives within a short wait.
    ASSERT_TRUE(SetReadTimeouts(5));
    std::uint8_t buffer[64];
    const IoResult got = ReadComPort(buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0u);
}

struct FailedOpen {
    const char* label;
    const char* name;
    int code;
};

class ComPortFailedOpenTest : public ComPortTest,
                              public ::testing::WithParamInterface<FailedOpen> {};

// After each failed connect the state is closed again, and a connect to a real port works.
TEST_P(ComPortFailedOpenTest, FailsClosedAndTheNextOpenWorks) {
    EXPECT_FALSE(OpenComPort(GetParam().name));
    EXPECT_FALSE(IsComPortOpen());
    EXPECT_EQ(g_hComPort, -1);
    EXPECT_EQ(LastPortError().code, GetParam().code) << LastPortError().text;
    EXPECT_FALSE(LastPortError().text.empty());

    Open();
    EXPECT_TRUE(WriteComPort(Bytes{0x42}).ok);
    EXPECT_EQ(ReadMaster(1), "\x42");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ComPortFailedOpenTest,
    ::testing::Values(FailedOpen{"MissingDevice", "/dev/tamberlow-no-such-port", ENOENT},
                      FailedOpen{"Com0", "COM0", ENOENT}, FailedOpen{"ComMinus1", "COM-1", ENOENT},
                      FailedOpen{"EmptyName", "", ENOENT},
                      FailedOpen{"NotATerminal", "/dev/null", ENOTTY}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, OpenWhileOpenFailsAndLeavesThePortAsItWas) {
    Open();
    const int fd = g_hComPort;
    PseudoTerminal other;
    ASSERT_TRUE(other.Ok());
    EXPECT_FALSE(OpenComPort(other.SlavePath()));
    EXPECT_EQ(g_hComPort, fd);
    EXPECT_TRUE(WriteComPort(Bytes{'o', 'k'}).ok);
    EXPECT_EQ(ReadMaster(2), "ok");
}

TEST_F(ComPortTest, ReopensAfterClose) {
    Open();
    CloseComPort();
    EXPECT_EQ(g_hComPort, -1);
    EXPECT_FALSE(IsComPortOpen());
    Open();
    m_pty.Write("x");
    ASSERT_TRUE(SetReadTimeouts(100));
    std::uint8_t byte = 0;
    const IoResult got = ReadComPort({&byte, 1});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 1u);
    EXPECT_EQ(byte, 'x');
}

// Another program (here a child process using the same code) holds the port.
TEST_F(ComPortTest, SecondOpenOfAHeldPortFails) {
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        const char opened = OpenComPort(m_pty.SlavePath()) ? 1 : 0;
        [[maybe_unused]] ssize_t io = write(ready[1], &opened, 1);
        char byte;
        io = read(release[0], &byte, 1);  // until the parent closes its end
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 1) << "the child could not open the port";

    EXPECT_FALSE(OpenComPort(m_pty.SlavePath()));
    EXPECT_EQ(g_hComPort, -1);
    EXPECT_TRUE(LastPortError().code == EWOULDBLOCK || LastPortError().code == EBUSY)
        << LastPortError().text;

    close(release[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Open();  // released with the other program
}

TEST_F(ComPortTest, OperationsFailWithoutAnOpenPort) {
    std::uint8_t byte = 0;
    EXPECT_FALSE(ReadComPort({&byte, 1}).ok);
    EXPECT_FALSE(WriteComPort(Bytes{1}).ok);
    EXPECT_FALSE(SetReadTimeouts(1));
    EXPECT_FALSE(SetControlLine(ControlLine::Rts, true));
}

// A pseudo-terminal has no modem lines: the change is taken, the record follows it, and
// the line settings stay as they were.
TEST_F(ComPortTest, SetControlLineChangesOneBitOfTheRecord) {
    Open();
    EXPECT_TRUE(SetControlLine(ControlLine::Rts, true));
    EXPECT_EQ(g_dcbComPort.fRtsControl, 1u);
    EXPECT_EQ(g_dcbComPort.fDtrControl, 0u);
    EXPECT_TRUE(SetControlLine(ControlLine::Dtr, true));
    EXPECT_EQ(g_dcbComPort.fRtsControl, 1u);
    EXPECT_EQ(g_dcbComPort.fDtrControl, 1u);
    EXPECT_TRUE(SetControlLine(ControlLine::Rts, false));
    EXPECT_EQ(g_dcbComPort.fRtsControl, 0u);
    EXPECT_EQ(g_dcbComPort.fDtrControl, 1u);
    EXPECT_EQ(g_dcbComPort.BaudRate, 115200u);
    EXPECT_EQ(g_dcbComPort.ByteSize, 8);
    termios tio{};
    ASSERT_EQ(tcgetattr(g_hComPort, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);
}

// The drain's setting: an empty one-byte read waits about 2 ms, not 0 (stray bytes on their
// way would be missed) and not the 10 or 16 ms of a coarse timer.
TEST_F(ComPortTest, EmptyOneByteReadWithOneMsTimeoutsTakesAboutTwoMs) {
    Open();
    ASSERT_TRUE(SetReadTimeouts(1));
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        std::uint8_t byte = 0;
        Stopwatch watch;
        const IoResult got = ReadComPort({&byte, 1});
        times.push_back(watch.Ms());
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.count, 0u);
    }
    std::sort(times.begin(), times.end());
    EXPECT_GE(times.front(), 1.9);
    EXPECT_LT(times[times.size() / 2], 50.0);
}

TEST_F(ComPortTest, TotalTimeoutGrowsWithTheByteCount) {
    Open();
    ASSERT_TRUE(SetReadTimeouts(10));
    std::uint8_t buffer[5];
    Stopwatch watch;
    const IoResult got = ReadComPort(buffer);
    const double ms = watch.Ms();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0u);
    EXPECT_GE(ms, 59.0);  // 10 x 5 + 10
    EXPECT_LT(ms, 250.0);
}

TEST_F(ComPortTest, ReadReturnsOnceTheBytesAreThere) {
    Open();
    ASSERT_TRUE(SetReadTimeouts(4000));
    m_pty.Write("abcd");
    std::uint8_t buffer[4];
    Stopwatch watch;
    const IoResult got = ReadComPort(buffer);
    EXPECT_LT(watch.Ms(), 500.0);
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(got.count, 4u);
    EXPECT_EQ(std::string(buffer, buffer + 4), "abcd");
}

// The interval time-out ends a read at the first gap longer than it; shorter gaps do not.
TEST_F(ComPortTest, IntervalTimeoutBoundsTheGapBetweenBytes) {
    Open();
    ASSERT_TRUE(SetComPortReadTimeouts({.intervalMs = 40, .multiplierMs = 0, .constantMs = 3000}));
    std::thread writer([this] {
        m_pty.Write("ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_pty.Write("cd");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_pty.Write("ef");
    });
    std::uint8_t buffer[16];
    Stopwatch watch;
    const IoResult got = ReadComPort(buffer);
    const double ms = watch.Ms();
    writer.join();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer, buffer + got.count), "abcd");
    EXPECT_LT(ms, 250.0);  // ended by the gap, long before the 3 s total
}

TEST_F(ComPortTest, HangUpFailsAPendingReadAtOnce) {
    Open();
    ASSERT_TRUE(SetReadTimeouts(4000));
    std::thread hangUp([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_pty.CloseMaster();
    });
    std::uint8_t byte = 0;
    Stopwatch watch;
    const IoResult got = ReadComPort({&byte, 1});
    const double ms = watch.Ms();
    hangUp.join();
    EXPECT_FALSE(got.ok);
    EXPECT_LT(ms, 1000.0);

    // Later reads and writes fail at once too, instead of waiting or spinning.
    watch.Restart();
    EXPECT_FALSE(ReadComPort({&byte, 1}).ok);
    EXPECT_FALSE(WriteComPort(Bytes{1}).ok);
    EXPECT_LT(watch.Ms(), 100.0);
}

enum class InterruptFrom { Thread, SignalHandler };

class ComPortInterruptTest : public ComPortTest,
                             public ::testing::WithParamInterface<InterruptFrom> {};

void InterruptOnSignal(int) {
    InterruptComPort();
}

TEST_P(ComPortInterruptTest, PendingAndLaterReadsFailUntilClose) {
    Open();
    ASSERT_TRUE(SetReadTimeouts(4000));
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = InterruptOnSignal;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t reader = pthread_self();
    std::thread interrupter([reader, from = GetParam()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (from == InterruptFrom::Thread) {
            InterruptComPort();
        } else {
            pthread_kill(reader, SIGUSR1);
        }
    });
    std::uint8_t byte = 0;
    Stopwatch watch;
    const IoResult pending = ReadComPort({&byte, 1});
    const double ms = watch.Ms();
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(pending.ok);
    EXPECT_LT(ms, 1000.0);

    m_pty.Write("z");  // even with a byte waiting
    EXPECT_FALSE(ReadComPort({&byte, 1}).ok);

    CloseComPort();
    Open();
    m_pty.Write("y");
    const IoResult after = ReadComPort({&byte, 1});
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Callers, ComPortInterruptTest,
                         ::testing::Values(InterruptFrom::Thread, InterruptFrom::SignalHandler),
                         [](const auto& info) {
                             return std::string(
                                 info.param == InterruptFrom::Thread ? "Thread" : "SignalHandler");
                         });

// More than the terminal queue holds: the write waits for room and delivers every byte in
// order.
TEST_F(ComPortTest, LargeWriteDeliversEveryByteInOrder) {
    Open();
    Bytes data(64 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the queue fill
        received = ReadMaster(data.size());
    });
    const IoResult put = WriteComPort(data);
    reader.join();
    EXPECT_TRUE(put.ok);
    EXPECT_EQ(put.count, data.size());
    EXPECT_EQ(received, std::string(data.begin(), data.end()));
}

struct NameCase {
    const char* name;
    const char* device;
};

TEST(ComPortDevicePathTest, MapsComNamesAndPaths) {
    const NameCase cases[] = {
        {"COM1", "/dev/ttyUSB0"},
        {"COM3", "/dev/ttyUSB2"},
        {"COM10", "/dev/ttyUSB9"},
        {"COM4294967295", "/dev/ttyUSB4294967294"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"/dev/ttyACM0", "/dev/ttyACM0"},
        {"COM0", ""},
        {"COM-1", ""},
        {"COM4294967296", ""},
        {"COM", ""},
        {"COM3x", ""},
        {"COM+3", ""},
        {"COM 3", ""},
        {"com3", ""},
        {"ttyUSB0", ""},
        {"", ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(ComPortDevicePath(c.name), c.device) << c.name;
    }
}

TEST(ComPortDevicePathTest, AliasReplacesTheDeviceUntilRemoved) {
    SetComPortAlias(5, "/dev/pts/42");
    EXPECT_EQ(ComPortDevicePath("COM5"), "/dev/pts/42");
    EXPECT_EQ(ComPortDevicePath("COM6"), "/dev/ttyUSB5");
    SetComPortAlias(5, "");
    EXPECT_EQ(ComPortDevicePath("COM5"), "/dev/ttyUSB4");
}

}  // namespace
}  // namespace tamberlow
