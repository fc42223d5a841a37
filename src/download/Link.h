// Link: the engine's view of the serial port.
//
// The download talks to the board only through this interface, so the engine needs no OS
// header and tests can script every byte. The serial layer adapts the real port to it
// (PortLink in src/serial/PortLink.h); tests use a scripted fake.
//
// Semantics:
//  - SetReadTimeouts(ms) sets the interval, per-byte and constant read time-outs all to `ms`
//    (a one-byte read then waits at most 2 x ms) and both write time-outs to 0.
//  - A read that times out is not an error: it succeeds with a short count (possibly 0).
//  - A read fails only when the port itself fails (device gone, hang-up, I/O error).
//  - Results of SetControlLine and SetReadTimeouts are returned but the transfer ignores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tamberlow {

enum class ControlLine { Rts, Dtr };

struct IoResult {
    bool ok = false;        // false: the port failed; `count` is what was moved before that
    std::size_t count = 0;  // bytes read or written
};

class Link {
public:
    virtual ~Link() = default;

    // True while the port is open.
    virtual bool IsOpen() const = 0;

    // Raise (`on` = true) or lower one modem control line.
    virtual bool SetControlLine(ControlLine line, bool on) = 0;

    // Read time-outs in milliseconds, COMMTIMEOUTS style (see above).
    virtual bool SetReadTimeouts(std::uint32_t ms) = 0;

    // Blocking read of up to buffer.size() bytes within the current read time-outs.
    virtual IoResult Read(std::span<std::uint8_t> buffer) = 0;

    // Blocking write of the whole buffer; write time-outs are 0, so it waits until done.
    virtual IoResult Write(std::span<const std::uint8_t> data) = 0;
};

}  // namespace tamberlow
