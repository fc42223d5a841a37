// What a port argument names, the same on every OS. Device paths, which differ per OS, are
// tested with each OS's port (tests/integration/ComPortTest.cpp, tests/wine).
#include "serial/PortName.h"

#include "serial/AdapterLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamberlow {

// For gtest's messages; found by argument-dependent lookup.
void PrintTo(const PortName& name, std::ostream* os) {
    *os << "{kind " << static_cast<int>(name.kind) << ", COM " << name.comNumber << ", \""
        << name.text << "\", TCP " << name.tcpPort << "}";
}

namespace {

struct ParseCase {
    const char* argument;
    std::optional<PortName> name;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.argument << '"';
}

PortName Com(std::uint32_t number) {
    return {PortKind::ComNumber, number, {}, 0};
}
PortName Serial(const char* text) {
    return {PortKind::AdapterSerial, 0, text, 0};
}
PortName Usb(const char* location) {
    return {PortKind::UsbLocation, 0, location, 0};
}
PortName Network(const char* host, std::uint16_t port) {
    return {PortKind::Network, 0, host, port};
}

class ParsePortNameTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePortNameTest, NamesThePortOrNone) {
    EXPECT_EQ(ParsePortName(GetParam().argument), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParsePortNameTest,
    ::testing::Values(
        // COM numbers, bare or named, in either case.
        ParseCase{"3", Com(3)}, ParseCase{"COM3", Com(3)}, ParseCase{"com3", Com(3)},
        ParseCase{"Com12", Com(12)}, ParseCase{"COM03", Com(3)},
        ParseCase{"COM4294967295", Com(4294967295u)},
        // 0 is read, and names no device when opened.
        ParseCase{"0", Com(0)}, ParseCase{"COM0", Com(0)},
        // What starts like a COM number must be one.
        ParseCase{"COM-1", std::nullopt}, ParseCase{"-1", std::nullopt},
        ParseCase{"COM+3", std::nullopt}, ParseCase{"COM 3", std::nullopt},
        ParseCase{"COM3x", std::nullopt}, ParseCase{"3x", std::nullopt},
        ParseCase{"COM4294967296", std::nullopt}, ParseCase{"4294967296", std::nullopt},
        // Network ports.
        ParseCase{"rfc2217://10.0.0.5:3001", Network("10.0.0.5", 3001)},
        ParseCase{"RFC2217://board-7.lab:2217", Network("board-7.lab", 2217)},
        ParseCase{"rfc2217://[::1]:65535", Network("::1", 65535)},
        ParseCase{"rfc2217://host", std::nullopt}, ParseCase{"rfc2217://host:", std::nullopt},
        ParseCase{"rfc2217://:3001", std::nullopt}, ParseCase{"rfc2217://host:0", std::nullopt},
        ParseCase{"rfc2217://host:65536", std::nullopt},
        ParseCase{"rfc2217://host:30x", std::nullopt},
        ParseCase{"rfc2217://a:b:3001", std::nullopt},
        ParseCase{"rfc2217://[::1:3001", std::nullopt},
        ParseCase{"rfc2217://host/x:3001", std::nullopt},
        // Adapter serial numbers: letters and digits, a letter first.
        ParseCase{"FT4ZK9AB", Serial("FT4ZK9AB")}, ParseCase{"A50285BI", Serial("A50285BI")},
        ParseCase{"ttyUSB0", Serial("ttyUSB0")}, ParseCase{"COMX1", Serial("COMX1")},
        ParseCase{"FT-1", std::nullopt}, ParseCase{"FT 1", std::nullopt},
        ParseCase{"FTÄ1", std::nullopt},
        // USB locations: Linux bus-port paths, Windows location ids.
        ParseCase{"usb:1-1.4", Usb("1-1.4")}, ParseCase{"USB:1-3:1.1", Usb("1-3:1.1")},
        ParseCase{"usb:0x2131", Usb("0x2131")}, ParseCase{"usb:", std::nullopt},
        ParseCase{"usb:1-1/4", std::nullopt}, ParseCase{"usb:1 1", std::nullopt},
        // Nothing.
        ParseCase{"", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        // The argument with every character that a test name cannot hold as '_', after its
        // place in the table, which keeps "COM 3" and "COM+3" apart: "11_COM_3".
        std::string name = std::to_string(info.index) + "_";
        for (const char* c = info.param.argument; *c != '\0'; ++c) {
            const bool letterOrDigit =
                (*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z');
            name += letterOrDigit ? *c : '_';
        }
        return name;
    });

// Every name written out reads back as itself, and in the form the front ends show.
TEST(FormatPortNameTest, WritesWhatParsePortNameReadsBack) {
    const std::pair<PortName, const char*> cases[] = {
        {Com(3), "COM3"},
        {Com(0), "COM0"},
        {Com(4294967295u), "COM4294967295"},
        {Network("10.0.0.5", 3001), "rfc2217://10.0.0.5:3001"},
        {Network("::1", 2217), "rfc2217://[::1]:2217"},
        {Serial("FT4ZK9AB"), "FT4ZK9AB"},
        {Usb("1-1.4"), "usb:1-1.4"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(FormatPortName(name), text);
        EXPECT_EQ(ParsePortName(text), name) << text;
    }
}

// The dialog forms the name from an unsigned field, printed signed.
TEST(FormatComNameTest, PrintsTheNumberSigned) {
    EXPECT_EQ(FormatComName(1), "COM1");
    EXPECT_EQ(FormatComName(255), "COM255");
    EXPECT_EQ(FormatComName(0), "COM0");
    EXPECT_EQ(FormatComName(-1), "COM-1");
    EXPECT_FALSE(ParsePortName(FormatComName(-1)).has_value());
}

// Names that open no device fail before any OS call, each with its reason.
TEST(OpenPortTest, NamesWithoutADeviceFailWithTheirReason) {
    struct Case {
        const char* text;
        OpenFailure what;
        const char* says;
    };
    const Case cases[] = {
        {"COM0", OpenFailure::NoSuchName, "COM0 names no device (COM numbers start at 1)"},
        {"COM-1", OpenFailure::NoSuchName, "\"COM-1\" names no serial port"},
        {"", OpenFailure::NoSuchName, "\"\" names no serial port"},
        {"FT4ZK9AB", OpenFailure::NoSuchName, "serial number FT4ZK9AB"},
        {"usb:9-9.9", OpenFailure::NoSuchName,
         "no FTDI adapter is plugged in at USB location 9-9.9"},
    };
    for (const Case& c : cases) {
        const OpenedPort opened = OpenPort(std::string_view(c.text));
        EXPECT_EQ(opened.port, nullptr) << c.text;
        EXPECT_EQ(opened.error.what, c.what) << c.text;
        EXPECT_EQ(opened.error.code, 0) << c.text;
        EXPECT_NE(opened.error.text.find(c.says), std::string::npos) << opened.error.text;
    }
}

// An adapter listing as a library gives it; the four operations are never asked.
class ListedAdapters final : public AdapterLibrary {
public:
    explicit ListedAdapters(std::vector<AdapterInfo> adapters) : m_adapters(std::move(adapters)) {}
    int CountDevices(std::uint32_t& count) override { return count = 0, 1; }
    int OpenDevice(int, AdapterHandle&) override { return 1; }
    int GetComPortNumber(AdapterHandle, std::int32_t&) override { return 1; }
    int CloseDevice(AdapterHandle) override { return 1; }
    std::vector<AdapterInfo> ListAdapters() override { return m_adapters; }

private:
    std::vector<AdapterInfo> m_adapters;
};

TEST(FindAdapterPortTest, SerialNumberLeadsToThatAdaptersPort) {
    const PortError held{OpenFailure::InUse, 0, "is in use or cannot be opened (status 3)"};
    ListedAdapters library({{"/dev/ttyUSB0", 1, "A50285BI", "", {}},
                            {"/dev/ttyUSB1", 2, "", "", {}},
                            {"/dev/ttyUSB2", 3, "FT4Q1234A", "", {}},
                            {"/dev/ttyUSB3", 4, "FT4Q1234B", "", {}},
                            {"", -1, "NOPORT1", "", {}},
                            {"", -1, "HELD1", "", held}});
    const PortName port2{PortKind::DevicePath, 0, "/dev/ttyUSB3", 0};
    EXPECT_EQ(FindAdapterPort("FT4Q1234B", library), port2);
    EXPECT_EQ(FindAdapterPort("ft4q1234b", library), port2);
    EXPECT_EQ(FindAdapterPort("A50285BI", library)->text, "/dev/ttyUSB0");
    EXPECT_FALSE(FindAdapterPort("", library).has_value());

    // Why not: an adapter that is not attached, one without a COM port, one that is listed
    // but cannot be opened (its port held by another program): in use, not "not attached".
    struct Case {
        const char* serial;
        OpenFailure what;
        const char* text;
    };
    const Case cases[] = {
        // A multi-port adapter's number without its port letter names none of its ports.
        {"FT4Q1234", OpenFailure::NoSuchName,
         "no FTDI adapter with the serial number FT4Q1234 is attached"},
        {"noport1", OpenFailure::NotFound, "the FTDI adapter NOPORT1 has no COM port"},
        {"HELD1", OpenFailure::InUse,
         "the FTDI adapter HELD1 is in use or cannot be opened (status 3)"},
    };
    for (const Case& c : cases) {
        PortError why;
        EXPECT_FALSE(FindAdapterPort(c.serial, library, &why).has_value()) << c.serial;
        EXPECT_EQ(why.what, c.what) << c.serial;
        EXPECT_THAT(why.text, ::testing::StartsWith(c.text)) << c.serial;
    }
}

TEST(FindAdapterPortTest, UsbLocationLeadsToTheAdapterPluggedInThere) {
    ListedAdapters library({{"/dev/ttyUSB0", 1, "A50285BI", "1-1.4", {}},
                            {"/dev/ttyUSB1", 2, "", "1-1.2", {}},
                            {"", -1, "", "1-2", {}},
                            {"\\\\.\\COM7", 7, "", "0x2131", {}}});
    EXPECT_EQ(FindAdapterPortAt("1-1.2", library)->text, "/dev/ttyUSB1");
    EXPECT_EQ(FindAdapterPortAt("1-1.4", library)->text, "/dev/ttyUSB0");
    EXPECT_EQ(FindAdapterPortAt("0X2131", library)->text, "\\\\.\\COM7");
    EXPECT_FALSE(FindAdapterPortAt("1-1", library).has_value());  // the hub, not a port
    EXPECT_FALSE(FindAdapterPortAt("1-2", library).has_value());  // no COM port to open
    EXPECT_FALSE(FindAdapterPortAt("", library).has_value());
}

}  // namespace
}  // namespace tamberlow
