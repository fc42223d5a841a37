// The port on POSIX: termios for the line, ioctls for the modem lines, poll() for the
// read time-outs. See ComPort.h for the contract and ComPortState_posix.h for the record.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "serial/ComPort.h"
#include "serial/ComPortName.h"
#include "serial/ComPortState_posix.h"

namespace tamberlow {

int g_hComPort = -1;
LineSettings g_dcbComPort{};
bool g_bComOpen = false;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kBootloaderBaudRate = 115200;
constexpr std::uint32_t kOpenReadTimeoutMs = 2000;

ReadTimeouts g_readTimeouts;
PortError g_lastError;

// InterruptComPort() may run in a signal handler: it only stores to lock-free atomics and
// writes one byte into a pipe that every wait watches.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_wakeWriteFd{-1};
int g_wakeReadFd = -1;

struct BaudEntry {
    std::uint32_t rate;
    speed_t speed;
};
constexpr BaudEntry kBaudTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedForRate(std::uint32_t rate, speed_t& speed) {
    for (const BaudEntry& entry : kBaudTable) {
        if (entry.rate == rate) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

std::uint32_t RateForSpeed(speed_t speed) {
    for (const BaudEntry& entry : kBaudTable) {
        if (entry.speed == speed) {
            return entry.rate;
        }
    }
    return 0;
}

void SetError(int code, std::string text) {
    g_lastError.code = code;
    g_lastError.text = std::move(text);
}

// Records errno of a failed call, saying what was being attempted.
void SetErrnoError(const std::string& what) {
    const int code = errno;
    SetError(code, what + ": " + std::strerror(code));
}

// Control-line and low-latency ioctls that a pseudo-terminal (or a driver without modem
// lines) does not know.
bool RefusedByDevice(int error) {
    return error == ENOTTY || error == EINVAL;
}

// Raises or lowers modem lines. True when done or when the device has no such lines.
bool ChangeModemLines(int fd, int bits, bool on) {
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) {
        return true;
    }
    return RefusedByDevice(errno);
}

// Asks the driver to hand over received bytes at once (FTDI adapters otherwise hold them
// for up to 16 ms). Drivers that do not take it are left as they are.
void RequestLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        return;
    }
    if ((serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
}

// Reads the device's settings into `settings` (GetCommState). The fields without a POSIX
// counterpart keep their values.
bool ReadLineSettings(int fd, LineSettings& settings) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    settings.DCBlength = kLineSettingsLength;
    settings.BaudRate = RateForSpeed(cfgetospeed(&tio));
    const bool raw = (tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
                     (tio.c_oflag & OPOST) == 0 &&
                     (tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) == 0;
    settings.fBinary = raw ? 1 : 0;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            settings.ByteSize = 5;
            break;
        case CS6:
            settings.ByteSize = 6;
            break;
        case CS7:
            settings.ByteSize = 7;
            break;
        default:
            settings.ByteSize = 8;
            break;
    }
    if ((tio.c_cflag & PARENB) == 0) {
        settings.Parity = 0;
    } else if ((tio.c_cflag & CMSPAR) != 0) {
        settings.Parity = (tio.c_cflag & PARODD) != 0 ? 3 : 4;
    } else {
        settings.Parity = (tio.c_cflag & PARODD) != 0 ? 1 : 2;
    }
    settings.fParity = (tio.c_iflag & INPCK) != 0 ? 1 : 0;
    settings.StopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 0;
    const bool hardwareFlow = (tio.c_cflag & CRTSCTS) != 0;
    settings.fOutxCtsFlow = hardwareFlow ? 1 : 0;
    settings.fOutX = (tio.c_iflag & IXON) != 0 ? 1 : 0;
    settings.fInX = (tio.c_iflag & IXOFF) != 0 ? 1 : 0;
    settings.XonChar = static_cast<char>(tio.c_cc[VSTART]);
    settings.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);

    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
        settings.fDtrControl = (lines & TIOCM_DTR) != 0 ? 1 : 0;
        settings.fRtsControl = hardwareFlow ? 2 : ((lines & TIOCM_RTS) != 0 ? 1 : 0);
    } else if (!RefusedByDevice(errno)) {
        return false;
    }
    return true;
}

// Applies `settings` to the device (SetCommState). The termios part is written only when it
// differs from the device's, so that toggling a control line costs no line reconfiguration.
bool WriteLineSettings(int fd, const LineSettings& settings) {
    speed_t speed = B0;
    if (settings.fBinary == 0 || !SpeedForRate(settings.BaudRate, speed) || settings.ByteSize < 5 ||
        settings.ByteSize > 8 || settings.Parity > 4 || settings.StopBits == 1 ||
        settings.StopBits > 2) {
        errno = EINVAL;
        return false;
    }
    termios current{};
    if (tcgetattr(fd, &current) != 0) {
        return false;
    }
    termios tio = current;
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= kSizes[settings.ByteSize - 5] | CLOCAL | CREAD;
    switch (settings.Parity) {
        case 1:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            tio.c_cflag |= PARENB;
            break;
        case 3:
            tio.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 4:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (settings.StopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    if (settings.fOutxCtsFlow != 0 || settings.fRtsControl == 2) {
        tio.c_cflag |= CRTSCTS;
    }
    tio.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
    if (settings.fParity != 0) {
        tio.c_iflag |= INPCK;
    }
    if (settings.fOutX != 0) {
        tio.c_iflag |= IXON;
    }
    if (settings.fInX != 0) {
        tio.c_iflag |= IXOFF;
    }
    if (settings.XonChar != 0) {
        tio.c_cc[VSTART] = static_cast<cc_t>(settings.XonChar);
    }
    if (settings.XoffChar != 0) {
        tio.c_cc[VSTOP] = static_cast<cc_t>(settings.XoffChar);
    }
    // Non-blocking descriptor with VMIN 1: an empty queue reads as EAGAIN, so a read of 0
    // bytes can only mean a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    const bool same = tio.c_iflag == current.c_iflag && tio.c_oflag == current.c_oflag &&
                      tio.c_cflag == current.c_cflag && tio.c_lflag == current.c_lflag &&
                      cfgetispeed(&tio) == cfgetispeed(&current) &&
                      cfgetospeed(&tio) == cfgetospeed(&current) &&
                      std::memcmp(tio.c_cc, current.c_cc, sizeof tio.c_cc) == 0;
    if (!same) {
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            return false;
        }
        // tcsetattr succeeds when any part was taken: check that all of it was.
        termios applied{};
        if (tcgetattr(fd, &applied) != 0) {
            return false;
        }
        constexpr tcflag_t kChecked = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
        if ((applied.c_cflag & kChecked) != (tio.c_cflag & kChecked) ||
            cfgetospeed(&applied) != speed || (applied.c_lflag & ICANON) != 0) {
            errno = EINVAL;
            return false;
        }
    }
    return ChangeModemLines(fd, TIOCM_DTR, settings.fDtrControl != 0) &&
           ChangeModemLines(fd, TIOCM_RTS, settings.fRtsControl != 0);
}

bool EnsureWakePipe() {
    if (g_wakeReadFd >= 0) {
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    g_wakeReadFd = fds[0];
    g_wakeWriteFd.store(fds[1]);
    return true;
}

void DrainWakePipe() {
    if (g_wakeReadFd < 0) {
        return;
    }
    char sink[64];
    while (read(g_wakeReadFd, sink, sizeof sink) > 0) {
    }
}

// Milliseconds for poll() until `deadline`, rounded up so that a wait never ends early.
int PollTimeoutUntil(SteadyTime deadline, SteadyTime now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    const long long ms = (ns + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void ClosePort() {
    const int fd = g_hComPort;
    g_hComPort = -1;
    if (fd >= 0) {
        // The exclusive flag stays on the terminal while any other descriptor keeps it open
        // (a virtual board does): give it back so that the port can be opened again.
        ioctl(fd, TIOCNXCL);
        close(fd);
    }
    g_interrupted.store(false);
    DrainWakePipe();
}

bool FailOpen(const std::string& what) {
    SetErrnoError(what);
    ClosePort();
    return false;
}

}  // namespace

bool IsDevicePath(const std::string& name) {
    return !name.empty() && name.front() == '/';
}

std::string DeviceForComNumber(std::uint32_t number) {
    return "/dev/ttyUSB" + std::to_string(number - 1);
}

bool OpenComPort(const std::string& name) {
    // 1. One port at a time.
    if (g_hComPort != -1) {
        SetError(0, "a port is already open");
        return false;
    }
    SetError(0, {});
    if (!EnsureWakePipe()) {
        SetErrnoError("cannot create the interrupt pipe");
        return false;
    }

    // 2. Open the existing device for reading and writing, for this program alone. The
    // lock comes before anything touches the lines, so that a port in use elsewhere is left
    // exactly as it was.
    const std::string path = ComPortDevicePath(name);
    if (path.empty()) {
        SetError(ENOENT, "\"" + name + "\" names no serial port");
        return false;
    }
    g_hComPort = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (g_hComPort < 0) {
        g_hComPort = -1;
        SetErrnoError("cannot open " + path);
        return false;
    }
    if (flock(g_hComPort, LOCK_EX | LOCK_NB) != 0) {
        return FailOpen(path + " is in use by another program");
    }
    if (ioctl(g_hComPort, TIOCEXCL) != 0) {
        return FailOpen("cannot open " + path + " for exclusive use");
    }
    // Opening raised DTR and RTS; the board must not sit in reset while the port is open.
    if (!ChangeModemLines(g_hComPort, TIOCM_DTR | TIOCM_RTS, false)) {
        return FailOpen("cannot lower DTR and RTS on " + path);
    }
    RequestLowLatency(g_hComPort);

    // 3. POSIX has no driver queue sizes to ask for; this step makes sure the device is a
    // terminal and starts with empty queues (bytes left from an earlier user are stale).
    if (tcflush(g_hComPort, TCIOFLUSH) != 0) {
        return FailOpen(path + " is not a serial port");
    }

    // 4. The bootloader's line: 115200 8N1, binary, no flow control, DTR and RTS off.
    g_dcbComPort = LineSettings{};
    g_dcbComPort.DCBlength = kLineSettingsLength;
    g_dcbComPort.BaudRate = kBootloaderBaudRate;
    g_dcbComPort.fBinary = 1;
    g_dcbComPort.ByteSize = 8;
    g_dcbComPort.Parity = 0;
    g_dcbComPort.StopBits = 0;
    if (!WriteLineSettings(g_hComPort, g_dcbComPort)) {
        return FailOpen("cannot set 115200 8N1 on " + path);
    }

    // 5. Read time-outs.
    if (!SetReadTimeouts(kOpenReadTimeoutMs)) {
        return FailOpen("cannot set the read time-outs on " + path);
    }
    return true;
}

void CloseComPort() {
    ClosePort();
}

bool IsComPortOpen() {
    return g_hComPort != -1;
}

const PortError& LastPortError() {
    return g_lastError;
}

bool SetComPortReadTimeouts(const ReadTimeouts& timeouts) {
    if (g_hComPort == -1) {
        return false;
    }
    g_readTimeouts = timeouts;
    return true;
}

bool SetReadTimeouts(std::uint32_t ms) {
    return SetComPortReadTimeouts({ms, ms, ms});
}

bool SetControlLine(ControlLine line, bool on) {
    if (g_hComPort == -1) {
        return false;
    }
    // Read back, change the one bit, write back, as the settings record is always used.
    ReadLineSettings(g_hComPort, g_dcbComPort);
    if (line == ControlLine::Rts) {
        g_dcbComPort.fRtsControl = on ? 1 : 0;
    } else {
        g_dcbComPort.fDtrControl = on ? 1 : 0;
    }
    return WriteLineSettings(g_hComPort, g_dcbComPort);
}

IoResult ReadComPort(std::span<std::uint8_t> buffer) {
    const int fd = g_hComPort;
    IoResult result{fd != -1, 0};
    if (fd == -1 || buffer.empty()) {
        return result;
    }
    const ReadTimeouts timeouts = g_readTimeouts;
    const SteadyTime start = std::chrono::steady_clock::now();
    const bool hasTotal = timeouts.multiplierMs != 0 || timeouts.constantMs != 0;
    const SteadyTime totalDeadline =
        start + std::chrono::milliseconds(std::uint64_t{timeouts.multiplierMs} * buffer.size() +
                                          timeouts.constantMs);
    SteadyTime lastByte{};

    for (;;) {
        if (g_interrupted.load()) {
            result.ok = false;
            return result;
        }
        const SteadyTime now = std::chrono::steady_clock::now();
        int timeoutMs = -1;
        if (hasTotal) {
            if (now >= totalDeadline) {
                return result;
            }
            timeoutMs = PollTimeoutUntil(totalDeadline, now);
        }
        if (timeouts.intervalMs != 0 && result.count != 0) {
            const SteadyTime gapEnd = lastByte + std::chrono::milliseconds(timeouts.intervalMs);
            if (now >= gapEnd) {
                return result;
            }
            const int gapMs = PollTimeoutUntil(gapEnd, now);
            timeoutMs = timeoutMs < 0 ? gapMs : std::min(timeoutMs, gapMs);
        }

        pollfd fds[2] = {{fd, POLLIN, 0}, {g_wakeReadFd, POLLIN, 0}};
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;  // a signal: its handler may have interrupted the port
            }
            result.ok = false;
            return result;
        }
        if (ready == 0) {
            continue;  // the deadlines above decide
        }
        if ((fds[1].revents & POLLIN) != 0 && !g_interrupted.load()) {
            DrainWakePipe();  // left over from an interrupt before the last close
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got =
                read(fd, buffer.data() + result.count, buffer.size() - result.count);
            if (got > 0) {
                result.count += static_cast<std::size_t>(got);
                lastByte = std::chrono::steady_clock::now();
                if (result.count == buffer.size()) {
                    return result;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                result.ok = false;  // readable but empty: hung up; or EIO: the device is gone
                return result;
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            result.ok = false;
            return result;
        }
    }
}

IoResult WriteComPort(std::span<const std::uint8_t> data) {
    const int fd = g_hComPort;
    IoResult result{fd != -1, 0};
    if (fd == -1) {
        return result;
    }
    while (result.count < data.size()) {
        if (g_interrupted.load()) {
            result.ok = false;
            return result;
        }
        const ssize_t put = write(fd, data.data() + result.count, data.size() - result.count);
        if (put > 0) {
            result.count += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != EAGAIN) {
            result.ok = false;
            return result;
        }
        // The output queue is full: wait for room, with no time-out.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {g_wakeReadFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            result.ok = false;
            return result;
        }
        if ((fds[1].revents & POLLIN) != 0 && !g_interrupted.load()) {
            DrainWakePipe();
        }
        if ((fds[0].revents & POLLOUT) == 0 &&
            (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            result.ok = false;
            return result;
        }
    }
    return result;
}

void InterruptComPort() {
    const int savedErrno = errno;
    g_interrupted.store(true);
    const int fd = g_wakeWriteFd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace tamberlow
