#include "serial/Rfc2217Client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow {
namespace {

using telnet::Bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What ser2net 4.3 (accepter telnet(rfc2217)) sends on its own as a client connects:
// WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY, WILL BINARY, DO COM-PORT-OPTION.
const Bytes kSer2netGreeting = {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE,
                                0x01, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C};

// Its answers to the four line settings (115200, 8 data bits, no parity, 1 stop bit).
const Bytes kSettingsAnswers = {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 0xFF,
                                0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01,
                                0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0};

// The client's requests after the server took the COM-PORT-OPTION.
const Bytes kSettingsRequests = {
    0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0,  // SET-BAUDRATE 115200
    0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0,                    // SET-DATASIZE 8
    0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0,                    // SET-PARITY NONE
    0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0,                    // SET-STOPSIZE 1
    0xFF, 0xFA, 0x2C, 0x05, 0x01, 0xFF, 0xF0,                    // SET-CONTROL no flow control
    0xFF, 0xFA, 0x2C, 0x05, 0x09, 0xFF, 0xF0,                    // SET-CONTROL DTR off
    0xFF, 0xFA, 0x2C, 0x05, 0x0C, 0xFF, 0xF0,                    // SET-CONTROL RTS off
};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct Fed {
    Bytes data;
    Bytes reply;
};

Fed Feed(Rfc2217Client& client, const Bytes& in) {
    Fed out;
    client.Feed(in, out.data, out.reply);
    return out;
}

TEST(Rfc2217Client, OpensAgainstSer2netsConversation) {
    Rfc2217Client client;
    EXPECT_THAT(client.Offer(), ElementsAre(0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x2C));

    const Fed greeting = Feed(client, kSer2netGreeting);
    // SGA agreed both ways, ECHO refused, BINARY and COM-PORT already asked for (no second
    // answer), then the settings.
    const Bytes answers = {0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x01};
    EXPECT_EQ(greeting.reply, Join({answers, kSettingsRequests}));
    EXPECT_THAT(greeting.data, IsEmpty());
    EXPECT_EQ(client.CurrentStage(), Rfc2217Client::Stage::Negotiating);
    EXPECT_THAT(client.Awaited(), HasSubstr("SET-BAUDRATE"));

    // The answers may come in any pieces; a modem-state notice in between changes nothing.
    const Bytes notice = {0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0};
    const Bytes rest = Join({notice, kSettingsAnswers});
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        EXPECT_THAT(Feed(client, {rest[i]}).reply, IsEmpty());
        EXPECT_EQ(client.CurrentStage(), Rfc2217Client::Stage::Negotiating) << i;
    }
    const Fed last = Feed(client, {rest.back()});
    EXPECT_THAT(last.reply, IsEmpty());
    EXPECT_EQ(client.CurrentStage(), Rfc2217Client::Stage::Ready);
    EXPECT_EQ(client.Awaited(), "");
}

Rfc2217Client ReadyClient() {
    Rfc2217Client client;
    client.Offer();
    Feed(client, Join({kSer2netGreeting, kSettingsAnswers}));
    EXPECT_EQ(client.CurrentStage(), Rfc2217Client::Stage::Ready);
    return client;
}

TEST(Rfc2217Client, OnceOpenHandsOnDataOnly) {
    Rfc2217Client client = ReadyClient();
    const Bytes stream = {
        0x11, 0xFF, 0xFF,                          // data: reply byte, a 255
        0xFF, 0xFA, 0x2C, 0x69, 0x0B, 0xFF, 0xF0,  // late answer to SET-CONTROL RTS on
        0xFF, 0xFA, 0x2C, 0x6C, 0xFF, 0xF0,        // FLOWCONTROL-SUSPEND
        0xFF, 0xFB, 0x00,                          // WILL BINARY again: no answer, no loop
        0xFF, 0xF1,                                // NOP
        0xFF, 0xFD, 0x18,                          // DO TERMINAL-TYPE: refused
        0x0D, 0x00, 0xFF, 0xFF, 0x0A,              // data
    };
    const Fed fed = Feed(client, stream);
    EXPECT_THAT(fed.data, ElementsAre(0x11, 0xFF, 0x0D, 0x00, 0xFF, 0x0A));
    EXPECT_THAT(fed.reply, ElementsAre(0xFF, 0xFC, 0x18));
    EXPECT_EQ(client.CurrentStage(), Rfc2217Client::Stage::Ready);
}

TEST(Rfc2217Client, RefusalsNameWhatTheServerRefused) {
    struct Case {
        const char* name;
        Bytes server;
        const char* problem;
    };
    const Bytes doComPort = {0xFF, 0xFD, 0x2C};
    const Bytes binary = {0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00};
    const Case cases[] = {
        {"COM-PORT-OPTION refused", {0xFF, 0xFE, 0x2C}, "refused the COM-PORT-OPTION"},
        {"binary refused one way", {0xFF, 0xFC, 0x00}, "refused binary transmission"},
        {"binary refused the other way", {0xFF, 0xFE, 0x00}, "refused binary transmission"},
        {"another baud rate",
         Join({binary, doComPort, {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0}}),
         "set 9600 bit/s instead of 115200"},
        {"7 data bits", Join({doComPort, {0xFF, 0xFA, 0x2C, 0x66, 0x07, 0xFF, 0xF0}}),
         "set 7 data bits instead of 8"},
        {"even parity", Join({doComPort, {0xFF, 0xFA, 0x2C, 0x67, 0x03, 0xFF, 0xF0}}),
         "set even parity instead of no parity"},
        {"2 stop bits", Join({doComPort, {0xFF, 0xFA, 0x2C, 0x68, 0x02, 0xFF, 0xF0}}),
         "set 2 stop bits instead of 1 stop bit"},
    };
    for (const Case& c : cases) {
        Rfc2217Client client;
        client.Offer();
        Feed(client, c.server);
        EXPECT_EQ(client.CurrentStage(), Rfc2217Client::Stage::Refused) << c.name;
        EXPECT_THAT(client.Problem(), HasSubstr(c.problem)) << c.name;
    }
}

TEST(Rfc2217Client, WaitsForEverySettingButNeverForSetControl) {
    Rfc2217Client client;
    client.Offer();
    // Binary both ways, the option, answers to flow control and the lines, and three of the
    // four settings: still waiting, for the stop size alone.
    const Bytes server = Join({{0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C},
                               {0xFF, 0xFA, 0x2C, 0x69, 0x01, 0xFF, 0xF0},
                               {0xFF, 0xFA, 0x2C, 0x69, 0x09, 0xFF, 0xF0},
                               Bytes(kSettingsAnswers.begin(), kSettingsAnswers.end() - 7)});
    Feed(client, server);
    EXPECT_EQ(client.CurrentStage(), Rfc2217Client::Stage::Negotiating);
    EXPECT_EQ(client.Awaited(), "the answer to SET-STOPSIZE");

    Rfc2217Client silent;
    silent.Offer();
    EXPECT_EQ(silent.Awaited(), "binary transmission, the COM-PORT-OPTION");
}

TEST(Rfc2217Client, ControlLinesAreSetControlCommands) {
    struct Case {
        ModemLine line;
        bool on;
        std::uint8_t value;
    };
    const Case cases[] = {{ModemLine::Dtr, true, 8},
                          {ModemLine::Dtr, false, 9},
                          {ModemLine::Rts, true, 11},
                          {ModemLine::Rts, false, 12}};
    for (const Case& c : cases) {
        Bytes out;
        Rfc2217Client::AppendControlLine(c.line, c.on, out);
        EXPECT_THAT(out, ElementsAre(0xFF, 0xFA, 0x2C, 0x05, c.value, 0xFF, 0xF0));
    }
}

}  // namespace
}  // namespace tamberlow
