/*
 * Provides loopback TCP peers for network tests: a plain listener, one whose connection queue is
 * kept full, a server that accepts and says nothing, and a relay that records what a client sends.
 * The server and the relay each run a thread that accepts through a listener in 20 ms slices and
 * checks a stop flag between them; their destructors set the flag and then join. The read helpers
 * work against a fixed deadline rather than a timeout per read, so input that trickles in can't
 * stretch the wait. Failures show as -1, short results or an unset flag, not as exceptions.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tamberlow::testing {
namespace {

// Rounds up, so 0.3 ms left becomes a 1 ms poll; rounding down would give 0 and make callers give
// up just before the deadline. A passed deadline gives 0, since a negative timeout would make poll
// wait forever.
int MsLeft(Steady::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, and getsockname then writes the chosen one
// back into the address. On failure the descriptor is left at -1, which Accept and the destructor
// both check.
Listener::Listener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_fd, 8) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
}

Listener::~Listener() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

// Returns -1 on a timeout, an error or a listener that failed to open. A descriptor returned
// otherwise belongs to the caller, who must close it.
int Listener::Accept(std::chrono::milliseconds timeout) const {
    pollfd fds{m_fd, POLLIN, 0};
    if (m_fd < 0 || poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) {
        return -1;
    }
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::uint16_t UnusedPort() {
    const Listener listener;
    return listener.Port();  // released when the listener goes
}

// Ready only when the filler connection is known to be established, since until then the queue
// still has room for a caller's connection. Early returns leave open descriptors to the
// destructor.
DeadListener::DeadListener(const char* address, std::uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        return;
    }
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 0 queues one connection; one connection made and never accepted fills it.
    socklen_t length = sizeof where;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(m_fd, 0) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        return;
    }
    m_port = ntohs(where.sin_port);
    // Non-blocking, so that connect returns at once and the wait for it can be limited by the poll
    // below.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler < 0) {
        return;
    }
    // Stored before connecting, so the destructor closes it even if the connection fails.
    m_fillers.push_back(filler);
    if (connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 &&
        errno != EINPROGRESS) {
        return;
    }
    pollfd fds{filler, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A socket also turns writable when its connect fails, so SO_ERROR has to confirm that it
    // succeeded.
    m_ok = poll(&fds, 1, 2000) == 1 &&
           getsockopt(filler, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

DeadListener::~DeadListener() {
    for (const int fd : m_fillers) {
        close(fd);
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

// Returns fewer than count bytes on timeout, error or end of stream, keeping what had arrived.
// With a timeout of 0 it still takes bytes already waiting.
Bytes ReadFor(int fd, std::size_t count, std::chrono::milliseconds timeout) {
    const Steady::time_point deadline = Steady::now() + timeout;
    Bytes got;
    while (got.size() < count) {
        pollfd fds{fd, POLLIN, 0};
        if (poll(&fds, 1, MsLeft(deadline)) <= 0) {
            break;
        }
        std::uint8_t buffer[4096];
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Reads a byte at a time so nothing after the tail is consumed: with tail "ok" and input "xokyz",
// "yz" stays unread. What arrived is handed over through got even when the tail never came.
bool ReadUntil(int fd, const Bytes& tail, std::chrono::milliseconds timeout, Bytes* got) {
    const Steady::time_point deadline = Steady::now() + timeout;
    Bytes all;
    bool found = false;
    while (!found && Steady::now() < deadline) {
        const Bytes piece = ReadFor(fd, 1, std::chrono::milliseconds(MsLeft(deadline)));
        if (piece.empty()) {
            break;
        }
        all.insert(all.end(), piece.begin(), piece.end());
        // The size check comes first, as stepping back by the tail's length in a shorter buffer
        // would go before its start.
        found = all.size() >= tail.size() && std::equal(tail.begin(), tail.end(),
                                                        all.end() - static_cast<long>(tail.size()));
    }
    if (got != nullptr) {
        *got = all;
    }
    return found;
}

void WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

SilentServer::SilentServer() {
    m_thread = std::thread([this] {
        // Held open until the server stops, so clients see neither data nor a close in the
        // meantime.
        std::vector<int> held;
        while (!m_stop.load()) {
            const int fd = m_listener.Accept(std::chrono::milliseconds(20));
            if (fd >= 0) {
                held.push_back(fd);
                ++m_accepted;
            }
        }
        for (const int fd : held) {
            close(fd);
        }
    });
}

SilentServer::~SilentServer() {
    m_stop.store(true);
    m_thread.join();
}

RecordingRelay::RecordingRelay(std::uint16_t targetPort) {
    m_thread = std::thread([this, targetPort] { Run(targetPort); });
}

RecordingRelay::~RecordingRelay() {
    m_stop.store(true);
    m_thread.join();
}

// Returns a copy made under the lock, so the caller can look through it while the relay goes on
// recording.
std::vector<RecordingRelay::Piece> RecordingRelay::FromClient() const {
    const std::lock_guard lock(m_mutex);
    return m_fromClient;
}

// Serves a single client, and connects to the target only once that client has arrived. If the
// target can't be reached, the client is closed.
void RecordingRelay::Run(std::uint16_t targetPort) {
    int client = -1;
    while (client < 0 && !m_stop.load()) {
        client = m_listener.Accept(std::chrono::milliseconds(20));
    }
    if (client < 0) {
        return;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(targetPort);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        if (server >= 0) {
            close(server);
        }
        return;
    }
    // The relay must add no delay of its own to short pieces.
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Both ways at once, until either side closes or the relay is stopped.
    while (!m_stop.load()) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The 20 ms limit lets an idle relay notice the stop flag.
        if (poll(fds, 2, 20) < 0) {
            break;
        }
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            // Hang-ups and errors are reported without being asked for, so testing for any event
            // lets the read below find a closed side.
            if (fds[i].revents == 0) {
                continue;
            }
            std::uint8_t buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                closed = true;
                break;
            }
            if (i == 0) {
                // Recorded before it is forwarded, so a piece the target has answered is already
                // in the record. The lock ends before the write, which may block. A piece is what
                // one read returned, so 5000 bytes sent at once make at least two.
                const std::lock_guard lock(m_mutex);
                m_fromClient.push_back({Steady::now(), Bytes(buffer, buffer + n)});
            }
            WriteAll(i == 0 ? server : client, Bytes(buffer, buffer + n));
        }
        if (closed) {
            break;
        }
    }
    close(client);
    close(server);
}

}  // namespace tamberlow::testing
