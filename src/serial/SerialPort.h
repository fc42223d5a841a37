// SerialPort: one open serial port, as an object.
//
// Every kind of port the download can go through (a local serial device, one file per OS;
// a network serial port) is a SerialPort. Each object owns its handle, its line settings,
// its read time-outs, its last error and its interrupt; several ports can be open at once
// and each can be driven from its own thread. One object is for one thread at a time,
// except Interrupt(), which any thread or a signal handler may call.
//
// The settings a port is opened with are the bootloader's: 115200 bit/s, 8 data bits, no
// parity, one stop bit, raw, no flow control, DTR and RTS off, exclusive use, read time-outs
// of 2000 ms.
//
// This header knows nothing of the engine; serial/PortLink.h adapts a port to the engine's
// Link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tamberlow {

enum class ModemLine { Rts, Dtr };

// What a read or a write moved.
struct PortTransfer {
    bool ok = false;        // false: the port failed; `count` is what was moved before that
    std::size_t count = 0;  // bytes read or written
};

// Why a port could not be opened.
enum class OpenFailure {
    None,
    NoSuchName,    // the name names no port ("COM0", an unknown adapter serial number)
    NotFound,      // no such device, or no server at that address
    AccessDenied,  // the user may not open the device
    InUse,         // another program holds the device
    NotSerial,     // the device is not a serial port
    Settings,      // the device or server refused the bootloader's settings, or never answered
    Other,         // anything else; `code` and `text` tell
};

// The outcome of opening a port: what failed, the OS's error number (errno, GetLastError()
// or the socket error; 0 when the failure was not an OS error) and an account that names the
// device and what was being attempted ("cannot open /dev/ttyUSB0: Permission denied").
struct PortError {
    OpenFailure what = OpenFailure::None;
    int code = 0;
    std::string text;
};

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // The device or address this port was opened on, for messages ("/dev/ttyUSB0",
    // "\\.\COM3", "rfc2217://10.0.0.5:3001").
    virtual const std::string& Device() const = 0;

    // True from a successful open until Close().
    virtual bool IsOpen() const = 0;

    // Read time-outs, COMMTIMEOUTS style: interval, per-byte multiplier and constant all
    // `ms`; write time-outs 0. A read of n bytes returns after at most ms x n + ms
    // milliseconds. False when the port is not open.
    virtual bool SetReadTimeouts(std::uint32_t ms) = 0;

    // Raises (on) or lowers one modem control line, leaving the other settings as they are.
    // A device without modem lines (a pseudo-terminal) ignores it and reports success.
    virtual bool SetControlLine(ModemLine line, bool on) = 0;

    // Blocking read of up to buffer.size() bytes within the read time-outs. A read that
    // times out succeeds with a short count (possibly 0); a read fails at once when the
    // device is gone or hung up, or after Interrupt().
    virtual PortTransfer Read(std::span<std::uint8_t> buffer) = 0;

    // Blocking write of the whole buffer (write time-outs are 0). Fails when the device is
    // gone, or after Interrupt().
    virtual PortTransfer Write(std::span<const std::uint8_t> data) = 0;

    // Makes a pending read or write end in failure at once, and every later one fail until
    // Close(). Async-signal-safe; may be called from any thread.
    virtual void Interrupt() = 0;

    // Closes the port; afterwards IsOpen() is false. Never fails; closing twice is harmless.
    virtual void Close() = 0;
};

struct OpenedPort {
    std::unique_ptr<SerialPort> port;  // null when opening failed
    PortError error;                   // what = None when `port` is set
};

}  // namespace tamberlow
