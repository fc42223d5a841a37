// The port on Windows: the KERNEL32 serial calls on a synchronous (non-overlapped) handle.
// See ComPort.h for the contract and ComPortState_win32.h for the state.
//
// Interrupting a read: InterruptComPort() sets a flag that every read and write checks
// before and after its call, and cancels the ReadFile in progress: CancelSynchronousIo on
// the reading thread (the documented way to end another thread's synchronous I/O) and
// CancelIoEx on the handle. Limits: an interrupt that lands between the flag check and the
// start of ReadFile is not seen by that ReadFile, which then returns at its time-out (at
// most 2 x the read time-out for one byte); and Wine 8 cancels neither way, so under Wine a
// pending read always runs to its time-out. In every case the interrupted read fails, and
// so does every read after it until the port is closed.
#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <string_view>

#include "serial/ComPort.h"
#include "serial/ComPortName.h"
#include "serial/ComPortState_win32.h"

namespace tamberlow {

HANDLE g_hComPort = INVALID_HANDLE_VALUE;
DCB g_dcbComPort{};
bool g_bComOpen = false;

namespace {

constexpr DWORD kBootloaderBaudRate = 115200;
constexpr DWORD kQueueBytes = 1024;
constexpr std::uint32_t kOpenReadTimeoutMs = 2000;

PortError g_lastError;

// InterruptComPort() may run on another thread (a console control handler runs on one of
// its own) or in a signal handler: it touches only these lock-free atomics and the cancel
// calls.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<HANDLE>::is_always_lock_free);
std::atomic<bool> g_interrupted{false};
std::atomic<HANDLE> g_interruptTarget{INVALID_HANDLE_VALUE};
std::atomic<DWORD> g_readingThread{0};  // the thread inside ReadFile, 0 when none

void SetError(int code, std::string text) {
    g_lastError.code = code;
    g_lastError.text = std::move(text);
}

// Records GetLastError() of a failed call, saying what was being attempted on `path`. The
// code is read first, before any other call can change the thread's last error.
void SetSystemError(std::string_view what, const std::string& path) {
    const DWORD code = GetLastError();
    SetError(static_cast<int>(code), std::string(what) + " " + path + ": " + SystemErrorText(code));
}

void ClosePort() {
    g_interruptTarget.store(INVALID_HANDLE_VALUE);
    if (g_hComPort != INVALID_HANDLE_VALUE) {
        CloseHandle(g_hComPort);
    }
    g_hComPort = INVALID_HANDLE_VALUE;
    g_interrupted.store(false);
}

bool FailOpen(std::string_view what, const std::string& path) {
    SetSystemError(what, path);
    ClosePort();
    return false;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string SystemErrorText(DWORD code) {
    wchar_t wide[512];
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       wide, static_cast<DWORD>(std::size(wide)), nullptr);
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                          wide[length - 1] == L' ' || wide[length - 1] == L'.')) {
        --length;
    }
    if (length == 0) {
        return "error " + std::to_string(code);
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), bytes, nullptr,
                        nullptr);
    return text;
}

// Device paths (\\.\COM12, \\?\...) and, as on POSIX, paths that start with '/'.
bool IsDevicePath(const std::string& name) {
    return StartsWith(name, "\\\\") || StartsWith(name, "/");
}

// The device namespace: plain "COM10" and above are not found by CreateFileA.
std::string DeviceForComNumber(std::uint32_t number) {
    return "\\\\.\\COM" + std::to_string(number);
}

bool OpenComPort(const std::string& name) {
    // 1. One port at a time.
    if (g_hComPort != INVALID_HANDLE_VALUE) {
        SetError(0, "a port is already open");
        return false;
    }
    SetError(0, {});
    const std::string path = ComPortDevicePath(name);
    if (path.empty()) {
        SetError(ERROR_FILE_NOT_FOUND, "\"" + name + "\" names no serial port");
        return false;
    }

    // 2. The existing device, for reading and writing, shared with no one.
    g_hComPort = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_hComPort == INVALID_HANDLE_VALUE) {
        SetSystemError("cannot open", path);
        return false;
    }
    g_interruptTarget.store(g_hComPort);

    // 3. Driver queues.
    if (!SetupComm(g_hComPort, kQueueBytes, kQueueBytes)) {
        return FailOpen("cannot set the queue sizes of", path);
    }

    // 4. The bootloader's line: 115200 8N1, binary, no flow control, DTR and RTS off; every
    // other field zero.
    ZeroMemory(&g_dcbComPort, sizeof g_dcbComPort);
    g_dcbComPort.DCBlength = sizeof g_dcbComPort;
    g_dcbComPort.BaudRate = kBootloaderBaudRate;
    g_dcbComPort.fBinary = TRUE;
    g_dcbComPort.fDtrControl = DTR_CONTROL_DISABLE;
    g_dcbComPort.fRtsControl = RTS_CONTROL_DISABLE;
    g_dcbComPort.ByteSize = 8;
    g_dcbComPort.Parity = NOPARITY;
    g_dcbComPort.StopBits = ONESTOPBIT;
    if (!SetCommState(g_hComPort, &g_dcbComPort)) {
        return FailOpen("cannot set 115200 8N1 on", path);
    }

    // 5. Read time-outs.
    if (!SetReadTimeouts(kOpenReadTimeoutMs)) {
        return FailOpen("cannot set the read time-outs on", path);
    }
    return true;
}

void CloseComPort() {
    ClosePort();
}

bool IsComPortOpen() {
    return g_hComPort != INVALID_HANDLE_VALUE;
}

const PortError& LastPortError() {
    return g_lastError;
}

bool SetReadTimeouts(std::uint32_t ms) {
    if (g_hComPort == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = ms;
    timeouts.ReadTotalTimeoutMultiplier = ms;
    timeouts.ReadTotalTimeoutConstant = ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(g_hComPort, &timeouts) != FALSE;
}

bool SetControlLine(ControlLine line, bool on) {
    if (g_hComPort == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Read back, change the one field, write back: the other settings stay as the device
    // has them.
    const bool read = GetCommState(g_hComPort, &g_dcbComPort) != FALSE;
    if (line == ControlLine::Rts) {
        g_dcbComPort.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    } else {
        g_dcbComPort.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    }
    const bool written = SetCommState(g_hComPort, &g_dcbComPort) != FALSE;
    return read && written;
}

IoResult ReadComPort(std::span<std::uint8_t> buffer) {
    const HANDLE port = g_hComPort;
    IoResult result{port != INVALID_HANDLE_VALUE, 0};
    if (port == INVALID_HANDLE_VALUE || buffer.empty()) {
        return result;
    }
    if (g_interrupted.load()) {
        result.ok = false;
        return result;
    }
    // ReadFile takes a DWORD count; the reads here are one byte or one drain chunk, but a
    // larger buffer is served in parts, each with the full time-outs.
    while (result.count < buffer.size()) {
        const DWORD ask =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - result.count, MAXDWORD));
        DWORD got = 0;
        g_readingThread.store(GetCurrentThreadId());
        const BOOL ok = !g_interrupted.load() &&
                        ReadFile(port, buffer.data() + result.count, ask, &got, nullptr);
        g_readingThread.store(0);
        result.count += got;
        if (!ok || g_interrupted.load()) {
            result.ok = false;  // device gone, or cancelled by InterruptComPort()
            return result;
        }
        if (got < ask) {
            return result;  // timed out with what had arrived
        }
    }
    return result;
}

IoResult WriteComPort(std::span<const std::uint8_t> data) {
    const HANDLE port = g_hComPort;
    IoResult result{port != INVALID_HANDLE_VALUE, 0};
    if (port == INVALID_HANDLE_VALUE) {
        return result;
    }
    // Write time-outs are 0, so WriteFile returns once everything was taken; the loop only
    // serves buffers past a DWORD and a driver that takes less.
    while (result.count < data.size()) {
        if (g_interrupted.load()) {
            result.ok = false;
            return result;
        }
        const DWORD put =
            static_cast<DWORD>(std::min<std::size_t>(data.size() - result.count, MAXDWORD));
        DWORD written = 0;
        const BOOL ok = WriteFile(port, data.data() + result.count, put, &written, nullptr);
        result.count += written;
        if (!ok || (written == 0 && put != 0)) {
            result.ok = false;
            return result;
        }
    }
    return result;
}

void InterruptComPort() {
    g_interrupted.store(true);
    const HANDLE port = g_interruptTarget.load();
    if (port != INVALID_HANDLE_VALUE) {
        CancelIoEx(port, nullptr);
    }
    const DWORD reader = g_readingThread.load();
    if (reader != 0) {
        const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, reader);
        if (thread != nullptr) {
            CancelSynchronousIo(thread);
            CloseHandle(thread);
        }
    }
}

}  // namespace tamberlow
