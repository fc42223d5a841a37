// The Windows port without a serial device: name mapping and the ways an open fails.
// ComPortOnBoardTest.cpp covers a port with a board behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "serial/ComPort.h"
#include "serial/ComPortState_win32.h"

namespace tamberlow {
namespace {

struct PathCase {
    const char* name;
    const char* path;
};

class ComPortPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ComPortPathTest, MapsPortNamesToDevices) {
    EXPECT_EQ(ComPortDevicePath(GetParam().name), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ComPortPathTest,
    ::testing::Values(PathCase{"COM1", "\\\\.\\COM1"}, PathCase{"COM3", "\\\\.\\COM3"},
                      PathCase{"COM10", "\\\\.\\COM10"},  // needs the device namespace
                      PathCase{"COM255", "\\\\.\\COM255"},
                      PathCase{"\\\\.\\COM12", "\\\\.\\COM12"},  // a device path as given
                      PathCase{"COM0", ""}, PathCase{"COM-1", ""}, PathCase{"COM+3", ""},
                      PathCase{"COM", ""}, PathCase{"COM3x", ""}, PathCase{"LPT1", ""},
                      PathCase{"COM4294967296", ""}, PathCase{"", ""}));

TEST(ComPortWin32Test, AnAliasReplacesTheDeviceUntilRemoved) {
    SetComPortAlias(4, "\\\\.\\COM40");
    EXPECT_EQ(ComPortDevicePath("COM4"), "\\\\.\\COM40");
    EXPECT_EQ(ComPortDevicePath("COM5"), "\\\\.\\COM5");
    SetComPortAlias(4, "");
    EXPECT_EQ(ComPortDevicePath("COM4"), "\\\\.\\COM4");
}

// Each failure leaves the port closed, with the handle back at -1 and a reason.
void ExpectClosedAfterFailure() {
    EXPECT_FALSE(IsComPortOpen());
    EXPECT_EQ(g_hComPort, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(LastPortError().text.empty());
}

TEST(ComPortWin32Test, OpeningAPortWithNoDeviceFails) {
    // No dosdevices link exists for COM199 in the test prefix.
    EXPECT_FALSE(OpenComPort("COM199"));
    ExpectClosedAfterFailure();
    EXPECT_EQ(LastPortError().code, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(LastPortError().text.find("\\\\.\\COM199"), std::string::npos)
        << LastPortError().text;
}

TEST(ComPortWin32Test, ANameOfNoPortFailsWithoutAnOsCall) {
    // What the dialog forms from 4294967295 in the port field.
    EXPECT_FALSE(OpenComPort("COM-1"));
    ExpectClosedAfterFailure();
}

TEST(ComPortWin32Test, ADeviceThatIsNoSerialPortIsClosedAgain) {
    // NUL opens, but takes no queue sizes or line settings: the open must close it again.
    EXPECT_FALSE(OpenComPort("\\\\.\\NUL"));
    ExpectClosedAfterFailure();
    EXPECT_NE(LastPortError().code, 0);
    // And the state is closed for real: the next attempt is made afresh.
    EXPECT_FALSE(OpenComPort("\\\\.\\NUL"));
    EXPECT_NE(LastPortError().text, "a port is already open");
}

TEST(ComPortWin32Test, OperationsOnAClosedPortFail) {
    ASSERT_FALSE(IsComPortOpen());
    std::uint8_t byte = 0;
    EXPECT_FALSE(ReadComPort({&byte, 1}).ok);
    EXPECT_FALSE(WriteComPort({&byte, 1}).ok);
    EXPECT_FALSE(SetReadTimeouts(10));
    EXPECT_FALSE(SetControlLine(ControlLine::Rts, true));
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
