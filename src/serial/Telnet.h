// Telnet: the byte level of a Telnet connection (RFC 854, 855), as a network serial port
// speaks it. Standard C++ only: no sockets, no clock; serial/Rfc2217Client.h builds the
// serial-port conversation on top of it.
//
// On the wire a data byte 0xFF is sent twice (0xFF 0xFF); every other 0xFF starts a command:
//   IAC verb                       one-byte commands (NOP, GA, ...), 240..249 but SB
//   IAC WILL|WONT|DO|DONT option   option negotiation
//   IAC SB option payload IAC SE   subnegotiation; a 0xFF inside the payload is doubled too
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamberlow::telnet {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptionBinary = 0;            // RFC 856
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;   // RFC 858
inline constexpr std::uint8_t kOptionComPort = 44;          // RFC 2217

// Longest subnegotiation payload kept; a longer one (a long server signature, say) is
// dropped whole, so a peer cannot make the decoder grow without bound.
inline constexpr std::size_t kMaxSubnegotiation = 256;

// Appends `data` with every 0xFF doubled.
void AppendEscaped(std::span<const std::uint8_t> data, Bytes& out);

// Appends IAC `verb` `option` (verb: kWill, kWont, kDo or kDont).
void AppendNegotiation(std::uint8_t verb, std::uint8_t option, Bytes& out);

// Appends IAC SB `option` `payload` (escaped) IAC SE.
void AppendSubnegotiation(std::uint8_t option, std::span<const std::uint8_t> payload, Bytes& out);

// What the peer sent besides data.
struct Event {
    enum class Kind {
        Negotiation,     // IAC verb option: `verb` is kWill, kWont, kDo or kDont
        Subnegotiation,  // IAC SB option payload IAC SE, the payload unescaped
        Command,         // IAC verb with no option (NOP, GA, DM, ...): `verb`
    };
    Kind kind = Kind::Command;
    std::uint8_t verb = 0;
    std::uint8_t option = 0;
    Bytes payload;
};

// Splits a peer's byte stream into data and events. The stream may be cut anywhere between
// two Feed() calls; a command cut in two is completed by the next call.
//
// A malformed stream never becomes data: IAC followed inside a subnegotiation by anything
// but IAC or SE ends that subnegotiation unreported and is read as the command it starts;
// an oversized subnegotiation is dropped; IAC SE outside a subnegotiation is an ordinary
// one-byte command.
class Decoder {
public:
    void Feed(std::span<const std::uint8_t> in, Bytes& data, std::vector<Event>& events);

private:
    enum class State { Data, Iac, Option, SbOption, SbPayload, SbIac };
    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    std::uint8_t m_sbOption = 0;
    bool m_bSbOverflow = false;
    Bytes m_sbPayload;
};

}  // namespace tamberlow::telnet
