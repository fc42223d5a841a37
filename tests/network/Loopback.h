// Loopback: TCP servers on 127.0.0.1 for the network port tests, each bounded in time and
// stopped by its destructor.
//
//   Listener        a listening socket at a port the kernel picks; the test accepts and
//                   plays the server itself, byte by byte
//   SilentServer    accepts every connection and never sends a byte (a TCP service that is
//                   no RFC 2217 server)
//   RecordingRelay  passes one connection through to another port, both ways, and records
//                   what the client sent, with the time each piece arrived
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberlow::testing {

using Bytes = std::vector<std::uint8_t>;
using Steady = std::chrono::steady_clock;

class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Ok() const { return m_fd >= 0; }
    std::uint16_t Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // One connection, or -1 when none came within `timeout`. The caller closes it.
    int Accept(std::chrono::milliseconds timeout) const;

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t UnusedPort();

// A dead address: a listening socket at `address` (a loopback address such as
// "127.0.0.2") and `port` (0: one the kernel picks), whose queue of connections is full, so
// that the kernel drops every new connection request and a connect neither succeeds nor is
// refused until it gives up.
class DeadListener {
public:
    explicit DeadListener(const char* address, std::uint16_t port = 0);
    ~DeadListener();
    DeadListener(const DeadListener&) = delete;
    DeadListener& operator=(const DeadListener&) = delete;
    bool Ok() const { return m_ok; }
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_fillers;
    bool m_ok = false;
};

// Reads from `fd` until `count` bytes came, the peer closed, or `timeout` passed.
Bytes ReadFor(int fd, std::size_t count, std::chrono::milliseconds timeout);
// Reads until what came ends with `tail`; false when it did not within `timeout`.
bool ReadUntil(int fd, const Bytes& tail, std::chrono::milliseconds timeout, Bytes* got = nullptr);
void WriteAll(int fd, const Bytes& bytes);

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    std::uint16_t Port() const { return m_listener.Port(); }
    int Accepted() const { return m_accepted.load(); }

private:
    Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

class RecordingRelay {
public:
    struct Piece {
        Steady::time_point at;
        Bytes bytes;
    };

    explicit RecordingRelay(std::uint16_t targetPort);
    ~RecordingRelay();
    std::uint16_t Port() const { return m_listener.Port(); }
    // What the client sent so far, piece by piece as the relay received it.
    std::vector<Piece> FromClient() const;

private:
    void Run(std::uint16_t targetPort);

    Listener m_listener;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Piece> m_fromClient;
    std::thread m_thread;
};

}  // namespace tamberlow::testing
