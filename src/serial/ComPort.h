// ComPort: the one serial port of the process, and the operations the download uses.
//
// The port state is process-wide, as the dialog and the command line share one port:
//   g_hComPort   the open port's OS handle (a file descriptor on POSIX, a HANDLE on Windows),
//                or the invalid value when no port is open (see IsComPortOpen()).
//   g_dcbComPort the working copy of the line settings (ComPortState_<os>.h).
//   g_bComOpen   true from a successful connect until the next disconnect or failed connect.
//                The front ends set it from OpenComPort's result, as the connect operation does.
//
// All functions are for one thread at a time (the thread that runs the download), except
// InterruptComPort(), which is async-signal-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "download/Link.h"
#include "serial/SerialPort.h"

namespace tamberlow {

extern bool g_bComOpen;

// Why the last OpenComPort failed, for front ends that show more than the dialog's single
// message: LastPortError() gives the OS's error number (0 when the failure was not an OS
// error) and its text, as a PortError (SerialPort.h).

// Opens and configures the port `name` for the bootloader: 115200 8N1, raw, no flow
// control, exclusive, DTR and RTS off, read time-outs of 2000 ms.
//   name: "COMn" (see ComPortDevicePath) or a device path.
// Returns false, changing nothing, when a port is already open; false after closing again
// when any step fails (LastPortError() tells why); true when the port is ready.
bool OpenComPort(const std::string& name);

// Closes the port if one is open; afterwards IsComPortOpen() is false. Never fails.
void CloseComPort();

bool IsComPortOpen();

const PortError& LastPortError();

// Read time-outs, COMMTIMEOUTS style: interval, per-byte multiplier and constant all `ms`;
// write time-outs 0. A read of n bytes returns after at most ms x n + ms milliseconds.
bool SetReadTimeouts(std::uint32_t ms);

// Raises (on) or lowers one control line, leaving the other settings as they are.
bool SetControlLine(ControlLine line, bool on);

// Blocking transfer on the open port. A read that times out succeeds with a short count;
// a read fails (ok = false) at once when the device is gone or hung up, or when
// InterruptComPort() was called. Both fail when no port is open.
IoResult ReadComPort(std::span<std::uint8_t> buffer);
IoResult WriteComPort(std::span<const std::uint8_t> data);

// Makes a pending read return failure at once and every later read fail until the port is
// closed. Safe to call from a signal handler (Ctrl-C) or another thread.
// (POSIX: writes fail from then on too, and a write waiting for room gives up.)
void InterruptComPort();

// The device behind a port name. "COMn" with n >= 1 names the n-th USB serial device
// (/dev/ttyUSB{n-1} on Linux, \\.\COMn on Windows) unless an alias was registered for it;
// a name that starts with '/' is used as it stands; anything else ("COM0", "COM-1") names
// no device and yields an empty string.
std::string ComPortDevicePath(const std::string& name);

// Makes "COMn" name `path` instead (demo mode presents its virtual board as an adapter's
// port this way). An empty path removes the alias.
void SetComPortAlias(std::uint32_t number, const std::string& path);

// The engine's link over the process-wide port.
class ComPortLink final : public Link {
public:
    bool IsOpen() const override { return IsComPortOpen(); }
    bool SetControlLine(ControlLine line, bool on) override {
        return tamberlow::SetControlLine(line, on);
    }
    bool SetReadTimeouts(std::uint32_t ms) override { return tamberlow::SetReadTimeouts(ms); }
    IoResult Read(std::span<std::uint8_t> buffer) override { return ReadComPort(buffer); }
    IoResult Write(std::span<const std::uint8_t> data) override { return WriteComPort(data); }
};

}  // namespace tamberlow
