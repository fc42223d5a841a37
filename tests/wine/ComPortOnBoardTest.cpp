// The Windows port with the virtual board behind it, under Wine: with-board.sh starts
// tamberlow-board on a pseudo-terminal, links the Wine prefix's COMn to it and names the
// port in TAMBERLOW_WINE_PORT ("COMn").
//
// What Wine on a pseudo-terminal cannot show: a pseudo-terminal has no modem lines, so the
// RTS and DTR changes move nothing (and Wine reads DTR back as on whatever was written);
// the tests check the settings record instead. Wine 8 also lets a second handle open a port
// that is open without sharing, reports a hung-up pseudo-terminal as a read that timed out,
// and cancels no synchronous serial read: exclusivity, hang-up and the immediate end of an
// interrupted read are Windows behaviour that these tests cannot check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "serial/ComPort.h"
#include "serial/ComPort_win32.h"

namespace tamberlow {
namespace {

using Clock = std::chrono::steady_clock;

std::string BoardPort() {
    const char* port = std::getenv("TAMBERLOW_WINE_PORT");
    return port != nullptr ? port : "";
}

class ComPortOnBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = BoardPort();
        ASSERT_FALSE(m_port.empty()) << "run through with-board.sh";
        ASSERT_TRUE(OpenComPort(m_port)) << ProcessComPort().LastError().text;
    }
    void TearDown() override { CloseComPort(); }

    std::string m_port;
};

TEST_F(ComPortOnBoardTest, OpensWithTheBootloaderLine) {
    EXPECT_TRUE(IsComPortOpen());
    EXPECT_NE(g_hComPort, INVALID_HANDLE_VALUE);

    // The record as written on connect.
    EXPECT_EQ(g_dcbComPort.DCBlength, 28u);
    EXPECT_EQ(g_dcbComPort.BaudRate, 115200u);
    EXPECT_EQ(g_dcbComPort.fBinary, 1u);
    EXPECT_EQ(g_dcbComPort.ByteSize, 8);
    EXPECT_EQ(g_dcbComPort.Parity, NOPARITY);
    EXPECT_EQ(g_dcbComPort.StopBits, ONESTOPBIT);
    EXPECT_EQ(g_dcbComPort.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(g_dcbComPort.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    // The acceptance byte as the event character, watched for: an FTDI adapter passes it on
    // at once instead of after its latency timer. No other character is set.
    EXPECT_EQ(g_dcbComPort.EvtChar, 0x11);
    EXPECT_EQ(g_dcbComPort.XonChar, 0);
    EXPECT_EQ(g_dcbComPort.XoffChar, 0);
    EXPECT_EQ(g_dcbComPort.ErrorChar, 0);
    EXPECT_EQ(g_dcbComPort.EofChar, 0);
    EXPECT_EQ(g_dcbComPort.fErrorChar, 0u);
    EXPECT_EQ(g_dcbComPort.fNull, 0u);
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(g_hComPort, &mask));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXFLAG));

    // And as the device reports it back.
    DCB device{};
    device.DCBlength = sizeof device;
    ASSERT_TRUE(GetCommState(g_hComPort, &device));
    EXPECT_EQ(device.BaudRate, 115200u);
    EXPECT_EQ(device.ByteSize, 8);
    EXPECT_EQ(device.Parity, NOPARITY);
    EXPECT_EQ(device.StopBits, ONESTOPBIT);
    EXPECT_EQ(device.fOutxCtsFlow, 0u);
    EXPECT_EQ(device.fOutX, 0u);
    EXPECT_EQ(device.fInX, 0u);

    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(g_hComPort, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 2000u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 2000u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 2000u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
}

TEST_F(ComPortOnBoardTest, ASecondOpenChangesNothing) {
    const HANDLE open = g_hComPort;
    EXPECT_FALSE(OpenComPort(m_port));
    EXPECT_EQ(g_hComPort, open);
    EXPECT_TRUE(IsComPortOpen());
}

// The record is read back from the device, one field changed, and written back.
void ExpectSameButLines(const DCB& a, const DCB& b) {
    EXPECT_EQ(a.BaudRate, b.BaudRate);
    EXPECT_EQ(a.ByteSize, b.ByteSize);
    EXPECT_EQ(a.Parity, b.Parity);
    EXPECT_EQ(a.StopBits, b.StopBits);
    EXPECT_EQ(a.fBinary, b.fBinary);
    EXPECT_EQ(a.fOutxCtsFlow, b.fOutxCtsFlow);
    EXPECT_EQ(a.fOutX, b.fOutX);
    EXPECT_EQ(a.fInX, b.fInX);
}

TEST_F(ComPortOnBoardTest, AControlLineChangesOnlyItsFieldOfTheDevicesRecord) {
    for (const ModemLine line : {ModemLine::Rts, ModemLine::Dtr}) {
        for (const bool on : {true, false}) {
            DCB before{};
            before.DCBlength = sizeof before;
            ASSERT_TRUE(GetCommState(g_hComPort, &before));
            ASSERT_TRUE(SetControlLine(line, on));
            const DWORD wanted = on ? 1u : 0u;  // *_CONTROL_ENABLE or *_CONTROL_DISABLE
            if (line == ModemLine::Rts) {
                EXPECT_EQ(g_dcbComPort.fRtsControl, wanted);
                EXPECT_EQ(g_dcbComPort.fDtrControl, before.fDtrControl);
            } else {
                EXPECT_EQ(g_dcbComPort.fDtrControl, wanted);
                EXPECT_EQ(g_dcbComPort.fRtsControl, before.fRtsControl);
            }
            ExpectSameButLines(g_dcbComPort, before);
            // Written back with the event character, whatever the device reported.
            EXPECT_EQ(g_dcbComPort.EvtChar, 0x11);
        }
    }
}

TEST_F(ComPortOnBoardTest, ABlockIsAnsweredByOneByte) {
    const std::vector<std::uint8_t> block = {0x00, 0x03, 0xDE, 0xAD, 0x01};
    const PortTransfer written = WriteComPort(block);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.count, block.size());
    std::uint8_t reply = 0;
    const PortTransfer read = ReadComPort({&reply, 1});
    EXPECT_TRUE(read.ok);
    ASSERT_EQ(read.count, 1u);
    EXPECT_EQ(reply, 0x11);
}

TEST_F(ComPortOnBoardTest, AReadThatTimesOutSucceedsShort) {
    ASSERT_TRUE(SetReadTimeouts(20));
    std::uint8_t buffer[4] = {};
    const PortTransfer read = ReadComPort(buffer);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.count, 0u);
}

TEST_F(ComPortOnBoardTest, AnInterruptFailsThePendingReadAndEveryLaterOne) {
    // Windows ends the pending ReadFile at once; Wine 8 lets it run to its time-out (2 x
    // 250 ms here), after which it fails all the same.
    ASSERT_TRUE(SetReadTimeouts(250));
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        InterruptComPort();
    });
    std::uint8_t byte = 0;
    const PortTransfer read = ReadComPort({&byte, 1});
    interrupter.join();
    EXPECT_FALSE(read.ok);

    // Every later transfer fails at once, until the port is closed.
    const auto start = Clock::now();
    EXPECT_FALSE(ReadComPort({&byte, 1}).ok);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_FALSE(WriteComPort({&byte, 1}).ok);
    CloseComPort();
    ASSERT_TRUE(OpenComPort(m_port)) << ProcessComPort().LastError().text;
    ASSERT_TRUE(SetReadTimeouts(20));
    EXPECT_TRUE(ReadComPort({&byte, 1}).ok);
}

}  // namespace
}  // namespace tamberlow
