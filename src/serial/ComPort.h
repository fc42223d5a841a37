// ComPort: a local serial port as an object, and the one port of the dialog.
//
// A ComPort is a SerialPort (SerialPort.h) on a device of this machine: a USB serial
// adapter, an on-board UART, a pseudo-terminal. Each object has its own handle, line
// settings, read time-outs, last error and interrupt, so any number of them can be open at
// once, each driven from its own thread. The implementation is one file per OS
// (ComPort_posix.cpp, ComPort_win32.cpp); ComPort_<os>.h shows the OS's part to the serial
// layer's own files and to tests.
//
// The dialog works with one port for the whole process, through the functions at the end of
// this file. They are that one ComPort (ProcessComPort()) under the dialog's names:
//   g_hComPort   the open port's OS handle, or the invalid value (-1) when none is open: a
//                read-only view of the process port's handle (ComPort_<os>.h).
//   g_dcbComPort the process port's line-settings record, a read-only view (ComPort_<os>.h).
//   g_bComOpen   true from a successful connect until the next disconnect or failed connect.
//                The dialog sets it from OpenComPort's result, as its connect operation does.
// They are for the thread that runs the download, one at a time, except InterruptComPort(),
// which is async-signal-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "serial/PortName.h"
#include "serial/SerialPort.h"

namespace tamberlow {

// The read time-outs in full, COMMTIMEOUTS style (SerialPort::SetReadTimeouts(ms) sets all
// three to ms). A read of n bytes returns with what has arrived after multiplierMs x n +
// constantMs (no limit when both are 0), or once intervalMs pass after a byte with no next
// one (no limit when 0).
struct ReadTimeouts {
    std::uint32_t intervalMs = 0;
    std::uint32_t multiplierMs = 0;
    std::uint32_t constantMs = 0;
};

class ComPort final : public SerialPort {
public:
    ComPort();
    ~ComPort() override;  // closes the port
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // Opens the local port `name` names (PortName.h: a COM number or a device path) and sets
    // it up for the bootloader (SerialPort.h), in this order: open the existing device for
    // reading and writing, for this program alone; the driver's queues; the line; the read
    // time-outs of 2000 ms. Returns what failed (what = None on success), which LastError()
    // keeps until the next Open():
    //   InUse        this object already has a port open (nothing changes), or another
    //                program holds the device: one this user can see (PortHolders.h) is
    //                found before the device is opened, which then is not (opening would
    //                raise DTR and RTS under that program); code EBUSY
    //   NoSuchName   COM number 0, a name of another kind, or text that names no port
    //   NotFound, AccessDenied, NotSerial, Settings, Other   the OS's refusal, with `code`
    //                (errno, GetLastError()) and a `text` that names the device
    // Every failure after the device was opened closes it again.
    PortError Open(const PortName& name);
    PortError Open(std::string_view name);  // parsed with ParsePortName

    // The outcome of the last Open(); what = None before any.
    const PortError& LastError() const;

    // Sets all three read time-outs; false when the port is not open.
    bool SetReadTimeouts(const ReadTimeouts& timeouts);

    // SerialPort
    const std::string& Device() const override;
    bool IsOpen() const override;
    bool SetReadTimeouts(std::uint32_t ms) override;
    bool SetControlLine(ModemLine line, bool on) override;
    PortTransfer Read(std::span<std::uint8_t> buffer) override;
    PortTransfer Write(std::span<const std::uint8_t> data) override;
    void Interrupt() override;
    void Close() override;

    // The OS's part (handle, settings record, time-outs, interrupt), defined in
    // ComPort_<os>.h.
    struct State;
    const State& OsState() const { return *m_pState; }

private:
    // Steps 2 to 5 of Open() on `path`, one file per OS; closes the device again on failure.
    PortError OpenDevice(const std::string& path);
    // Releases the device, if open; clears the interrupt.
    void CloseDevice();

    std::unique_ptr<State> m_pState;
    std::string m_device;
    PortError m_lastError;
};

// Opens a local port as an object of its own (OpenPort() does this for the local kinds).
OpenedPort OpenComPortObject(const PortName& name);

// ---- The dialog's port ----------------------------------------------------------------

// The one port of the dialog. Never destroyed: a port still open when the program ends is
// left to the OS to release, as closing the dialog always has.
ComPort& ProcessComPort();

extern bool g_bComOpen;

// Opens the process port on `name` ("COMn" or a device path; see PortName.h). False,
// changing nothing, when it is already open; false, closed again, when any step fails
// (ProcessComPort().LastError() tells why); true when the port is ready.
bool OpenComPort(const std::string& name);

// Closes the process port if it is open. Never fails.
void CloseComPort();

bool IsComPortOpen();

// The process port's read time-outs: interval, per-byte multiplier and constant all `ms`;
// write time-outs 0.
bool SetReadTimeouts(std::uint32_t ms);

// Raises (on) or lowers one control line of the process port.
bool SetControlLine(ModemLine line, bool on);

// Blocking transfer on the process port (SerialPort::Read and Write).
PortTransfer ReadComPort(std::span<std::uint8_t> buffer);
PortTransfer WriteComPort(std::span<const std::uint8_t> data);

// Interrupts the process port (SerialPort::Interrupt). Safe in a signal handler (Ctrl-C) and
// from another thread.
void InterruptComPort();

}  // namespace tamberlow
