// TcpSocket: one TCP connection for a network serial port, the OS part of it. One file per
// OS (TcpSocket_posix.cpp: BSD sockets and poll(); TcpSocket_win32.cpp: Winsock and event
// objects), chosen by CMake.
//
// The socket is non-blocking: Receive() and Send() move what they can at once, Wait()
// blocks until the socket is ready, a time-out passes or Interrupt() is called. Nagle's
// algorithm is off, so a one-byte reply or a short block goes out at once.
//
// One object is for one thread at a time, except Interrupt(), which any thread or a signal
// handler may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "serial/SerialPort.h"

namespace tamberlow {

class TcpSocket {
public:
    TcpSocket();
    ~TcpSocket();  // closes
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Connects to `host` (a name or an IPv4/IPv6 address) at `port`, within `timeoutMs` in
    // all: ConnectAny() over the addresses the name resolves to, in the resolver's order.
    // On failure the error names "host:port" and the reason: NotFound for an unknown host,
    // a refused connection or no answer in time; Other for anything else (an interrupt:
    // code EINTR, WSAEINTR). Name resolution itself is not interrupted.
    PortError Connect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs);

    // Connects to the first of `addresses` (numeric IPv4 or IPv6 addresses) that answers at
    // `port`, trying them in order. Each address gets an equal share of the time left, so a
    // dead address (one that never answers) costs its share, not the whole bound, and a
    // refused one passes its time on to the next. `where` names the target in messages.
    // Interrupt() ends it at once; an Interrupt() that came before it makes it fail at once.
    PortError ConnectAny(const std::vector<std::string>& addresses, std::uint16_t port,
                         std::uint32_t timeoutMs, const std::string& where);

    enum class Status {
        Done,        // `count` bytes moved (Receive: at least 1)
        WouldBlock,  // nothing can move now: Wait()
        Closed,      // the peer closed the connection (Receive only)
        Failed,      // the connection failed, or Interrupt() was called
    };
    struct Io {
        Status status = Status::Failed;
        std::size_t count = 0;
    };
    Io Receive(std::span<std::uint8_t> buffer);
    Io Send(std::span<const std::uint8_t> data);

    enum class Ready { Yes, TimedOut, Interrupted, Failed };
    // Waits until data can be received (or the peer has closed: Receive() then tells), or,
    // with `forSending`, until there is room to send. `timeoutMs` < 0 waits without limit.
    Ready Wait(bool forSending, int timeoutMs);

    // Makes a pending Connect() or Wait() end at once, and every later Connect(), Wait(),
    // Send() and Receive() fail, until Close(). Async-signal-safe.
    void Interrupt();

    // One send of what fits into the socket now, interrupted or not: a port's last words
    // (its control lines) after an interrupt. Done with the count taken, or Failed.
    Io SendEvenIfInterrupted(std::span<const std::uint8_t> data);

    // Closes the connection; Connect() may be called again afterwards.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tamberlow
