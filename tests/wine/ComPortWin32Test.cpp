// The Windows port without a serial device: what names mean here and the ways an open
// fails.
// ComPortOnBoardTest.cpp covers a port with a board behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "serial/ComPort.h"
#include "serial/ComPort_win32.h"

namespace tamberlow {
namespace {

struct NameCase {
    const char* name;
    const char* device;  // "" for a name that names no local device; nullptr for no port
};

TEST(PortNameWin32Test, LocalDevicesOfComNamesAndPaths) {
    const NameCase cases[] = {
        {"COM1", "\\\\.\\COM1"},
        {"3", "\\\\.\\COM3"},
        {"com10", "\\\\.\\COM10"},  // needs the device namespace
        {"COM255", "\\\\.\\COM255"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},  // a device path as given
        {"\\\\?\\GLOBALROOT\\Device\\Serial0", "\\\\?\\GLOBALROOT\\Device\\Serial0"},
        {"COM0", ""},
        {"/dev/ttyUSB0", nullptr},  // a POSIX path is no port here
        {"LPT1", ""},               // read as an adapter serial number: no local device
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

TEST(PortNameWin32Test, AnAliasReplacesTheDeviceUntilRemoved) {
    const PortName com4{PortKind::ComNumber, 4, {}, 0};
    SetComPortAlias(4, "\\\\.\\COM40");
    EXPECT_EQ(LocalDevicePath(com4), "\\\\.\\COM40");
    EXPECT_EQ(LocalDevicePath({PortKind::ComNumber, 5, {}, 0}), "\\\\.\\COM5");
    SetComPortAlias(4, "");
    EXPECT_EQ(LocalDevicePath(com4), "\\\\.\\COM4");
}

// Each failure leaves the port closed, with the handle back at -1 and a reason.
void ExpectClosedAfterFailure() {
    EXPECT_FALSE(IsComPortOpen());
    EXPECT_EQ(g_hComPort, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ProcessComPort().LastError().text.empty());
}

TEST(ComPortWin32Test, OpeningAPortWithNoDeviceFails) {
    // No dosdevices link exists for COM199 in the test prefix.
    EXPECT_FALSE(OpenComPort("COM199"));
    ExpectClosedAfterFailure();
    EXPECT_EQ(ProcessComPort().LastError().what, OpenFailure::NotFound);
    EXPECT_EQ(ProcessComPort().LastError().code, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(ProcessComPort().LastError().text.find("\\\\.\\COM199"), std::string::npos)
        << ProcessComPort().LastError().text;
}

TEST(ComPortWin32Test, ANameOfNoPortFailsWithoutAnOsCall) {
    // What the dialog forms from 4294967295 in the port field.
    EXPECT_FALSE(OpenComPort("COM-1"));
    ExpectClosedAfterFailure();
    EXPECT_EQ(ProcessComPort().LastError().what, OpenFailure::NoSuchName);
    EXPECT_EQ(ProcessComPort().LastError().code, 0);
}

TEST(ComPortWin32Test, ADeviceThatIsNoSerialPortIsClosedAgain) {
    // NUL opens, but takes no queue sizes or line settings: the open must close it again.
    EXPECT_FALSE(OpenComPort("\\\\.\\NUL"));
    ExpectClosedAfterFailure();
    EXPECT_EQ(ProcessComPort().LastError().what, OpenFailure::NotSerial);
    EXPECT_NE(ProcessComPort().LastError().code, 0);
    // And the state is closed for real: the next attempt is made afresh.
    EXPECT_FALSE(OpenComPort("\\\\.\\NUL"));
    EXPECT_EQ(ProcessComPort().LastError().what, OpenFailure::NotSerial);
}

TEST(ComPortWin32Test, OperationsOnAClosedPortFail) {
    ASSERT_FALSE(IsComPortOpen());
    std::uint8_t byte = 0;
    EXPECT_FALSE(ReadComPort({&byte, 1}).ok);
    EXPECT_FALSE(WriteComPort({&byte, 1}).ok);
    EXPECT_FALSE(SetReadTimeouts(10));
    EXPECT_FALSE(SetControlLine(ModemLine::Rts, true));
    CloseComPort();  // harmless
    EXPECT_EQ(g_hComPort, INVALID_HANDLE_VALUE);
}

TEST(ComPortWin32Test, SystemErrorTextsHaveNoLineBreak) {
    const std::string text = SystemErrorText(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(SystemErrorText(0xDEADBEEF).rfind("error ", 0), 0u);
}

}  // namespace
}  // namespace tamberlow
