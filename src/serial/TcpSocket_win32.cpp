// The network serial port's TCP connection on Windows: Winsock with an event object per
// socket (WSAEventSelect, which also makes the socket non-blocking) and a second event
// that Interrupt() sets. See TcpSocket.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "serial/TcpSocket.h"

namespace tamberlow {

using Steady = std::chrono::steady_clock;

// Runs one non-blocking Winsock connection whose waits can be broken off from another thread.
// Connect() resolves a name to numeric addresses and ConnectAny() tries them in order, tying each
// candidate socket to the one `socketEvent`; the first that connects becomes `socket`. Receive()
// and Send() try to move bytes at once, and Wait() sleeps on `socketEvent` and `wake` together.
// Interrupt() sets the flag, which the calls test, and `wake`, which ends a sleep under way. Both
// stay set until Close(), so a new Connect() after an interrupt needs a Close() first.
struct TcpSocket::Impl {
    SOCKET socket = INVALID_SOCKET;
    WSAEVENT socketEvent = WSA_INVALID_EVENT;
    HANDLE wake = nullptr;  // manual reset: stays set until Close()
    std::atomic<bool> interrupted{false};
};

namespace {

// Winsock is started once for the process and left to the process's end.
bool StartWinsock() {
    // A function-local static is initialised once even when several threads arrive together, and
    // its result is kept: if the start failed, later calls return false without trying again.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

DWORD MsUntil(Steady::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    // Stops one short of INFINITE, which would mean a wait without end. A `timeoutMs` of
    // 4294967295 equals INFINITE and is cut to 4294967294. A deadline already passed gives 0, a
    // single look without waiting.
    return left <= 0 ? 0 : (left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left));
}

// The reasons a user meets, in words; anything else as the system words it.
std::string SocketErrorText(int code) {
    switch (code) {
        case WSAECONNREFUSED:
            return "Connection refused";
        case WSAETIMEDOUT:
            return "Connection timed out";
        case WSAEHOSTUNREACH:
            return "No route to host";
        case WSAENETUNREACH:
            return "Network is unreachable";
        case WSAECONNRESET:
            return "Connection reset by peer";
        default:
            break;
    }
    char text[256] = {};
    // FORMAT_MESSAGE_IGNORE_INSERTS is needed because some system texts hold placeholders such as
    // %1, and no arguments are passed for them. On failure the length is 0 and the text falls back
    // to the bare number below.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string result(text, length);
    // System texts end in a full stop and a line break, which would break up the message they are
    // put into: "Access is denied.\r\n" becomes "Access is denied".
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.')) {
        result.pop_back();
    }
    return result.empty() ? "Winsock error " + std::to_string(code) : result;
}

// Sorts the errors that mean nobody answered at that address from the rest: WSAECONNREFUSED gives
// NotFound, while WSAEACCES, for one, gives Other.
OpenFailure FailureForCode(int code) {
    switch (code) {
        case WSAECONNREFUSED:
        case WSAETIMEDOUT:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAEHOSTDOWN:
            return OpenFailure::NotFound;
        default:
            return OpenFailure::Other;
    }
}

}  // namespace

TcpSocket::TcpSocket() : m_impl(std::make_unique<Impl>()) {
    // A constructor has no way to report a failure here, so the results of this and the two calls
    // below are tested in ConnectAny(), before the first socket is made.
    StartWinsock();
    m_impl->socketEvent = WSACreateEvent();
    m_impl->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TcpSocket::~TcpSocket() {
    // Close() resets `wake`, so the two events are closed only after it.
    Close();
    if (m_impl->socketEvent != WSA_INVALID_EVENT) {
        WSACloseEvent(m_impl->socketEvent);
    }
    if (m_impl->wake != nullptr) {
        CloseHandle(m_impl->wake);
    }
}

PortError TcpSocket::Connect(const std::string& host, std::uint16_t port,
                             std::uint32_t timeoutMs) {
    const std::string where = host + ":" + std::to_string(port);
    if (!StartWinsock()) {
        return {OpenFailure::Other, static_cast<int>(GetLastError()),
                "cannot start Winsock for " + where};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0) {
        // On Windows getaddrinfo() returns Winsock error numbers, so the result serves both as the
        // code and as the key to its text.
        return {OpenFailure::NotFound, resolved,
                "cannot find the host " + host + ": " + SocketErrorText(resolved)};
    }
    std::vector<std::string> addresses;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        char text[NI_MAXHOST];
        // An address that cannot be written as numbers is left out. If none remains, ConnectAny()
        // gets an empty list and fails with WSAEADDRNOTAVAIL.
        if (getnameinfo(address->ai_addr, static_cast<socklen_t>(address->ai_addrlen), text,
                        sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            addresses.emplace_back(text);
        }
    }
    freeaddrinfo(found);
    return ConnectAny(addresses, port, timeoutMs, where);
}

PortError TcpSocket::ConnectAny(const std::vector<std::string>& addresses, std::uint16_t port,
                                std::uint32_t timeoutMs, const std::string& where) {
    if (m_impl->socket != INVALID_SOCKET) {
        closesocket(m_impl->socket);  // an interrupt stays: it may have come for this connect
        m_impl->socket = INVALID_SOCKET;
    }
    if (!StartWinsock() || m_impl->socketEvent == WSA_INVALID_EVENT || m_impl->wake == nullptr) {
        return {OpenFailure::Other, static_cast<int>(GetLastError()),
                "cannot start Winsock for " + where};
    }
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);

    int lastError = addresses.empty() ? WSAEADDRNOTAVAIL : WSAETIMEDOUT;
    for (std::size_t k = 0; k < addresses.size() && !m_impl->interrupted.load(); ++k) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* address = nullptr;
        // The flags allow numbers only, so this call parses text and never waits for a name
        // server. Text that does not parse uses up none of the time.
        if (getaddrinfo(addresses[k].c_str(), std::to_string(port).c_str(), &hints, &address) !=
            0) {
            lastError = WSAEADDRNOTAVAIL;
            continue;
        }
        // This address's share of the time left; the last one has all of it.
        const Steady::time_point now = Steady::now();
        // With 3000 ms and two addresses, a silent first one costs 3000 / 2 = 1500 ms and leaves
        // 1500 ms for the second. If the first refuses after 100 ms, the second has 2900 ms.
        const Steady::time_point until =
            now + (deadline - now) / static_cast<long>(addresses.size() - k);
        const SOCKET candidate =
            socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        int error = 0;
        if (candidate == INVALID_SOCKET) {
            error = WSAGetLastError();
        } else {
            // The candidates share one event, so a signal left by the one before must be cleared,
            // or the wait below would wake for a socket already closed.
            WSAResetEvent(m_impl->socketEvent);
            // Must come before connect(): it makes the socket non-blocking, so that connect()
            // returns at once with WSAEWOULDBLOCK. The tie to the event remains after the
            // connection is made, and Wait() relies on it.
            if (WSAEventSelect(candidate, m_impl->socketEvent,
                               FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
                error = WSAGetLastError();
            } else if (connect(candidate, address->ai_addr,
                               static_cast<int>(address->ai_addrlen)) != 0) {
                error = WSAGetLastError();
                if (error == WSAEWOULDBLOCK) {
                    // The time-out is taken as the outcome beforehand; an interrupt, a failed
                    // query or the result of the connection replaces it.
                    error = WSAETIMEDOUT;
                    for (;;) {
                        const HANDLE handles[] = {m_impl->socketEvent, m_impl->wake};
                        // When both events are set, the lower index is reported, so a connection
                        // settled at the same moment as an interrupt is still taken up. The flag
                        // then makes the next Receive() or Send() fail.
                        const DWORD which =
                            WaitForMultipleObjects(2, handles, FALSE, MsUntil(until));
                        if (which == WAIT_OBJECT_0 + 1) {
                            error = WSAEINTR;
                            break;
                        }
                        if (which != WAIT_OBJECT_0) {
                            break;  // timed out
                        }
                        WSANETWORKEVENTS events{};
                        // Reads which events occurred and resets `socketEvent` in one step. If
                        // FD_CONNECT is not among them the loop waits again, against the same
                        // `until`, so the share does not grow.
                        if (WSAEnumNetworkEvents(candidate, m_impl->socketEvent, &events) != 0) {
                            error = WSAGetLastError();
                            break;
                        }
                        if ((events.lNetworkEvents & FD_CONNECT) != 0) {
                            // 0 when the connection was made, otherwise the reason it failed.
                            error = events.iErrorCode[FD_CONNECT_BIT];
                            break;
                        }
                    }
                }
            }
        }
        freeaddrinfo(address);
        if (error == 0) {
            const BOOL on = TRUE;
            setsockopt(candidate, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                       sizeof on);
            // Only a connected socket is stored, so a valid `socket` means connected for the other
            // methods. A failed candidate is closed below before the next address is tried.
            m_impl->socket = candidate;
            return {};
        }
        if (candidate != INVALID_SOCKET) {
            closesocket(candidate);
        }
        lastError = error;  // the last address's reason is the one told
    }
    // Tested before the other reasons, so an interrupt is told as such even when an address had
    // already failed for another reason.
    if (m_impl->interrupted.load() || lastError == WSAEINTR) {
        return {OpenFailure::Other, WSAEINTR, "connecting to " + where + " was interrupted"};
    }
    if (lastError == WSAETIMEDOUT) {
        return {OpenFailure::NotFound, lastError,
                "no answer from " + where + " within " + std::to_string(timeoutMs) + " ms"};
    }
    return {FailureForCode(lastError), lastError,
            "cannot connect to " + where + ": " + SocketErrorText(lastError)};
}

TcpSocket::Io TcpSocket::Receive(std::span<std::uint8_t> buffer) {
    if (m_impl->socket == INVALID_SOCKET || m_impl->interrupted.load()) {
        return {Status::Failed, 0};
    }
    // recv() takes its length as an int. A buffer of 3000000000 bytes is offered as 2147483647;
    // without the limit the length would turn negative. The caller sees the smaller count and asks
    // again.
    const int size = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
    const int got = recv(m_impl->socket, reinterpret_cast<char*>(buffer.data()), size, 0);
    if (got > 0) {
        return {Status::Done, static_cast<std::size_t>(got)};
    }
    if (got == 0) {
        return {Status::Closed, 0};
    }
    return {WSAGetLastError() == WSAEWOULDBLOCK ? Status::WouldBlock : Status::Failed, 0};
}

// May take only part of the data, because the socket has little room or the length was cut to
// INT_MAX. The caller goes on from the returned count, or waits first on WouldBlock.
TcpSocket::Io TcpSocket::Send(std::span<const std::uint8_t> data) {
    if (m_impl->socket == INVALID_SOCKET || m_impl->interrupted.load()) {
        return {Status::Failed, 0};
    }
    const int size = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    const int put = send(m_impl->socket, reinterpret_cast<const char*>(data.data()), size, 0);
    if (put >= 0) {
        return {Status::Done, static_cast<std::size_t>(put)};
    }
    return {WSAGetLastError() == WSAEWOULDBLOCK ? Status::WouldBlock : Status::Failed, 0};
}

// The socket's event reports each network event once, after the call that found nothing to
// do (recv or send ending in WSAEWOULDBLOCK); the callers always try that call before they
// wait, so a wake-up that finds the event already used up only costs one more try.
TcpSocket::Ready TcpSocket::Wait(bool /*forSending*/, int timeoutMs) {
    if (m_impl->socket == INVALID_SOCKET) {
        return Ready::Failed;
    }
    if (m_impl->interrupted.load()) {
        return Ready::Interrupted;
    }
    const HANDLE handles[] = {m_impl->socketEvent, m_impl->wake};
    const DWORD which = WaitForMultipleObjects(2, handles, FALSE,
                                               timeoutMs < 0 ? INFINITE
                                                             : static_cast<DWORD>(timeoutMs));
    // The flag is tested as well, because the wait reports the socket when both events are set,
    // and an interrupt must win over ready data.
    if (which == WAIT_OBJECT_0 + 1 || m_impl->interrupted.load()) {
        return Ready::Interrupted;
    }
    if (which == WAIT_TIMEOUT) {
        return Ready::TimedOut;
    }
    if (which != WAIT_OBJECT_0) {
        return Ready::Failed;
    }
    WSANETWORKEVENTS events{};
    // Called for its side effect of clearing the record and resetting `socketEvent`; left set, the
    // event would make the next Wait() return at once. What happened is not looked at here, since
    // the caller's next recv() or send() tells.
    WSAEnumNetworkEvents(m_impl->socket, m_impl->socketEvent, &events);
    return Ready::Yes;
}

// Does not test the flag, which is what sets it apart from Send(). It makes one try and does not
// wait: when the socket has no room it returns WouldBlock and nothing has been sent.
TcpSocket::Io TcpSocket::SendEvenIfInterrupted(std::span<const std::uint8_t> data) {
    if (m_impl->socket == INVALID_SOCKET) {
        return {Status::Failed, 0};
    }
    const int size = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    const int put = send(m_impl->socket, reinterpret_cast<const char*>(data.data()), size, 0);
    if (put >= 0) {
        return {Status::Done, static_cast<std::size_t>(put)};
    }
    return {WSAGetLastError() == WSAEWOULDBLOCK ? Status::WouldBlock : Status::Failed, 0};
}

void TcpSocket::Interrupt() {
    // The flag goes first, so that a thread woken by `wake` finds it set. Calling this twice
    // changes nothing, as the event is simply set already.
    m_impl->interrupted.store(true);
    if (m_impl->wake != nullptr) {
        SetEvent(m_impl->wake);
    }
}

void TcpSocket::Close() {
    if (m_impl->socket != INVALID_SOCKET) {
        closesocket(m_impl->socket);
        m_impl->socket = INVALID_SOCKET;
    }
    // Ends the interrupt's effect. The flag and the event are cleared together: a `wake` left set
    // would end the first wait of the next connection at once.
    m_impl->interrupted.store(false);
    if (m_impl->wake != nullptr) {
        ResetEvent(m_impl->wake);
    }
}

}  // namespace tamberlow
