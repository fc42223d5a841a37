#include "serial/Telnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace tamberlow::telnet {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

Decoded DecodeInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    Decoder decoder;
    Decoded out;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const std::size_t end : ends) {
        decoder.Feed(std::span(stream).subspan(from, end - from), out.data, out.events);
        from = end;
    }
    return out;
}

bool SameEvents(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].verb != b[i].verb || a[i].option != b[i].option ||
            a[i].payload != b[i].payload) {
            return false;
        }
    }
    return true;
}

TEST(TelnetEncoding, DoublesEveryDataByte255) {
    struct Case {
        Bytes data;
        Bytes wire;
    };
    const Case cases[] = {
        {{}, {}},
        {{0x00, 0x11, 0xFE}, {0x00, 0x11, 0xFE}},
        {{0xFF}, {0xFF, 0xFF}},
        {{0xFF, 0xFF, 0x0D, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes wire;
        AppendEscaped(c.data, wire);
        EXPECT_EQ(wire, c.wire);
    }
}

TEST(TelnetEncoding, SubnegotiationEscapesItsPayload) {
    Bytes wire;
    const std::uint8_t payload[] = {0x01, 0xFF, 0x02};
    AppendSubnegotiation(44, payload, wire);
    EXPECT_THAT(wire, ElementsAre(0xFF, 0xFA, 44, 0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xF0));
}

// A stream with one of each kind of thing a server sends, cut at every place and fed in two
// pieces, then byte by byte: the result never depends on where the stream was cut.
TEST(TelnetDecoder, SplitsDataFromCommandsWhereverTheStreamIsCut) {
    const Bytes stream = {
        0x41, 0xFF, 0xFF, 0x42,                    // data with an escaped 255
        0xFF, 0xFB, 0x00,                          // WILL BINARY
        0xFF, 0xFA, 44,   0x65, 0x00, 0xFF, 0xFF,  // SB COM-PORT 101 0 255 (escaped) ...
        0x0D, 0xFF, 0xF0,                          // ... 13 SE
        0xFF, 0xF1,                                // NOP
        0x0D, 0x00, 0xFF, 0xF0,                    // data, then a stray SE: a command
        0xFF, 0xFF,                                // data 255 at the very end
    };
    const Bytes data = {0x41, 0xFF, 0x42, 0x0D, 0x00, 0xFF};
    const std::vector<Event> events = {
        {Event::Kind::Negotiation, kWill, kOptionBinary, {}},
        {Event::Kind::Subnegotiation, kSb, 44, {0x65, 0x00, 0xFF, 0x0D}},
        {Event::Kind::Command, 0xF1, 0, {}},
        {Event::Kind::Command, 0xF0, 0, {}},
    };

    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const Decoded got = DecodeInPieces(stream, {cut});
        EXPECT_EQ(got.data, data) << "cut at " << cut;
        EXPECT_TRUE(SameEvents(got.events, events)) << "cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) {
        everyByte.push_back(i);
    }
    const Decoded got = DecodeInPieces(stream, everyByte);
    EXPECT_EQ(got.data, data);
    EXPECT_TRUE(SameEvents(got.events, events));
}

TEST(TelnetDecoder, MalformedSubnegotiationsNeverBecomeData) {
    // A subnegotiation cut short by a negotiation: the negotiation counts, the rest of the
    // subnegotiation is gone, and data resumes after it.
    Decoded got = DecodeInPieces({0xFF, 0xFA, 44, 0x01, 0x02, 0xFF, 0xFD, 0x00, 0x33}, {});
    EXPECT_THAT(got.data, ElementsAre(0x33));
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].kind, Event::Kind::Negotiation);
    EXPECT_EQ(got.events[0].verb, kDo);

    // An oversized subnegotiation is dropped whole; the data after it is intact.
    Bytes stream = {0xFF, 0xFA, 44};
    stream.insert(stream.end(), kMaxSubnegotiation + 10, 0x55);
    stream.insert(stream.end(), {0xFF, 0xF0, 0x66, 0xFF, 0xFF});
    got = DecodeInPieces(stream, {100, 200});
    EXPECT_THAT(got.data, ElementsAre(0x66, 0xFF));
    EXPECT_THAT(got.events, IsEmpty());

    // A subnegotiation that never ends swallows everything, but yields no data.
    Bytes open = {0xFF, 0xFA, 44, 0x11, 0x22, 0xFF, 0xFF, 0x33};
    got = DecodeInPieces(open, {4});
    EXPECT_THAT(got.data, IsEmpty());
    EXPECT_THAT(got.events, IsEmpty());
}

TEST(TelnetDecoder, ReadsBackWhatTheEncoderWrote) {
    Bytes data;
    for (int i = 0; i < 256; ++i) {
        data.push_back(static_cast<std::uint8_t>(255 - i));
    }
    Bytes wire;
    AppendEscaped(data, wire);
    AppendNegotiation(kDont, 7, wire);
    const std::uint8_t payload[] = {0xFF, 0xF0, 0xFF};
    AppendSubnegotiation(9, payload, wire);
    AppendEscaped(data, wire);

    const Decoded got = DecodeInPieces(wire, {1, 257, 300});
    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_THAT(got.data, ElementsAreArray(twice));
    ASSERT_EQ(got.events.size(), 2u);
    EXPECT_EQ(got.events[0].option, 7);
    EXPECT_EQ(got.events[1].option, 9);
    EXPECT_THAT(got.events[1].payload, ElementsAre(0xFF, 0xF0, 0xFF));
}

}  // namespace
}  // namespace tamberlow::telnet
