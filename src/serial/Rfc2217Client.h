// Rfc2217Client: the client side of a network serial port (RFC 2217, the Telnet
// COM-PORT-OPTION), as a conversation of bytes. Standard C++ only: the caller moves the
// bytes (serial/NetworkPort.h over a TCP socket; the tests and the fuzz target directly).
//
// Opening the port:
//   1. The client sends Offer(): WILL and DO TRANSMIT-BINARY, WILL COM-PORT-OPTION.
//   2. Feed() takes what the server sends. It answers the server's option requests (it
//      agrees to binary transmission both ways and to suppress-go-ahead, and refuses every
//      other option) and, as soon as the server agrees to the COM-PORT-OPTION, asks for the
//      bootloader's line: SET-BAUDRATE 115200, SET-DATASIZE 8, SET-PARITY NONE,
//      SET-STOPSIZE 1, SET-CONTROL no flow control, DTR off, RTS off. These go into
//      `reply`, which the caller sends.
//   3. Stage() turns Ready once binary transmission is agreed both ways and the server has
//      confirmed each of the four line settings with the value asked for; Refused (see
//      Problem()) when the server refuses binary transmission or the COM-PORT-OPTION, or
//      confirms a setting with another value. Answers to SET-CONTROL are never waited for:
//      a server on a device without modem lines (ser2net on a pseudo-terminal) sends none.
//
// After that, data goes out through AppendData() (0xFF doubled) and comes back through
// Feed(), which hands on data bytes only: negotiation, server notifications (line and
// modem state, flow-control suspend and resume) and any answers are consumed. Data that
// arrives while the stage is Negotiating is handed on too; the port discards it, as a
// local port empties its queues on opening.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "serial/SerialPort.h"
#include "serial/Telnet.h"

namespace tamberlow {

namespace rfc2217 {
// Client-to-server commands of the COM-PORT-OPTION; a server answers command c with c + 100.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kServerOffset = 100;

inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopSizeOne = 1;
inline constexpr std::uint8_t kControlNoFlowControl = 1;
inline constexpr std::uint8_t kControlDtrOn = 8;
inline constexpr std::uint8_t kControlDtrOff = 9;
inline constexpr std::uint8_t kControlRtsOn = 11;
inline constexpr std::uint8_t kControlRtsOff = 12;

inline constexpr std::uint32_t kBaudRate = 115200;
inline constexpr std::uint8_t kDataSize = 8;
}  // namespace rfc2217

class Rfc2217Client {
public:
    enum class Stage { Negotiating, Ready, Refused };

    // The bytes that open the negotiation; send them first.
    telnet::Bytes Offer();

    // Takes bytes the server sent: data bytes are appended to `data`, and whatever the
    // client owes the server in return (option answers, the line settings) to `reply`.
    void Feed(std::span<const std::uint8_t> in, telnet::Bytes& data, telnet::Bytes& reply);

    Stage CurrentStage() const { return m_stage; }

    // Why the stage is Refused, naming what the server refused ("refused the
    // COM-PORT-OPTION", "set 9600 bit/s instead of 115200"); empty otherwise.
    const std::string& Problem() const { return m_problem; }

    // What the server still owes while Negotiating, for a time-out message ("the
    // COM-PORT-OPTION", "the answer to SET-BAUDRATE, ..."); empty once Ready.
    std::string Awaited() const;

    // SET-CONTROL raising or lowering one modem line.
    static void AppendControlLine(ModemLine line, bool on, telnet::Bytes& out);

    // Data for the serial line, escaped.
    static void AppendData(std::span<const std::uint8_t> data, telnet::Bytes& out) {
        telnet::AppendEscaped(data, out);
    }

private:
    enum class Option { No, WantYes, Yes };
    struct Setting {
        const char* name;     // for messages
        std::uint8_t command;
        bool answered = false;
    };

    void OnEvent(const telnet::Event& event, telnet::Bytes& reply);
    void OnNegotiation(std::uint8_t verb, std::uint8_t option, telnet::Bytes& reply);
    void OnComPort(const telnet::Bytes& payload);
    Option* LocalOption(std::uint8_t option);
    Option* RemoteOption(std::uint8_t option);
    void AppendSettings(telnet::Bytes& reply);
    void Refuse(std::string problem);
    void UpdateStage();

    Stage m_stage = Stage::Negotiating;
    std::string m_problem;
    telnet::Decoder m_decoder;
    std::vector<telnet::Event> m_events;

    // Options the client performs (WILL) and asks the server to perform (DO).
    Option m_localBinary = Option::No;
    Option m_localSuppressGoAhead = Option::No;
    Option m_localComPort = Option::No;
    Option m_remoteBinary = Option::No;
    Option m_remoteSuppressGoAhead = Option::No;
    bool m_bSettingsSent = false;
    Setting m_settings[4] = {{"SET-BAUDRATE", rfc2217::kSetBaudRate},
                             {"SET-DATASIZE", rfc2217::kSetDataSize},
                             {"SET-PARITY", rfc2217::kSetParity},
                             {"SET-STOPSIZE", rfc2217::kSetStopSize}};
};

}  // namespace tamberlow
