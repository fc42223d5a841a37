// The port on POSIX: termios for the line, ioctls for the modem lines, poll() for the read
// time-outs. See ComPort.h for the contract and ComPort_posix.h for the state.
#include "serial/ComPort_posix.h"

#include "serial/PortHolders.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace tamberlow {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kBootloaderBaudRate = 115200;
constexpr std::uint32_t kOpenReadTimeoutMs = 2000;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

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

// What an errno of the open means to the caller.
OpenFailure FailureForErrno(int code) {
    switch (code) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return OpenFailure::NotFound;
        case EACCES:
        case EPERM:
            return OpenFailure::AccessDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return OpenFailure::InUse;
        case ENOTTY:
            return OpenFailure::NotSerial;
        default:
            return OpenFailure::Other;
    }
}

// errno of a failed call, with what was being attempted.
PortError ErrnoError(const std::string& what, OpenFailure failure = OpenFailure::None) {
    const int code = errno;
    return {failure == OpenFailure::None ? FailureForErrno(code) : failure, code,
            what + ": " + std::strerror(code)};
}

// Control-line ioctls that a pseudo-terminal (or a driver without modem lines) does not know.
bool RefusedByDevice(int error) {
    return error == ENOTTY || error == EINVAL;
}

// Raises or lowers modem lines, one ioctl. True when done or when the device has no such
// lines.
bool ChangeModemLines(int fd, int bits, bool on) {
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) {
        return true;
    }
    return RefusedByDevice(errno);
}

// Applies the line part of `settings` (speed, size, parity, stop bits, raw) to the device.
bool WriteLineSettings(int fd, const LineSettings& settings) {
    speed_t speed = B0;
    if (settings.fBinary == 0 || !SpeedForRate(settings.BaudRate, speed) || settings.ByteSize < 5 ||
        settings.ByteSize > 8 || settings.Parity > 2 ||
        (settings.StopBits != 0 && settings.StopBits != 2)) {
        errno = EINVAL;
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= kSizes[settings.ByteSize - 5] | CLOCAL | CREAD;
    if (settings.Parity != 0) {
        tio.c_cflag |= PARENB | (settings.Parity == 1 ? PARODD : 0);
    }
    if (settings.StopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    tio.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
    // Non-blocking descriptor with VMIN 1: an empty queue reads as EAGAIN, so a read of 0
    // bytes can only mean a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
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
    return ChangeModemLines(fd, TIOCM_DTR, settings.fDtrControl != 0) &&
           ChangeModemLines(fd, TIOCM_RTS, settings.fRtsControl != 0);
}

void DrainWakePipe(int wakeReadFd) {
    if (wakeReadFd < 0) {
        return;
    }
    char sink[64];
    while (read(wakeReadFd, sink, sizeof sink) > 0) {
    }
}

// Milliseconds for poll() until `deadline`, rounded up so that a wait never ends early.
int PollTimeoutUntil(SteadyTime deadline, SteadyTime now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    const long long ms = (ns + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

bool IsDevicePath(std::string_view text) {
    return !text.empty() && text.front() == '/';
}

ComPort::ComPort() : m_pState(std::make_unique<State>()) {}

ComPort::~ComPort() {
    Close();
    State& s = *m_pState;
    if (s.wakeReadFd >= 0) {
        close(s.wakeReadFd);
        close(s.wakeWriteFd.exchange(-1));
    }
}

PortError ComPort::OpenDevice(const std::string& path) {
    State& s = *m_pState;
    auto fail = [this](PortError error) {
        CloseDevice();
        return error;
    };
    if (s.wakeReadFd < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return ErrnoError("cannot create the interrupt pipe", OpenFailure::Other);
        }
        s.wakeReadFd = fds[0];
        s.wakeWriteFd.store(fds[1]);
    }

    // 2. Open the existing device for reading and writing, for this program alone. Opening
    // a terminal raises DTR and RTS, and an open by root passes another program's exclusive
    // flag: so a port that another program holds is refused before it is opened, whether
    // that program locked it or not (a plain serial monitor does neither). The lock and the
    // exclusive flag then keep out whoever comes next, and a holder hidden from this user
    // (another user's program) still meets them.
    if (IsTerminalDevice(path) && !FindPortHolders(path).empty()) {
        errno = EBUSY;
        return ErrnoError(path + " is in use by another program", OpenFailure::InUse);
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ErrnoError("cannot open " + path);
    }
    s.fd = fd;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(ErrnoError(path + " is in use by another program", OpenFailure::InUse));
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        return fail(ErrnoError("cannot open " + path + " for exclusive use"));
    }
    s.exclusive = true;
    // Opening raised DTR and RTS; the board must not sit in reset while the port is open.
    if (!ChangeModemLines(fd, TIOCM_DTR | TIOCM_RTS, false)) {
        return fail(ErrnoError("cannot lower DTR and RTS on " + path, OpenFailure::Settings));
    }
    RequestLowLatency(fd);

    // 3. POSIX has no driver queue sizes to ask for; this step makes sure the device is a
    // terminal and starts with empty queues (bytes left from an earlier user are stale).
    if (tcflush(fd, TCIOFLUSH) != 0) {
        return fail(ErrnoError(path + " is not a serial port", OpenFailure::NotSerial));
    }

    // 4. The bootloader's line: 115200 8N1, binary, no flow control, DTR and RTS off.
    s.settings = LineSettings{};
    s.settings.BaudRate = kBootloaderBaudRate;
    s.settings.fBinary = 1;
    s.settings.ByteSize = 8;
    s.settings.Parity = 0;
    s.settings.StopBits = 0;
    if (!WriteLineSettings(fd, s.settings)) {
        return fail(ErrnoError("cannot set 115200 8N1 on " + path, OpenFailure::Settings));
    }

    // 5. Read time-outs (poll() applies them: setting them cannot fail).
    SetReadTimeouts(kOpenReadTimeoutMs);
    return {};
}

bool ComPort::IsOpen() const {
    return m_pState->fd != -1;
}

bool ComPort::SetReadTimeouts(const ReadTimeouts& timeouts) {
    if (m_pState->fd == -1) {
        return false;
    }
    m_pState->timeouts = timeouts;
    return true;
}

bool ComPort::SetControlLine(ModemLine line, bool on) {
    State& s = *m_pState;
    if (s.fd == -1) {
        return false;
    }
    if (line == ModemLine::Rts) {
        s.settings.fRtsControl = on ? 1 : 0;
    } else {
        s.settings.fDtrControl = on ? 1 : 0;
    }
    return ChangeModemLines(s.fd, line == ModemLine::Rts ? TIOCM_RTS : TIOCM_DTR, on);
}

PortTransfer ComPort::Read(std::span<std::uint8_t> buffer) {
    State& s = *m_pState;
    const int fd = s.fd;
    PortTransfer result{fd != -1, 0};
    if (fd == -1 || buffer.empty()) {
        return result;
    }
    const ReadTimeouts timeouts = s.timeouts;
    const SteadyTime start = std::chrono::steady_clock::now();
    const bool hasTotal = timeouts.multiplierMs != 0 || timeouts.constantMs != 0;
    const SteadyTime totalDeadline =
        start + std::chrono::milliseconds(std::uint64_t{timeouts.multiplierMs} * buffer.size() +
                                          timeouts.constantMs);
    SteadyTime lastByte{};

    for (;;) {
        if (s.interrupted.load()) {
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

        pollfd fds[2] = {{fd, POLLIN, 0}, {s.wakeReadFd, POLLIN, 0}};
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
        if ((fds[1].revents & POLLIN) != 0 && !s.interrupted.load()) {
            DrainWakePipe(s.wakeReadFd);  // left over from an interrupt before the last close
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

PortTransfer ComPort::Write(std::span<const std::uint8_t> data) {
    State& s = *m_pState;
    const int fd = s.fd;
    PortTransfer result{fd != -1, 0};
    if (fd == -1) {
        return result;
    }
    while (result.count < data.size()) {
        if (s.interrupted.load()) {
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
        pollfd fds[2] = {{fd, POLLOUT, 0}, {s.wakeReadFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            result.ok = false;
            return result;
        }
        if ((fds[1].revents & POLLIN) != 0 && !s.interrupted.load()) {
            DrainWakePipe(s.wakeReadFd);
        }
        if ((fds[0].revents & POLLOUT) == 0 &&
            (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            result.ok = false;
            return result;
        }
    }
    return result;
}

void ComPort::Interrupt() {
    State& s = *m_pState;
    const int savedErrno = errno;
    s.interrupted.store(true);
    const int fd = s.wakeWriteFd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void ComPort::CloseDevice() {
    State& s = *m_pState;
    const int fd = s.fd;
    s.fd = -1;
    if (fd >= 0) {
        // The exclusive flag stays on the terminal while any other descriptor keeps it open
        // (a virtual board does): give it back so that the port can be opened again. Only
        // a flag this port set: one that another program set is that program's.
        if (s.exclusive) {
            ioctl(fd, TIOCNXCL);
        }
        close(fd);
    }
    s.exclusive = false;
    s.interrupted.store(false);
    DrainWakePipe(s.wakeReadFd);
}

// The dialog's names for the process port's parts. Binding them here, before main(), also
// makes the process port itself before any signal handler could reach it.
const int& g_hComPort = ProcessComPort().OsState().fd;
const LineSettings& g_dcbComPort = ProcessComPort().OsState().settings;

}  // namespace tamberlow
