// NetworkPort: a serial port on another machine, reached over TCP with the Telnet
// COM-PORT-OPTION (RFC 2217), as ser2net serves one. Named "rfc2217://HOST:PORT".
//
// Opening connects (TCP, Nagle's algorithm off), agrees binary transmission both ways and
// the COM-PORT-OPTION, and sets the bootloader's line on the server's device: 115200 bit/s,
// 8 data bits, no parity, 1 stop bit, no flow control, DTR and RTS off
// (serial/Rfc2217Client.h has the conversation). The open succeeds once the server has
// confirmed the four line settings; it fails with OpenFailure::Settings, naming what was
// refused or still awaited, when the server refuses the option or a setting, or does not
// answer within NetworkPortTimes::answerMs. Bytes the device sent before the open
// completed are discarded, as a local port empties its queues on opening.
//
// Once open, the port behaves as a local one (SerialPort.h):
//  - Read() keeps the read time-outs: a read that times out succeeds short (possibly 0);
//    a connection the server closed, or that failed, is a failed read at once, and so is
//    every read after it.
//  - SetControlLine() sends SET-CONTROL and never waits for an answer (a server whose
//    device has no modem lines sends none); it fails only when the connection has failed.
//    It still sends after Interrupt(), so that a stopped download can leave the lines low.
//  - Data bytes 0xFF are doubled on the wire both ways, as Telnet needs.
//  - Write() blocks until the server's TCP window has taken every byte; it does not wait
//    for the bytes to reach the device.
// The server's notifications (line and modem state, flow-control suspend and resume) are
// read and ignored: the bootloader link has no flow control.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "serial/PortInterrupter.h"
#include "serial/Rfc2217Client.h"
#include "serial/SerialPort.h"
#include "serial/TcpSocket.h"

namespace tamberlow {

struct NetworkPortTimes {
    std::uint32_t connectMs = 5000;  // to establish the TCP connection
    std::uint32_t answerMs = 3000;   // from there, for the negotiation and the settings
};

// Opens "rfc2217://host:port" within `times` (PortName.h's OpenNetworkPort(host, port) uses
// the defaults). The error's text names the address and the reason, e.g. "cannot connect to
// 10.0.0.5:3001: Connection refused" or "rfc2217://10.0.0.5:3001 did not answer within
// 3000 ms: still waiting for binary transmission, the COM-PORT-OPTION (...)".
// `interrupter` (may be null) reaches the port while it opens: Interrupt() ends the connect
// or the negotiation at once, and the open fails (OpenFailure::Other).
OpenedPort OpenNetworkPort(const std::string& host, std::uint16_t port,
                           const NetworkPortTimes& times, PortInterrupter* interrupter = nullptr);

class NetworkPort final : public SerialPort {
public:
    NetworkPort(const std::string& host, std::uint16_t port);

    // Connects and negotiates (see above). Called once, by OpenNetworkPort().
    PortError Open(const NetworkPortTimes& times);

    const std::string& Device() const override { return m_device; }
    bool IsOpen() const override { return m_bOpen; }
    bool SetReadTimeouts(std::uint32_t ms) override;
    bool SetControlLine(ModemLine line, bool on) override;
    PortTransfer Read(std::span<std::uint8_t> buffer) override;
    PortTransfer Write(std::span<const std::uint8_t> data) override;
    void Interrupt() override { m_socket.Interrupt(); }
    void Close() override;

private:
    // Receives what the socket holds now, feeding it through the client and answering it.
    // WouldBlock when nothing was there; Closed or Failed end the connection for good.
    TcpSocket::Status ReceiveNow();
    bool SendAll(std::span<const std::uint8_t> bytes, std::size_t* sent = nullptr);

    std::string m_host;
    std::uint16_t m_port = 0;
    std::string m_device;
    bool m_bOpen = false;
    bool m_bBroken = false;  // the server closed the connection, or it failed
    std::uint32_t m_timeoutMs = 0;
    TcpSocket m_socket;
    Rfc2217Client m_client;
    telnet::Bytes m_pending;  // data received, not yet read
    std::size_t m_pendingFrom = 0;
    telnet::Bytes m_reply;
};

}  // namespace tamberlow
