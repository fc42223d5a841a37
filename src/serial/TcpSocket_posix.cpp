// The network serial port's TCP connection on POSIX: non-blocking BSD sockets, poll() with
// a pipe that Interrupt() writes to. See TcpSocket.h.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "serial/TcpSocket.h"

namespace tamberlow {

using Steady = std::chrono::steady_clock;

// Runs one non-blocking TCP connection whose waits can be broken off from another thread or a
// signal handler. Connect() turns a name into numeric addresses and ConnectAny() tries them until
// one gives a connected descriptor, kept in `fd`; Receive() and Send() then move bytes, and Wait()
// blocks in poll() between tries. Interrupt() leaves two marks: the `interrupted` flag, which the
// calls test, and a byte in the pipe, which ends a poll() already under way. Both last until
// Close(), so a new Connect() after an interrupt needs a Close() first.
struct TcpSocket::Impl {
    int fd = -1;
    int wakeRead = -1;
    std::atomic<int> wakeWrite{-1};
    std::atomic<bool> interrupted{false};

    void DrainWake() const {
        char sink[64];
        while (wakeRead >= 0 && read(wakeRead, sink, sizeof sink) > 0) {
        }
    }
};

// Interrupt() may run in a signal handler, where only lock-free atomics may be touched, so a
// platform without them must not build.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

namespace {

int MsUntil(Steady::time_point deadline) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a time-out just before the
    // deadline. Once the deadline has passed the result is 0, with which poll() looks once and
    // returns.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
}

PortError Failure(OpenFailure what, int code, std::string text) {
    return {what, code, std::move(text)};
}

// Sorts the errors that mean nobody answered at that address from the rest: ECONNREFUSED gives
// NotFound, while EACCES, for one, gives Other.
OpenFailure FailureForErrno(int code) {
    switch (code) {
        case ECONNREFUSED:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
            return OpenFailure::NotFound;
        default:
            return OpenFailure::Other;
    }
}

}  // namespace

TcpSocket::TcpSocket() : m_impl(std::make_unique<Impl>()) {
    int fds[2];
    // Both ends are non-blocking: the read end so that DrainWake() stops when the pipe is empty,
    // the write end so that Interrupt() cannot hang on a full one. If the pipe cannot be made,
    // `wakeRead` stays -1 and ConnectAny() refuses to connect.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_impl->wakeRead = fds[0];
        m_impl->wakeWrite.store(fds[1]);
    }
}

TcpSocket::~TcpSocket() {
    // Close() still reads from the pipe through DrainWake(), so the pipe's ends are closed after
    // it.
    Close();
    const int writeEnd = m_impl->wakeWrite.exchange(-1);
    if (writeEnd >= 0) {
        close(writeEnd);
    }
    if (m_impl->wakeRead >= 0) {
        close(m_impl->wakeRead);
    }
}

PortError TcpSocket::Connect(const std::string& host, std::uint16_t port,
                             std::uint32_t timeoutMs) {
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type, and
    // ConnectAny() would then split its time over duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0) {
        // The code is 0 because getaddrinfo() returns its own numbers, which are not errno values.
        return Failure(OpenFailure::NotFound, 0,
                       "cannot find the host " + host + ": " + gai_strerror(resolved));
    }
    std::vector<std::string> addresses;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        char text[NI_MAXHOST];
        // An address that cannot be written as numbers is left out. If none remains, ConnectAny()
        // gets an empty list and fails with EADDRNOTAVAIL.
        if (getnameinfo(address->ai_addr, address->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            addresses.emplace_back(text);
        }
    }
    freeaddrinfo(found);
    return ConnectAny(addresses, port, timeoutMs, where);
}

PortError TcpSocket::ConnectAny(const std::vector<std::string>& addresses, std::uint16_t port,
                                std::uint32_t timeoutMs, const std::string& where) {
    if (m_impl->fd >= 0) {
        close(m_impl->fd);  // an interrupt stays: it may have come for this very connect
        m_impl->fd = -1;
    }
    if (m_impl->wakeRead < 0) {
        return Failure(OpenFailure::Other, errno, "cannot create the interrupt pipe");
    }
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);

    int lastError = addresses.empty() ? EADDRNOTAVAIL : ETIMEDOUT;
    for (std::size_t k = 0; k < addresses.size() && !m_impl->interrupted.load(); ++k) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* address = nullptr;
        // The flags allow numbers only, so this call parses text and never waits for a name
        // server. Text that does not parse uses up none of the time, and the next address is
        // tried.
        if (getaddrinfo(addresses[k].c_str(), std::to_string(port).c_str(), &hints, &address) !=
            0) {
            lastError = EADDRNOTAVAIL;
            continue;
        }
        // This address's share of the time left; the last one has all of it.
        const Steady::time_point now = Steady::now();
        // With 6000 ms and three addresses, a silent first one costs 6000 / 3 = 2000 ms. If the
        // second, with 4000 / 2 = 2000 ms to use, refuses at once, the third still has about 4000
        // ms.
        const Steady::time_point until =
            now + (deadline - now) / static_cast<long>(addresses.size() - k);
        const int fd = socket(address->ai_family,
                              address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              address->ai_protocol);
        int error = 0;
        if (fd < 0) {
            error = errno;
        } else if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            // The usual course for a non-blocking socket: the connection is still being made, and
            // poll() reports POLLOUT, or an error or hang-up, once it is settled.
            if (error == EINPROGRESS) {
                pollfd fds[2] = {{fd, POLLOUT, 0}, {m_impl->wakeRead, POLLIN, 0}};
                int ready = 0;
                for (;;) {
                    ready = poll(fds, 2, MsUntil(until));
                    if (m_impl->interrupted.load() || (ready < 0 && errno != EINTR)) {
                        break;
                    }
                    if (ready > 0 && fds[0].revents != 0) {
                        break;
                    }
                    if (ready == 0) {
                        break;
                    }
                    m_impl->DrainWake();  // a signal, or a wake-up left from before Close()
                }
                // A poll() that reports the socket says only that the attempt is over. SO_ERROR
                // tells how: 0 for connected, which replaces EINPROGRESS in `error`, or the reason
                // it failed.
                socklen_t size = sizeof error;
                if (m_impl->interrupted.load()) {
                    error = EINTR;
                } else if (ready <= 0) {
                    error = ETIMEDOUT;
                } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                    error = errno;
                }
            }
        }
        freeaddrinfo(address);
        if (error == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Only a connected descriptor is stored, so `fd` >= 0 means connected for the other
            // methods. A failed candidate is closed below before the next address is tried.
            m_impl->fd = fd;
            return {};
        }
        if (fd >= 0) {
            close(fd);
        }
        lastError = error;  // the last address's reason is the one told
    }
    // Tested before the other reasons, so an interrupt is told as such even when an address had
    // already failed for another reason.
    if (m_impl->interrupted.load() || lastError == EINTR) {
        return Failure(OpenFailure::Other, EINTR, "connecting to " + where + " was interrupted");
    }
    if (lastError == ETIMEDOUT) {
        return Failure(OpenFailure::NotFound, ETIMEDOUT,
                       "no answer from " + where + " within " + std::to_string(timeoutMs) +
                           " ms");
    }
    return Failure(FailureForErrno(lastError), lastError,
                   "cannot connect to " + where + ": " + std::strerror(lastError));
}

// Never blocks: with nothing to read it returns WouldBlock, and the caller goes to Wait(). The
// buffer must not be empty, since a recv() of 0 bytes returns 0, which is read here as the peer's
// close.
TcpSocket::Io TcpSocket::Receive(std::span<std::uint8_t> buffer) {
    if (m_impl->fd < 0 || m_impl->interrupted.load()) {
        return {Status::Failed, 0};
    }
    for (;;) {
        const ssize_t got = recv(m_impl->fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
            return {Status::Done, static_cast<std::size_t>(got)};
        }
        if (got == 0) {
            return {Status::Closed, 0};
        }
        if (errno == EINTR) {
            continue;
        }
        return {errno == EAGAIN || errno == EWOULDBLOCK ? Status::WouldBlock : Status::Failed, 0};
    }
}

// May take only part of the data: with 1000 bytes to send and room for 600 it returns Done with
// 600, and the caller sends the other 400 later.
TcpSocket::Io TcpSocket::Send(std::span<const std::uint8_t> data) {
    if (m_impl->fd < 0 || m_impl->interrupted.load()) {
        return {Status::Failed, 0};
    }
    for (;;) {
        // MSG_NOSIGNAL: a connection the peer closed fails the call instead of raising
        // SIGPIPE.
        const ssize_t put = send(m_impl->fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (put >= 0) {
            return {Status::Done, static_cast<std::size_t>(put)};
        }
        if (errno == EINTR) {
            continue;
        }
        return {errno == EAGAIN || errno == EWOULDBLOCK ? Status::WouldBlock : Status::Failed, 0};
    }
}

TcpSocket::Ready TcpSocket::Wait(bool forSending, int timeoutMs) {
    if (m_impl->fd < 0) {
        return Ready::Failed;
    }
    const bool limited = timeoutMs >= 0;
    // Fixed once before the loop, so signals and old wake-ups do not lengthen the wait. It goes
    // unused when the wait has no limit.
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested on every round, before poll(). Interrupt() sets the flag before it writes its
        // byte, so even if DrainWake() below swallows that byte, the next round sees the flag.
        if (m_impl->interrupted.load()) {
            return Ready::Interrupted;
        }
        pollfd fds[2] = {{m_impl->fd, static_cast<short>(forSending ? POLLOUT : POLLIN), 0},
                         {m_impl->wakeRead, POLLIN, 0}};
        const int ready = poll(fds, 2, limited ? MsUntil(deadline) : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;  // a signal: its handler may have interrupted the socket
            }
            return Ready::Failed;
        }
        if (ready == 0) {
            return Ready::TimedOut;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            if (m_impl->interrupted.load()) {
                return Ready::Interrupted;
            }
            m_impl->DrainWake();  // left from an interrupt before the last Close()
        }
        if (fds[0].revents != 0) {
            return Ready::Yes;  // ready, hung up or failed: the next call tells which
        }
    }
}

// Does not test the flag, which is what sets it apart from Send(). It does not wait either: when
// the socket has no room it returns WouldBlock and nothing has been sent.
TcpSocket::Io TcpSocket::SendEvenIfInterrupted(std::span<const std::uint8_t> data) {
    if (m_impl->fd < 0) {
        return {Status::Failed, 0};
    }
    ssize_t put = 0;
    do {
        put = send(m_impl->fd, data.data(), data.size(), MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    if (put >= 0) {
        return {Status::Done, static_cast<std::size_t>(put)};
    }
    return {errno == EAGAIN || errno == EWOULDBLOCK ? Status::WouldBlock : Status::Failed, 0};
}

void TcpSocket::Interrupt() {
    // A signal handler may run between a failed call and the test of its errno, so the value is
    // put back at the end.
    const int savedErrno = errno;
    // The flag goes first, so that a thread woken by the byte finds it set.
    m_impl->interrupted.store(true);
    const int fd = m_impl->wakeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        // A failed write to a full pipe does no harm: the bytes already in it keep the read end
        // readable, which is all poll() needs.
        [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void TcpSocket::Close() {
    if (m_impl->fd >= 0) {
        close(m_impl->fd);
        m_impl->fd = -1;
    }
    // Ends the interrupt's effect. The flag and the bytes in the pipe go together, so the next
    // connection starts without either.
    m_impl->interrupted.store(false);
    m_impl->DrainWake();
}

}  // namespace tamberlow
