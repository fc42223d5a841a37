// The port on Windows: the KERNEL32 serial calls on a synchronous (non-overlapped) handle.
// See ComPort.h for the contract and ComPort_win32.h for the state.
//
// Interrupting a read: Interrupt() sets a flag that every read and write checks before and
// after its call, and cancels the ReadFile in progress: CancelSynchronousIo on the reading
// thread (the documented way to end another thread's synchronous I/O) and CancelIoEx on the
// handle. Limits: an interrupt that lands between the flag check and the start of ReadFile
// is not seen by that ReadFile, which then returns at its time-out (at most 2 x the read
// time-out for one byte); and Wine 8 cancels neither way, so under Wine a pending read always
// runs to its time-out. In every case the interrupted read fails, and so does every read
// after it until the port is closed.
#include "serial/ComPort_win32.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

namespace tamberlow {
namespace {

constexpr DWORD kBootloaderBaudRate = 115200;
constexpr DWORD kQueueBytes = 1024;
constexpr std::uint32_t kOpenReadTimeoutMs = 2000;
// The bootloader's acceptance byte (kReplyAccepted of the download), as the event character.
constexpr char kAcceptanceEventChar = 0x11;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<HANDLE>::is_always_lock_free);

constexpr std::string_view kDeviceNamespace = "\\\\.\\";
constexpr std::string_view kLongPathNamespace = "\\\\?\\";

// What a system error of the open means to the caller. A COM port that another program
// holds refuses with ERROR_ACCESS_DENIED.
OpenFailure FailureForCode(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
            return OpenFailure::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return OpenFailure::InUse;
        default:
            return OpenFailure::Other;
    }
}

// GetLastError() of a failed call, with what was being attempted on `path`. The code is read
// first, before any other call can change the thread's last error.
PortError SystemError(std::string_view what, const std::string& path,
                      OpenFailure failure = OpenFailure::None) {
    const DWORD code = GetLastError();
    return {failure == OpenFailure::None ? FailureForCode(code) : failure, static_cast<int>(code),
            std::string(what) + " " + path + ": " + SystemErrorText(code)};
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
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

// Paths in the device namespace: \\.\COM12, \\?\... .
bool IsDevicePath(std::string_view text) {
    return StartsWith(text, kDeviceNamespace) || StartsWith(text, kLongPathNamespace);
}

// The device namespace: plain "COM10" and above are not found by CreateFileA.
std::string DeviceForComNumber(std::uint32_t number) {
    return std::string(kDeviceNamespace) + FormatComName(static_cast<int>(number));
}

ComPort::ComPort() : m_pState(std::make_unique<State>()) {}

ComPort::~ComPort() {
    Close();
}

PortError ComPort::OpenDevice(const std::string& path) {
    State& s = *m_pState;
    auto fail = [this](PortError error) {
        CloseDevice();
        return error;
    };

    // 2. The existing device, for reading and writing, shared with no one.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return SystemError("cannot open", path);
    }
    s.handle = handle;
    s.interruptTarget.store(handle);

    // 3. Driver queues. A device that takes none is no serial port (NUL, a file).
    if (!SetupComm(handle, kQueueBytes, kQueueBytes)) {
        return fail(SystemError("cannot set the queue sizes of", path, OpenFailure::NotSerial));
    }

    // 4. The bootloader's line: 115200 8N1, binary, no flow control, DTR and RTS off; every
    // other field zero.
    ZeroMemory(&s.settings, sizeof s.settings);
    s.settings.DCBlength = sizeof s.settings;
    s.settings.BaudRate = kBootloaderBaudRate;
    s.settings.fBinary = TRUE;
    s.settings.fDtrControl = DTR_CONTROL_DISABLE;
    s.settings.fRtsControl = RTS_CONTROL_DISABLE;
    s.settings.ByteSize = 8;
    s.settings.Parity = NOPARITY;
    s.settings.StopBits = ONESTOPBIT;
    if (!SetCommState(handle, &s.settings)) {
        return fail(SystemError("cannot set 115200 8N1 on", path, OpenFailure::Settings));
    }

    // The acceptance byte as the event character, watched for (EV_RXFLAG): FTDI's driver
    // then has the chip pass an accepted block's reply on as soon as it arrives, instead of
    // holding it until the chip's latency timer runs out (16 ms unless lowered in the
    // port's settings). Nothing else of the line changes, and a driver that does not know
    // event characters loses nothing, so neither result ends the open; the record keeps
    // the character only when the device took it.
    s.settings.EvtChar = kAcceptanceEventChar;
    if (SetCommState(handle, &s.settings)) {
        s.eventChar = kAcceptanceEventChar;
        SetCommMask(handle, EV_RXFLAG);
    } else {
        s.settings.EvtChar = 0;
    }

    // 5. Read time-outs.
    if (!SetReadTimeouts(kOpenReadTimeoutMs)) {
        return fail(SystemError("cannot set the read time-outs on", path, OpenFailure::Settings));
    }
    return {};
}

bool ComPort::IsOpen() const {
    return m_pState->handle != INVALID_HANDLE_VALUE;
}

bool ComPort::SetReadTimeouts(const ReadTimeouts& timeouts) {
    const HANDLE handle = m_pState->handle;
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    COMMTIMEOUTS commTimeouts{};
    commTimeouts.ReadIntervalTimeout = timeouts.intervalMs;
    commTimeouts.ReadTotalTimeoutMultiplier = timeouts.multiplierMs;
    commTimeouts.ReadTotalTimeoutConstant = timeouts.constantMs;
    commTimeouts.WriteTotalTimeoutMultiplier = 0;
    commTimeouts.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(handle, &commTimeouts) != FALSE;
}

bool ComPort::SetControlLine(ModemLine line, bool on) {
    State& s = *m_pState;
    if (s.handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Read back, change the one field, write back: the other settings stay as the device
    // has them. The event character is put back as the open set it: a driver may report
    // none (Wine does) and would otherwise lose it at the first line change.
    const bool read = GetCommState(s.handle, &s.settings) != FALSE;
    s.settings.EvtChar = s.eventChar;
    if (line == ModemLine::Rts) {
        s.settings.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    } else {
        s.settings.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    }
    const bool written = SetCommState(s.handle, &s.settings) != FALSE;
    return read && written;
}

PortTransfer ComPort::Read(std::span<std::uint8_t> buffer) {
    State& s = *m_pState;
    const HANDLE port = s.handle;
    PortTransfer result{port != INVALID_HANDLE_VALUE, 0};
    if (port == INVALID_HANDLE_VALUE || buffer.empty()) {
        return result;
    }
    if (s.interrupted.load()) {
        result.ok = false;
        return result;
    }
    // ReadFile takes a DWORD count; the reads here are one byte or one drain chunk, but a
    // larger buffer is served in parts, each with the full time-outs.
    while (result.count < buffer.size()) {
        const DWORD ask =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - result.count, MAXDWORD));
        DWORD got = 0;
        s.readingThread.store(GetCurrentThreadId());
        const BOOL ok = !s.interrupted.load() &&
                        ReadFile(port, buffer.data() + result.count, ask, &got, nullptr);
        s.readingThread.store(0);
        result.count += got;
        if (!ok || s.interrupted.load()) {
            result.ok = false;  // device gone, or cancelled by Interrupt()
            return result;
        }
        if (got < ask) {
            return result;  // timed out with what had arrived
        }
    }
    return result;
}

PortTransfer ComPort::Write(std::span<const std::uint8_t> data) {
    State& s = *m_pState;
    const HANDLE port = s.handle;
    PortTransfer result{port != INVALID_HANDLE_VALUE, 0};
    if (port == INVALID_HANDLE_VALUE) {
        return result;
    }
    // Write time-outs are 0, so WriteFile returns once everything was taken; the loop only
    // serves buffers past a DWORD and a driver that takes less.
    while (result.count < data.size()) {
        if (s.interrupted.load()) {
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

void ComPort::Interrupt() {
    State& s = *m_pState;
    s.interrupted.store(true);
    const HANDLE port = s.interruptTarget.load();
    if (port != INVALID_HANDLE_VALUE) {
        CancelIoEx(port, nullptr);
    }
    const DWORD reader = s.readingThread.load();
    if (reader != 0) {
        const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, reader);
        if (thread != nullptr) {
            CancelSynchronousIo(thread);
            CloseHandle(thread);
        }
    }
}

void ComPort::CloseDevice() {
    State& s = *m_pState;
    s.interruptTarget.store(INVALID_HANDLE_VALUE);
    if (s.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(s.handle);
    }
    s.handle = INVALID_HANDLE_VALUE;
    s.eventChar = 0;
    s.interrupted.store(false);
}

// The dialog's names for the process port's parts. Binding them here, before main(), also
// makes the process port itself before any console handler could reach it.
const HANDLE& g_hComPort = ProcessComPort().OsState().handle;
const DCB& g_dcbComPort = ProcessComPort().OsState().settings;

}  // namespace tamberlow
