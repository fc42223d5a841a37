// PortLink: the engine's Link (download/Link.h) over any SerialPort.
//
// The one place where the serial layer and the engine meet: every other file of src/serial
// knows nothing of the engine, and the engine knows no port. The port must outlive the link;
// the link owns nothing. CMake target: tamberlow_port_link.
#pragma once

#include "download/Link.h"
#include "serial/SerialPort.h"

namespace tamberlow {

class PortLink final : public Link {
public:
    explicit PortLink(SerialPort& port) : m_port(port) {}

    bool IsOpen() const override { return m_port.IsOpen(); }
    bool SetControlLine(ControlLine line, bool on) override {
        return m_port.SetControlLine(line == ControlLine::Rts ? ModemLine::Rts : ModemLine::Dtr,
                                     on);
    }
    bool SetReadTimeouts(std::uint32_t ms) override { return m_port.SetReadTimeouts(ms); }
    IoResult Read(std::span<std::uint8_t> buffer) override { return Convert(m_port.Read(buffer)); }
    IoResult Write(std::span<const std::uint8_t> data) override {
        return Convert(m_port.Write(data));
    }

private:
    static IoResult Convert(PortTransfer transfer) { return {transfer.ok, transfer.count}; }

    SerialPort& m_port;
};

}  // namespace tamberlow
