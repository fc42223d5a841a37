// What every OS's ComPort shares: the name checks before a device is touched, and the
// dialog's process port. The device itself is ComPort_<os>.cpp's.
#include "serial/ComPort.h"

namespace tamberlow {

PortError ComPort::Open(const PortName& name) {
    if (IsOpen()) {
        // Only the last error changes here: the open device and m_device stay as they were.
        m_lastError = {OpenFailure::InUse, 0, "a port is already open on " + m_device};
        return m_lastError;
    }
    const std::string path = LocalDevicePath(name);
    if (path.empty()) {
        const std::string text = FormatPortName(name);
        m_lastError = {OpenFailure::NoSuchName, 0,
                       name.kind == PortKind::ComNumber
                           ? text + " names no device (COM numbers start at 1)"
                           : text + " is no port of this machine"};
        return m_lastError;
    }
    m_lastError = OpenDevice(path);
    // A failed open leaves m_device untouched, so it never takes the path of a device that did not
    // open.
    if (m_lastError.what == OpenFailure::None) {
        m_device = path;
    }
    return m_lastError;
}

PortError ComPort::Open(std::string_view name) {
    const std::optional<PortName> parsed = ParsePortName(name);
    // With a port open, even unparsable text goes to the other overload, whose first check returns
    // InUse before it looks at the empty PortName.
    if (parsed || IsOpen()) {
        return Open(parsed.value_or(PortName{}));  // an open port refuses any name alike
    }
    m_lastError = NoPortNamed(name);
    return m_lastError;
}

const PortError& ComPort::LastError() const {
    return m_lastError;
}

const std::string& ComPort::Device() const {
    return m_device;
}

// With ms = 500, a read of 10 bytes may take 500 x 10 + 500 = 5500 ms in all, or end 500 ms after
// the last byte received.
bool ComPort::SetReadTimeouts(std::uint32_t ms) {
    return SetReadTimeouts(ReadTimeouts{ms, ms, ms});
}

void ComPort::Close() {
    CloseDevice();
    m_device.clear();
}

OpenedPort OpenComPortObject(const PortName& name) {
    auto port = std::make_unique<ComPort>();
    PortError error = port->Open(name);
    // The error is a copy, so it outlives the port, which is destroyed on this return.
    if (error.what != OpenFailure::None) {
        return {nullptr, std::move(error)};
    }
    return {std::move(port), {}};
}

// ---- The dialog's port ----------------------------------------------------------------

bool g_bComOpen = false;

ComPort& ProcessComPort() {
    // The static is a reference to a heap object: made once, on the first call, with no destructor
    // run at exit.
    static ComPort& port = *new ComPort;
    return port;
}

bool OpenComPort(const std::string& name) {
    return ProcessComPort().Open(std::string_view(name)).what == OpenFailure::None;
}

void CloseComPort() {
    ProcessComPort().Close();
}

// Asks the port itself, not g_bComOpen, which nothing in these functions updates.
bool IsComPortOpen() {
    return ProcessComPort().IsOpen();
}

bool SetReadTimeouts(std::uint32_t ms) {
    return ProcessComPort().SetReadTimeouts(ms);
}

bool SetControlLine(ModemLine line, bool on) {
    return ProcessComPort().SetControlLine(line, on);
}

PortTransfer ReadComPort(std::span<std::uint8_t> buffer) {
    return ProcessComPort().Read(buffer);
}

PortTransfer WriteComPort(std::span<const std::uint8_t> data) {
    return ProcessComPort().Write(data);
}

void InterruptComPort() {
    ProcessComPort().Interrupt();
}

}  // namespace tamberlow
