// The POSIX port against real pseudo-terminals: opening, line settings, read time-outs,
// hang-up, interrupt, writes; several ports at once; the dialog's process port; and how
// names map to devices on this OS.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "serial/ComPort.h"
#include "serial/ComPort_posix.h"
#include "serial/PortHolders.h"

namespace tamberlow {
namespace {

using testing::Bytes;
using testing::PseudoTerminal;
using testing::Stopwatch;

// Reads what a port wrote to the master side of `pty`, waiting up to `ms` for each chunk.
std::string ReadMaster(const PseudoTerminal& pty, std::size_t size, int ms = 1000) {
    std::string got;
    while (got.size() < size) {
        pollfd fd{pty.Master(), POLLIN, 0};
        if (poll(&fd, 1, ms) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t n = read(pty.Master(), chunk, std::min(sizeof chunk, size - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_pty.Ok()); }

    void Open() {
        const PortError error = m_port.Open(m_pty.SlavePath());
        ASSERT_EQ(error.what, OpenFailure::None) << error.text;
    }
    std::string ReadMaster(std::size_t size) { return tamberlow::ReadMaster(m_pty, size); }

    PseudoTerminal m_pty;
    ComPort m_port;
};

TEST_F(ComPortTest, OpenSetsTheBootloaderLineAndDropsStaleInput) {
    m_pty.Write("left over from an earlier user");
    // A serial line starts with HUPCL on (a real FTDI adapter does), a new pseudo-terminal
    // with it off: set it, so that the open has to clear it. The terminal settings the
    // master side sets are the slave's.
    termios before{};
    ASSERT_EQ(tcgetattr(m_pty.Master(), &before), 0);
    before.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(m_pty.Master(), TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(m_pty.Master(), &before), 0);
    ASSERT_NE(before.c_cflag & HUPCL, 0u);
    Open();

    ASSERT_TRUE(m_port.IsOpen());
    EXPECT_EQ(m_port.Device(), m_pty.SlavePath());
    EXPECT_EQ(m_port.LastError().what, OpenFailure::None);
    const int fd = m_port.OsState().fd;
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    const LineSettings& record = m_port.OsState().settings;
    EXPECT_EQ(record.BaudRate, 115200u);
    EXPECT_EQ(record.fBinary, 1u);
    EXPECT_EQ(record.ByteSize, 8);
    EXPECT_EQ(record.Parity, 0);
    EXPECT_EQ(record.StopBits, 0);
    EXPECT_EQ(record.fDtrControl, 0u);
    EXPECT_EQ(record.fRtsControl, 0u);

    // The stale bytes were discarded: nothing arrives within a short wait.
    ASSERT_TRUE(m_port.SetReadTimeouts(5));
    std::uint8_t buffer[64];
    const PortTransfer got = m_port.Read(buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0u);
}

struct FailedOpen {
    const char* label;
    const char* name;
    OpenFailure what;
    int code;
    const char* says;  // a part of the account
};

void PrintTo(const FailedOpen& c, std::ostream* os) {
    *os << c.label;
}

class ComPortFailedOpenTest : public ComPortTest,
                              public ::testing::WithParamInterface<FailedOpen> {};

// After each failed open the port is closed again, and an open of a real port works.
TEST_P(ComPortFailedOpenTest, FailsClosedWithItsReasonAndTheNextOpenWorks) {
    const FailedOpen& c = GetParam();
    const PortError error = m_port.Open(c.name);
    EXPECT_EQ(error.what, c.what) << error.text;
    EXPECT_EQ(error.code, c.code) << error.text;
    EXPECT_NE(error.text.find(c.says), std::string::npos) << error.text;
    EXPECT_EQ(m_port.LastError().text, error.text);
    EXPECT_FALSE(m_port.IsOpen());
    EXPECT_EQ(m_port.OsState().fd, -1);
    EXPECT_EQ(m_port.Device(), "");

    Open();
    EXPECT_TRUE(m_port.Write(Bytes{0x42}).ok);
    EXPECT_EQ(ReadMaster(1), "\x42");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ComPortFailedOpenTest,
    ::testing::Values(
        FailedOpen{"MissingDevice", "/dev/tamberlow-no-such-port", OpenFailure::NotFound, ENOENT,
                   "cannot open /dev/tamberlow-no-such-port: No such file or directory"},
        FailedOpen{"NotATerminal", "/dev/null", OpenFailure::NotSerial, ENOTTY,
                   "cannot open /dev/null for exclusive use"},
        FailedOpen{"Com0", "COM0", OpenFailure::NoSuchName, 0,
                   "COM0 names no device (COM numbers start at 1)"},
        FailedOpen{"ComMinus1", "COM-1", OpenFailure::NoSuchName, 0,
                   "\"COM-1\" names no serial port"},
        FailedOpen{"EmptyName", "", OpenFailure::NoSuchName, 0, "\"\" names no serial port"},
        FailedOpen{"NetworkName", "rfc2217://127.0.0.1:2217", OpenFailure::NoSuchName, 0,
                   "is no port of this machine"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, OpenWhileOpenFailsAndLeavesThePortAsItWas) {
    Open();
    const int fd = m_port.OsState().fd;
    PseudoTerminal other;
    ASSERT_TRUE(other.Ok());
    const PortError error = m_port.Open(other.SlavePath());
    EXPECT_EQ(error.what, OpenFailure::InUse);
    EXPECT_EQ(m_port.OsState().fd, fd);
    EXPECT_EQ(m_port.Device(), m_pty.SlavePath());
    EXPECT_TRUE(m_port.Write(Bytes{'o', 'k'}).ok);
    EXPECT_EQ(ReadMaster(2), "ok");
}

TEST_F(ComPortTest, ReopensAfterClose) {
    Open();
    m_port.Close();
    EXPECT_EQ(m_port.OsState().fd, -1);
    EXPECT_FALSE(m_port.IsOpen());
    m_port.Close();  // harmless
    Open();
    m_pty.Write("x");
    ASSERT_TRUE(m_port.SetReadTimeouts(100));
    std::uint8_t byte = 0;
    const PortTransfer got = m_port.Read({&byte, 1});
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
        ComPort holder;
        const char opened = holder.Open(m_pty.SlavePath()).what == OpenFailure::None ? 1 : 0;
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

    const PortError error = m_port.Open(m_pty.SlavePath());
    EXPECT_EQ(error.what, OpenFailure::InUse) << error.text;
    EXPECT_TRUE(error.code == EWOULDBLOCK || error.code == EBUSY) << error.text;
    EXPECT_EQ(m_port.OsState().fd, -1);

    close(release[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Open();  // released with the other program
}

// Another program holds the port, in each way a program may: a plain open (a serial
// monitor locks nothing), the exclusive flag, a lock and the flag. The port is refused
// before it is opened, with the holder found, and the holder's terminal keeps its line and
// its exclusive flag: nothing of this program touched it. A process that holds the master
// side too is the terminal's other end (a virtual board between hosts), not a holder.
struct Holder {
    const char* label;
    bool lock;
    bool exclusive;
    bool otherEnd;  // also holds the master side
};

void PrintTo(const Holder& c, std::ostream* os) {
    *os << c.label;
}

class ComPortHeldTest : public ComPortTest, public ::testing::WithParamInterface<Holder> {};

TEST_P(ComPortHeldTest, IsRefusedBeforeItIsOpenedAndLeftAsItWas) {
    const Holder& c = GetParam();
    // This process's own view of the terminal, opened before the holder sets anything.
    const int watch = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watch, 0);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        close(watch);
        if (!c.otherEnd) {
            close(m_pty.Master());
        }
        char state = 0;
        const int fd = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
            cfsetispeed(&tio, B9600);
            cfsetospeed(&tio, B9600);
            tio.c_lflag |= ICANON;
            state = tcsetattr(fd, TCSANOW, &tio) == 0 && (!c.lock || flock(fd, LOCK_EX) == 0) &&
                    (!c.exclusive || ioctl(fd, TIOCEXCL) == 0);
        }
        [[maybe_unused]] ssize_t io = write(ready[1], &state, 1);
        char byte;
        io = read(release[0], &byte, 1);  // until the parent closes its end
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 1) << "the holder could not set up the terminal";

    const PortError error = m_port.Open(m_pty.SlavePath());
    std::vector<int> holders;
    for (const PortHolder& holder : FindPortHolders(m_pty.SlavePath())) {
        holders.push_back(holder.pid);
    }
    if (c.otherEnd) {
        EXPECT_EQ(error.what, OpenFailure::None) << error.text;
        EXPECT_TRUE(holders.empty());
        m_port.Close();
    } else {
        EXPECT_EQ(error.what, OpenFailure::InUse) << error.text;
        EXPECT_EQ(error.code, EBUSY) << error.text;
        EXPECT_EQ(error.text, m_pty.SlavePath() + " is in use by another program: " +
                                  std::strerror(EBUSY));
        EXPECT_FALSE(m_port.IsOpen());
        EXPECT_EQ(holders, std::vector<int>{child});
        termios tio{};
        ASSERT_EQ(tcgetattr(watch, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), B9600) << "the holder's line was changed";
        EXPECT_NE(tio.c_lflag & ICANON, 0u) << "the holder's line was made raw";
    }
    int exclusive = -1;
    ASSERT_EQ(ioctl(watch, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive != 0, c.exclusive && !c.otherEnd) << "the exclusive flag was changed";

    close(release[1]);
    close(ready[0]);
    close(watch);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Open();  // released with the other program
}

INSTANTIATE_TEST_SUITE_P(Holders, ComPortHeldTest,
                         ::testing::Values(Holder{"PlainOpen", false, false, false},
                                           Holder{"ExclusiveFlag", false, true, false},
                                           Holder{"LockAndExclusiveFlag", true, true, false},
                                           Holder{"TheTerminalsOtherEnd", false, false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, OperationsFailWithoutAnOpenPort) {
    std::uint8_t byte = 0;
    EXPECT_FALSE(m_port.Read({&byte, 1}).ok);
    EXPECT_FALSE(m_port.Write(Bytes{1}).ok);
    EXPECT_FALSE(m_port.SetReadTimeouts(1));
    EXPECT_FALSE(m_port.SetControlLine(ModemLine::Rts, true));
}

// A pseudo-terminal has no modem lines: the change is taken, the record follows it, and
// the line settings stay as they were.
TEST_F(ComPortTest, SetControlLineChangesOneFieldOfTheRecord) {
    Open();
    const LineSettings& record = m_port.OsState().settings;
    EXPECT_TRUE(m_port.SetControlLine(ModemLine::Rts, true));
    EXPECT_EQ(record.fRtsControl, 1u);
    EXPECT_EQ(record.fDtrControl, 0u);
    EXPECT_TRUE(m_port.SetControlLine(ModemLine::Dtr, true));
    EXPECT_EQ(record.fRtsControl, 1u);
    EXPECT_EQ(record.fDtrControl, 1u);
    EXPECT_TRUE(m_port.SetControlLine(ModemLine::Rts, false));
    EXPECT_EQ(record.fRtsControl, 0u);
    EXPECT_EQ(record.fDtrControl, 1u);
    EXPECT_EQ(record.BaudRate, 115200u);
    EXPECT_EQ(record.ByteSize, 8);
    termios tio{};
    ASSERT_EQ(tcgetattr(m_port.OsState().fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);
}

// The drain's setting: an empty one-byte read waits about 2 ms, not 0 (stray bytes on their
// way would be missed) and not the 10 or 16 ms of a coarse timer.
TEST_F(ComPortTest, EmptyOneByteReadWithOneMsTimeoutsTakesAboutTwoMs) {
    Open();
    ASSERT_TRUE(m_port.SetReadTimeouts(1));
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        std::uint8_t byte = 0;
        Stopwatch watch;
        const PortTransfer got = m_port.Read({&byte, 1});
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
    ASSERT_TRUE(m_port.SetReadTimeouts(10));
    std::uint8_t buffer[5];
    Stopwatch watch;
    const PortTransfer got = m_port.Read(buffer);
    const double ms = watch.Ms();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0u);
    EXPECT_GE(ms, 59.0);  // 10 x 5 + 10
    EXPECT_LT(ms, 250.0);
}

TEST_F(ComPortTest, ReadReturnsOnceTheBytesAreThere) {
    Open();
    ASSERT_TRUE(m_port.SetReadTimeouts(4000));
    m_pty.Write("abcd");
    std::uint8_t buffer[4];
    Stopwatch watch;
    const PortTransfer got = m_port.Read(buffer);
    EXPECT_LT(watch.Ms(), 500.0);
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(got.count, 4u);
    EXPECT_EQ(std::string(buffer, buffer + 4), "abcd");
}

// The interval time-out ends a read at the first gap longer than it; shorter gaps do not.
TEST_F(ComPortTest, IntervalTimeoutBoundsTheGapBetweenBytes) {
    Open();
    ASSERT_TRUE(m_port.SetReadTimeouts(
        ReadTimeouts{.intervalMs = 40, .multiplierMs = 0, .constantMs = 3000}));
    std::thread writer([this] {
        m_pty.Write("ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_pty.Write("cd");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_pty.Write("ef");
    });
    std::uint8_t buffer[16];
    Stopwatch watch;
    const PortTransfer got = m_port.Read(buffer);
    const double ms = watch.Ms();
    writer.join();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer, buffer + got.count), "abcd");
    EXPECT_LT(ms, 250.0);  // ended by the gap, long before the 3 s total
}

TEST_F(ComPortTest, HangUpFailsAPendingReadAtOnce) {
    Open();
    ASSERT_TRUE(m_port.SetReadTimeouts(4000));
    std::thread hangUp([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_pty.CloseMaster();
    });
    std::uint8_t byte = 0;
    Stopwatch watch;
    const PortTransfer got = m_port.Read({&byte, 1});
    const double ms = watch.Ms();
    hangUp.join();
    EXPECT_FALSE(got.ok);
    EXPECT_LT(ms, 1000.0);

    // Later reads and writes fail at once too, instead of waiting or spinning.
    watch.Restart();
    EXPECT_FALSE(m_port.Read({&byte, 1}).ok);
    EXPECT_FALSE(m_port.Write(Bytes{1}).ok);
    EXPECT_LT(watch.Ms(), 100.0);
}

enum class InterruptFrom { Thread, SignalHandler };

const char* InterruptFromName(InterruptFrom from) {
    return from == InterruptFrom::Thread ? "Thread" : "SignalHandler";
}

void PrintTo(InterruptFrom from, std::ostream* os) {
    *os << InterruptFromName(from);
}

class ComPortInterruptTest : public ComPortTest,
                             public ::testing::WithParamInterface<InterruptFrom> {};

std::atomic<SerialPort*> g_pSignalledPort{nullptr};

void InterruptOnSignal(int) {
    if (SerialPort* port = g_pSignalledPort.load(); port != nullptr) {
        port->Interrupt();
    }
}

TEST_P(ComPortInterruptTest, PendingAndLaterReadsFailUntilClose) {
    Open();
    ASSERT_TRUE(m_port.SetReadTimeouts(4000));
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = InterruptOnSignal;
    g_pSignalledPort.store(&m_port);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t reader = pthread_self();
    std::thread interrupter([this, reader, from = GetParam()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (from == InterruptFrom::Thread) {
            m_port.Interrupt();
        } else {
            pthread_kill(reader, SIGUSR1);
        }
    });
    std::uint8_t byte = 0;
    Stopwatch watch;
    const PortTransfer pending = m_port.Read({&byte, 1});
    const double ms = watch.Ms();
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    g_pSignalledPort.store(nullptr);
    EXPECT_FALSE(pending.ok);
    EXPECT_LT(ms, 1000.0);

    m_pty.Write("z");  // even with a byte waiting
    EXPECT_FALSE(m_port.Read({&byte, 1}).ok);
    EXPECT_FALSE(m_port.Write(Bytes{1}).ok);

    m_port.Close();
    Open();
    m_pty.Write("y");
    const PortTransfer after = m_port.Read({&byte, 1});
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Callers, ComPortInterruptTest,
                         ::testing::Values(InterruptFrom::Thread, InterruptFrom::SignalHandler),
                         [](const auto& info) {
                             return std::string(InterruptFromName(info.param));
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
    const PortTransfer put = m_port.Write(data);
    reader.join();
    EXPECT_TRUE(put.ok);
    EXPECT_EQ(put.count, data.size());
    EXPECT_EQ(received, std::string(data.begin(), data.end()));
}

// ---- Several ports ------------------------------------------------------------------------

// Two ports, each blocked in a read on its own thread: an interrupt, a hang-up or a close of
// one leaves the other reading, writing and timing out as before.
TEST(ComPortsTest, EachPortHasItsOwnStateAndInterrupt) {
    PseudoTerminal ptyA;
    PseudoTerminal ptyB;
    ASSERT_TRUE(ptyA.Ok() && ptyB.Ok());
    ComPort a;
    ComPort b;
    ASSERT_EQ(a.Open(ptyA.SlavePath()).what, OpenFailure::None);
    ASSERT_EQ(b.Open(ptyB.SlavePath()).what, OpenFailure::None);
    EXPECT_NE(a.OsState().fd, b.OsState().fd);
    ASSERT_TRUE(a.SetReadTimeouts(4000));
    ASSERT_TRUE(b.SetReadTimeouts(4000));
    ASSERT_TRUE(a.SetControlLine(ModemLine::Dtr, true));
    EXPECT_EQ(b.OsState().settings.fDtrControl, 0u);

    PortTransfer readA;
    PortTransfer readB;
    std::uint8_t byteA = 0;
    std::uint8_t byteB = 0;
    Stopwatch watch;
    double msA = 0;
    std::thread readerA([&] {
        readA = a.Read({&byteA, 1});
        msA = watch.Ms();
    });
    std::thread readerB([&] { readB = b.Read({&byteB, 1}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.Interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ptyB.Write("b");  // B was still waiting; it gets its byte
    readerA.join();
    readerB.join();
    EXPECT_FALSE(readA.ok);
    EXPECT_LT(msA, 1000.0);
    EXPECT_TRUE(readB.ok);
    ASSERT_EQ(readB.count, 1u);
    EXPECT_EQ(byteB, 'b');

    // B keeps its own time-outs and writes while A stays interrupted, then closed.
    EXPECT_FALSE(a.Read({&byteA, 1}).ok);
    a.Close();
    ASSERT_TRUE(b.SetReadTimeouts(5));
    EXPECT_TRUE(b.Read({&byteB, 1}).ok);
    EXPECT_TRUE(b.Write(Bytes{'o', 'k'}).ok);
    EXPECT_EQ(ReadMaster(ptyB, 2), "ok");
}

// ---- The dialog's port ----------------------------------------------------------------

class ProcessComPortTest : public ComPortTest {
protected:
    void TearDown() override {
        CloseComPort();
        g_bComOpen = false;
    }
};

// The dialog's names are views of the one process port: what the functions do shows there.
TEST_F(ProcessComPortTest, TheDialogsNamesShowTheProcessPort) {
    EXPECT_EQ(g_hComPort, -1);
    ASSERT_TRUE(OpenComPort(m_pty.SlavePath())) << ProcessComPort().LastError().text;
    EXPECT_TRUE(IsComPortOpen());
    EXPECT_EQ(g_hComPort, ProcessComPort().OsState().fd);
    EXPECT_GE(g_hComPort, 0);
    EXPECT_EQ(g_dcbComPort.BaudRate, 115200u);
    EXPECT_TRUE(SetControlLine(ModemLine::Rts, true));
    EXPECT_EQ(g_dcbComPort.fRtsControl, 1u);

    ASSERT_TRUE(SetReadTimeouts(4000));
    EXPECT_TRUE(WriteComPort(Bytes{'h', 'i'}).ok);
    EXPECT_EQ(ReadMaster(2), "hi");
    m_pty.Write("r");
    std::uint8_t byte = 0;
    const PortTransfer got = ReadComPort({&byte, 1});
    EXPECT_TRUE(got.ok && got.count == 1 && byte == 'r');

    // A second open changes nothing; an interrupt fails the reads until the close.
    PseudoTerminal other;
    EXPECT_FALSE(OpenComPort(other.SlavePath()));
    EXPECT_EQ(ProcessComPort().LastError().what, OpenFailure::InUse);
    EXPECT_EQ(ProcessComPort().Device(), m_pty.SlavePath());
    InterruptComPort();
    m_pty.Write("s");
    EXPECT_FALSE(ReadComPort({&byte, 1}).ok);

    CloseComPort();
    EXPECT_FALSE(IsComPortOpen());
    EXPECT_EQ(g_hComPort, -1);
}

TEST_F(ProcessComPortTest, AFailedOpenLeavesItClosedWithTheReason) {
    EXPECT_FALSE(OpenComPort("/dev/tamberlow-no-such-port"));
    EXPECT_FALSE(IsComPortOpen());
    EXPECT_EQ(g_hComPort, -1);
    EXPECT_EQ(ProcessComPort().LastError().what, OpenFailure::NotFound);
    EXPECT_EQ(ProcessComPort().LastError().code, ENOENT);
    ASSERT_TRUE(OpenComPort(m_pty.SlavePath())) << ProcessComPort().LastError().text;
    EXPECT_EQ(ProcessComPort().LastError().what, OpenFailure::None);
}

// ---- Names on this OS -------------------------------------------------------------------

struct NameCase {
    const char* name;
    const char* device;  // "" for a name that names no local device; nullptr for no port
};

TEST(PortNamePosixTest, LocalDevicesOfComNamesAndPaths) {
    const NameCase cases[] = {
        {"COM1", "/dev/ttyUSB0"},
        {"3", "/dev/ttyUSB2"},
        {"com10", "/dev/ttyUSB9"},
        {"COM4294967295", "/dev/ttyUSB4294967294"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"/dev/ttyACM0", "/dev/ttyACM0"},
        {"COM0", ""},
        {"FT4ZK9AB", ""},
        {"rfc2217://localhost:2217", ""},
        {"\\\\.\\COM12", nullptr},  // a Windows device path is no port here
        {"dev/ttyUSB0", nullptr},
    };
    for (const NameCase& c : cases) {
        const std::optional<PortName> name = ParsePortName(c.name);
        if (c.device == nullptr) {
            EXPECT_FALSE(name.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(name.has_value()) << c.name;
        EXPECT_EQ(LocalDevicePath(*name), c.device) << c.name;
    }
}

TEST(PortNamePosixTest, AliasReplacesTheDeviceUntilRemoved) {
    const PortName com5{PortKind::ComNumber, 5, {}, 0};
    SetComPortAlias(5, "/dev/pts/42");
    EXPECT_EQ(LocalDevicePath(com5), "/dev/pts/42");
    EXPECT_EQ(LocalDevicePath({PortKind::ComNumber, 6, {}, 0}), "/dev/ttyUSB5");
    SetComPortAlias(5, "");
    EXPECT_EQ(LocalDevicePath(com5), "/dev/ttyUSB4");
}

// An alias makes "COMn" open the aliased device, through every way of opening a name.
TEST_F(ComPortTest, AnAliasedComNameOpensItsDevice) {
    SetComPortAlias(77, m_pty.SlavePath());
    const OpenedPort opened = OpenPort(std::string_view("com77"));
    SetComPortAlias(77, "");
    ASSERT_NE(opened.port, nullptr) << opened.error.text;
    EXPECT_EQ(opened.port->Device(), m_pty.SlavePath());
    EXPECT_TRUE(opened.port->Write(Bytes{'7'}).ok);
    EXPECT_EQ(ReadMaster(1), "7");
}

}  // namespace
}  // namespace tamberlow
