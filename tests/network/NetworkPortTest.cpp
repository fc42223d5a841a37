// The network port over a real TCP connection on 127.0.0.1, against a server the test plays
// byte by byte: opening, data both ways, the read time-outs, a closed connection, an
// interrupt, and the ways an open fails.
#include "serial/NetworkPort.h"
#include "serial/PortName.h"
#include "serial/TcpSocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "Loopback.h"

namespace tamberlow::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ser2net's own greeting, and its answers to the four line settings.
const Bytes kGreeting = {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE,
                         0x01, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C};
const Bytes kAnswers = {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0,
                        0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C,
                        0x67, 0x01, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0};
// The last of the client's settings: SET-CONTROL RTS off.
const Bytes kRtsOff = {0xFF, 0xFA, 0x2C, 0x05, 0x0C, 0xFF, 0xF0};

double MsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Opens a network port on `listener` while `serve` plays the server on the accepted
// connection (which it then owns).
OpenedPort OpenWith(const Listener& listener, const std::function<void(int)>& serve,
                    NetworkPortTimes times = {1000, 1000}) {
    auto opening = std::async(std::launch::async, [&listener, times] {
        return OpenNetworkPort("127.0.0.1", listener.Port(), times);
    });
    const int fd = listener.Accept(2s);
    EXPECT_GE(fd, 0) << "the port never connected";
    if (fd >= 0) {
        serve(fd);
    }
    return opening.get();
}

class NetworkPortOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_listener.Ok());
        OpenedPort opened = OpenWith(m_listener, [this](int fd) {
            m_fd = fd;
            ASSERT_THAT(ReadFor(fd, 9, 1s),
                        ElementsAre(0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x2C));
            WriteAll(fd, kGreeting);
            ASSERT_TRUE(ReadUntil(fd, kRtsOff, 1s)) << "no line settings";
            WriteAll(fd, kAnswers);
        });
        ASSERT_NE(opened.port, nullptr) << opened.error.text;
        m_port = std::move(opened.port);
    }
    void TearDown() override {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    Listener m_listener;
    int m_fd = -1;
    std::unique_ptr<SerialPort> m_port;
};

TEST_F(NetworkPortOpen, CarriesDataAndControlLinesBothWays) {
    EXPECT_EQ(m_port->Device(), "rfc2217://127.0.0.1:" + std::to_string(m_listener.Port()));
    EXPECT_TRUE(m_port->IsOpen());

    const std::uint8_t block[] = {0x00, 0x02, 0xFF, 0x11};
    const PortTransfer written = m_port->Write(block);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.count, 4u);
    EXPECT_THAT(ReadFor(m_fd, 5, 1s), ElementsAre(0x00, 0x02, 0xFF, 0xFF, 0x11));

    EXPECT_TRUE(m_port->SetControlLine(ModemLine::Rts, true));
    EXPECT_TRUE(m_port->SetControlLine(ModemLine::Dtr, false));
    EXPECT_THAT(ReadFor(m_fd, 14, 1s), ElementsAre(0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0, 0xFF,
                                                   0xFA, 0x2C, 0x05, 0x09, 0xFF, 0xF0));

    // Data with a 255, a modem-state notice and a request in between: data alone comes out,
    // and the request is answered while reading.
    WriteAll(m_fd, {0x11, 0xFF, 0xFF, 0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0, 0xFF, 0xFD, 0x18,
                    0x22});
    std::uint8_t got[3] = {};
    const PortTransfer read = m_port->Read(got);
    EXPECT_TRUE(read.ok);
    ASSERT_EQ(read.count, 3u);
    EXPECT_THAT(got, ElementsAre(0x11, 0xFF, 0x22));
    EXPECT_THAT(ReadFor(m_fd, 3, 1s), ElementsAre(0xFF, 0xFC, 0x18));
}

TEST_F(NetworkPortOpen, ReadTimesOutShortButFailsAtOnceWhenTheServerCloses) {
    ASSERT_TRUE(m_port->SetReadTimeouts(50));
    std::uint8_t byte = 0;
    Steady::time_point start = Steady::now();
    PortTransfer read = m_port->Read(std::span(&byte, 1));
    const double timedOutMs = MsSince(start);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.count, 0u);
    EXPECT_GE(timedOutMs, 99.0);  // 50 x 1 byte + 50
    EXPECT_LT(timedOutMs, 1000.0);

    // What came before the close is still read; the close itself fails the next read at
    // once, long before its 8 s.
    ASSERT_TRUE(m_port->SetReadTimeouts(4000));
    WriteAll(m_fd, {0x11});
    close(m_fd);
    m_fd = -1;
    read = m_port->Read(std::span(&byte, 1));
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.count, 1u);
    EXPECT_EQ(byte, 0x11);
    for (int attempt = 0; attempt < 2; ++attempt) {
        start = Steady::now();
        read = m_port->Read(std::span(&byte, 1));
        EXPECT_FALSE(read.ok);
        EXPECT_LT(MsSince(start), 1000.0);
    }
}

TEST_F(NetworkPortOpen, InterruptEndsAPendingRead) {
    ASSERT_TRUE(m_port->SetReadTimeouts(4000));
    std::thread interrupter([this] {
        std::this_thread::sleep_for(100ms);
        m_port->Interrupt();
    });
    std::uint8_t byte = 0;
    const Steady::time_point start = Steady::now();
    const PortTransfer read = m_port->Read(std::span(&byte, 1));
    interrupter.join();
    EXPECT_FALSE(read.ok);
    EXPECT_LT(MsSince(start), 2000.0);
    const std::uint8_t data[] = {1};
    EXPECT_FALSE(m_port->Write(data).ok);
}

TEST(NetworkPortOpenFails, SayingWhy) {
    struct Case {
        const char* name;
        std::function<void(int)> serve;
        OpenFailure what;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        {"refuses the option",
         [](int fd) {
             WriteAll(fd, {0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x2C});
             ReadFor(fd, 1000, 300ms);
             close(fd);
         },
         OpenFailure::Settings,
         {"refused the COM-PORT-OPTION", "telnet(rfc2217)"}},
        {"answers another speed",
         [](int fd) {
             WriteAll(fd, kGreeting);
             ReadUntil(fd, kRtsOff, 1s);
             WriteAll(fd, {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0});
             ReadFor(fd, 1000, 300ms);
             close(fd);
         },
         OpenFailure::Settings,
         {"set 9600 bit/s instead of 115200"}},
        {"never answers the settings",
         [](int fd) {
             WriteAll(fd, kGreeting);
             ReadFor(fd, 1000, 1500ms);
             close(fd);
         },
         OpenFailure::Settings,
         {"did not answer within 1000 ms", "the answer to SET-BAUDRATE"}},
        {"is in use",
         [](int fd) {
             Bytes text = kGreeting;
             for (const char c : std::string("Port already in use\r\n")) {
                 text.push_back(static_cast<std::uint8_t>(c));
             }
             WriteAll(fd, text);
             close(fd);
         },
         OpenFailure::InUse,
         {"closed the connection", "\"Port already in use\""}},
    };
    for (const Case& c : cases) {
        Listener listener;
        ASSERT_TRUE(listener.Ok());
        const Steady::time_point start = Steady::now();
        const OpenedPort opened = OpenWith(listener, c.serve);
        EXPECT_EQ(opened.port, nullptr) << c.name;
        EXPECT_EQ(opened.error.what, c.what) << c.name << ": " << opened.error.text;
        EXPECT_THAT(opened.error.text,
                    HasSubstr("rfc2217://127.0.0.1:" + std::to_string(listener.Port())))
            << c.name;
        for (const char* words : c.says) {
            EXPECT_THAT(opened.error.text, HasSubstr(words)) << c.name;
        }
        EXPECT_LT(MsSince(start), 2500.0) << c.name;
    }
}

TEST(NetworkPortOpenFails, WhenNoServerListensOrNoneAnswers) {
    const std::uint16_t unused = UnusedPort();
    OpenedPort opened = OpenNetworkPort("127.0.0.1", unused);
    EXPECT_EQ(opened.port, nullptr);
    EXPECT_EQ(opened.error.what, OpenFailure::NotFound);
    EXPECT_THAT(opened.error.text, HasSubstr("cannot connect to 127.0.0.1:" +
                                             std::to_string(unused) + ": Connection refused"));

    // A TCP service that accepts and never says a word: the open gives up after the answer
    // time, not before.
    SilentServer silent;
    const Steady::time_point start = Steady::now();
    opened = OpenNetworkPort("127.0.0.1", silent.Port(), {1000, 400});
    const double ms = MsSince(start);
    EXPECT_EQ(opened.port, nullptr);
    EXPECT_EQ(opened.error.what, OpenFailure::Settings);
    EXPECT_THAT(opened.error.text, HasSubstr("did not answer within 400 ms: still waiting for "
                                             "binary transmission, the COM-PORT-OPTION"));
    EXPECT_GE(ms, 399.0);
    EXPECT_LT(ms, 2000.0);
    EXPECT_EQ(silent.Accepted(), 1);
}

// A host whose first address is dead (never answers) and whose second is live: the dead
// one costs its share of the bound, not all of it, and the live one is reached. Alone, a
// dead address costs the whole bound and says so.
TEST(NetworkPortConnect, EveryAddressGetsItsShareOfTheBound) {
    Listener live;
    ASSERT_TRUE(live.Ok());
    DeadListener dead("127.0.0.2", live.Port());
    ASSERT_TRUE(dead.Ok()) << "cannot make a dead address on 127.0.0.2";
    const std::string where = "board:" + std::to_string(live.Port());

    TcpSocket socket;
    Steady::time_point start = Steady::now();
    PortError error = socket.ConnectAny({"127.0.0.2", "127.0.0.1"}, live.Port(), 2000, where);
    double ms = MsSince(start);
    EXPECT_EQ(error.what, OpenFailure::None) << error.text;
    EXPECT_GE(ms, 950.0) << "the dead address was not tried first";
    EXPECT_LT(ms, 1800.0);
    const int fd = live.Accept(1s);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        close(fd);
    }

    TcpSocket alone;
    start = Steady::now();
    error = alone.ConnectAny({"127.0.0.2"}, live.Port(), 300, where);
    ms = MsSince(start);
    EXPECT_EQ(error.what, OpenFailure::NotFound);
    EXPECT_EQ(error.text, "no answer from " + where + " within 300 ms");
    EXPECT_GE(ms, 299.0);
    EXPECT_LT(ms, 1000.0);
}

}  // namespace
}  // namespace tamberlow::testing
