/*
 * Opens a serial port served over TCP and then carries its reads, writes and modem lines. Open
 * connects the socket and drives m_client until the negotiation ends; the other calls need it to
 * have succeeded. Incoming bytes take one path, for Open and Read alike: ReceiveNow feeds them
 * through m_client, which adds data to m_pending and its answers to m_reply. Outgoing bytes go
 * through SendAll, except the control lines, which have their own loop. Both directions share
 * m_bBroken: once it is set, ReceiveNow fails and the sending loops stop.
 */
#include "serial/NetworkPort.h"

#include "serial/PortName.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>

namespace tamberlow {

using Steady = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kOpenReadTimeoutMs = 2000;
constexpr std::size_t kReceiveChunk = 4096;

// Rounds up, so that 0.3 ms left becomes 1 and not 0, which would make the caller spin until the
// deadline. A passed deadline gives 0, never a negative number, because Read uses -1 for a wait
// without limit.
int MsUntil(Steady::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
}

// The first line of what a server said before closing ("Port already in use"), printable
// characters only, for the message.
std::string FirstLine(const telnet::Bytes& data) {
    std::string line;
    for (const std::uint8_t byte : data) {
        if (byte == '\r' || byte == '\n') {
            // Line breaks before any text are skipped, so "\r\nPort in use\r\n" gives "Port in
            // use".
            if (!line.empty()) {
                break;
            }
        } else if (byte >= 0x20 && byte < 0x7F && line.size() < 120) {
            line += static_cast<char>(byte);
        }
    }
    return line;
}

bool SaysInUse(std::string text) {
    // Works on its own copy of the text; the unsigned char parameter matters because tolower is
    // undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("in use") != std::string::npos;
}

std::string NetworkPortName(const std::string& host, std::uint16_t port) {
    return FormatPortName({PortKind::Network, 0, host, port});
}

}  // namespace

OpenedPort OpenNetworkPort(const std::string& host, std::uint16_t tcpPort,
                           PortInterrupter* interrupter) {
    return OpenNetworkPort(host, tcpPort, NetworkPortTimes{}, interrupter);
}

OpenedPort OpenNetworkPort(const std::string& host, std::uint16_t port,
                           const NetworkPortTimes& times, PortInterrupter* interrupter) {
    auto networkPort = std::make_unique<NetworkPort>(host, port);
    if (interrupter != nullptr) {
        interrupter->Attach(*networkPort);
    }
    PortError error = networkPort->Open(times);
    if (interrupter != nullptr) {
        // Detached before the result is looked at: on failure the port is destroyed on return, and
        // the interrupter must not still point to it.
        interrupter->Detach();
    }
    if (error.what != OpenFailure::None) {
        return {nullptr, std::move(error)};
    }
    return {std::move(networkPort), {}};
}

NetworkPort::NetworkPort(const std::string& host, std::uint16_t port)
    : m_host(host), m_port(port), m_device(NetworkPortName(host, port)) {}

PortError NetworkPort::Open(const NetworkPortTimes& times) {
    PortError error = m_socket.Connect(m_host, m_port, times.connectMs);
    if (error.what != OpenFailure::None) {
        return error;
    }
    const std::string where = NetworkPortName(m_host, m_port);
    const auto fail = [this, &where](OpenFailure what, int code, const std::string& text) {
        m_socket.Close();
        return PortError{what, code, where + " " + text};
    };

    m_bOpen = true;  // for SendAll and ReceiveNow; cleared again on failure
    m_bBroken = false;
    const telnet::Bytes offer = m_client.Offer();
    // One deadline serves the whole negotiation, and each wait gets what is left of it: 1200 ms
    // into 3000, the next wait lasts at most 1800.
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(times.answerMs);
    bool sent = SendAll(offer);
    while (sent && m_client.CurrentStage() == Rfc2217Client::Stage::Negotiating) {
        const TcpSocket::Status status = ReceiveNow();
        if (status == TcpSocket::Status::Done) {
            continue;
        }
        if (status != TcpSocket::Status::WouldBlock) {
            m_bOpen = false;
            const std::string said = FirstLine(m_pending);
            if (said.empty()) {
                return fail(OpenFailure::Other, 0,
                            "closed the connection while the port was being set up");
            }
            // The server's own words choose the kind of failure: "Port already in use" becomes
            // InUse, other text Other.
            return fail(SaysInUse(said) ? OpenFailure::InUse : OpenFailure::Other, 0,
                        "closed the connection while the port was being set up: \"" + said +
                            "\"");
        }
        const TcpSocket::Ready ready = m_socket.Wait(false, MsUntil(deadline));
        if (ready == TcpSocket::Ready::Interrupted) {
            m_bOpen = false;
            return fail(OpenFailure::Other, 0, "was interrupted while being set up");
        }
        if (ready == TcpSocket::Ready::TimedOut) {
            m_bOpen = false;
            return fail(OpenFailure::Settings, 0,
                        "did not answer within " + std::to_string(times.answerMs) +
                            " ms: still waiting for " + m_client.Awaited() +
                            " (is it an RFC 2217 server, such as ser2net with the accepter "
                            "telnet(rfc2217)?)");
        }
        if (ready != TcpSocket::Ready::Yes) {
            m_bOpen = false;
            return fail(OpenFailure::Other, 0, "could not be set up: the connection failed");
        }
    }
    // Reached with sent false only when the offer itself could not be sent, since the loop is then
    // skipped.
    if (!sent) {
        m_bOpen = false;
        return fail(OpenFailure::Other, 0, "could not be set up: the connection failed");
    }
    if (m_client.CurrentStage() == Rfc2217Client::Stage::Refused) {
        m_bOpen = false;
        return fail(OpenFailure::Settings, 0, m_client.Problem());
    }
    // Buffer and offset are reset together: an offset beyond the buffer's size would wrap the
    // unsigned subtraction in Read.
    m_pending.clear();
    m_pendingFrom = 0;
    m_timeoutMs = kOpenReadTimeoutMs;
    return {};
}

TcpSocket::Status NetworkPort::ReceiveNow() {
    if (m_bBroken) {
        return TcpSocket::Status::Failed;
    }
    std::uint8_t chunk[kReceiveChunk];
    const TcpSocket::Io io = m_socket.Receive(chunk);
    if (io.status == TcpSocket::Status::Done) {
        // The buffer is emptied only once all of it has been read; until then new data goes behind
        // the unread bytes and the offset stays valid.
        if (m_pendingFrom == m_pending.size()) {
            m_pending.clear();
            m_pendingFrom = 0;
        }
        m_reply.clear();
        m_client.Feed(std::span(chunk, io.count), m_pending, m_reply);
        // Answers go out at once, within the receive. Done may therefore mean that only Telnet
        // commands came and m_pending did not grow, so callers loop and look again.
        if (!m_reply.empty() && !SendAll(m_reply)) {
            return TcpSocket::Status::Failed;
        }
    } else if (io.status != TcpSocket::Status::WouldBlock) {
        m_bBroken = true;
    }
    return io.status;
}

// Repeats partial sends until everything is out, waiting without limit while the socket has no
// room. The count in sent is filled in on failure too, and Write relies on it.
bool NetworkPort::SendAll(std::span<const std::uint8_t> bytes, std::size_t* sent) {
    std::size_t done = 0;
    while (!m_bBroken && done < bytes.size()) {
        const TcpSocket::Io io = m_socket.Send(bytes.subspan(done));
        if (io.status == TcpSocket::Status::Done) {
            done += io.count;
        } else if (io.status != TcpSocket::Status::WouldBlock ||
                   m_socket.Wait(true, -1) != TcpSocket::Ready::Yes) {
            m_bBroken = true;
        }
    }
    if (sent != nullptr) {
        *sent = done;
    }
    return done == bytes.size();
}

bool NetworkPort::SetReadTimeouts(std::uint32_t ms) {
    if (!m_bOpen) {
        return false;
    }
    m_timeoutMs = ms;
    return true;
}

// True means that the socket took the whole command, not that the server has acted on it.
bool NetworkPort::SetControlLine(ModemLine line, bool on) {
    if (!m_bOpen) {
        return false;
    }
    telnet::Bytes command;
    Rfc2217Client::AppendControlLine(line, on, command);
    // The lines go out even after an interrupt: a download that was stopped lowers DTR and
    // RTS so that the board runs instead of sitting in reset, as it does on a local port.
    std::size_t done = 0;
    while (!m_bBroken && done < command.size()) {
        const TcpSocket::Io io =
            m_socket.SendEvenIfInterrupted(std::span(command).subspan(done));
        if (io.status == TcpSocket::Status::Done) {
            done += io.count;
        } else if (io.status == TcpSocket::Status::Failed) {
            m_bBroken = true;
        } else if (m_socket.Wait(true, -1) != TcpSocket::Ready::Yes) {
            return false;  // no room, and interrupted: these words are lost
        }
    }
    return done == command.size();
}

PortTransfer NetworkPort::Read(std::span<std::uint8_t> buffer) {
    PortTransfer result{m_bOpen, 0};
    if (!m_bOpen || buffer.empty()) {
        return result;
    }
    // COMMTIMEOUTS with interval, multiplier and constant all m_timeoutMs (0: no limit).
    const Steady::time_point start = Steady::now();
    const std::chrono::milliseconds ms(m_timeoutMs);
    // The limit for the whole read: 10 bytes at 2000 ms give 10 * 2000 + 2000, or 22 seconds from
    // the start.
    const Steady::time_point total = start + ms * static_cast<long long>(buffer.size()) + ms;
    Steady::time_point lastByte{};

    for (;;) {
        // Bytes already received are handed out before the socket is asked, so data that came
        // ahead of a close is still delivered.
        const std::size_t available = m_pending.size() - m_pendingFrom;
        if (available > 0) {
            const std::size_t take = std::min(available, buffer.size() - result.count);
            std::copy_n(m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingFrom), take,
                        buffer.begin() + static_cast<std::ptrdiff_t>(result.count));
            m_pendingFrom += take;
            result.count += take;
            lastByte = Steady::now();
            if (result.count == buffer.size()) {
                return result;
            }
        }

        const TcpSocket::Status status = ReceiveNow();
        if (status == TcpSocket::Status::Done) {
            continue;
        }
        if (status != TcpSocket::Status::WouldBlock) {
            result.ok = false;
            return result;
        }

        Steady::time_point deadline = Steady::time_point::max();
        if (m_timeoutMs != 0) {
            deadline = total;
            if (result.count != 0) {
                // After the first byte the gap between bytes is limited too: with a 2000 ms
                // time-out and the last byte 5 seconds in, the read ends at 7 seconds instead of
                // 22.
                deadline = std::min(deadline, lastByte + ms);
            }
            if (Steady::now() >= deadline) {
                return result;
            }
        }
        const TcpSocket::Ready ready =
            m_socket.Wait(false, deadline == Steady::time_point::max() ? -1 : MsUntil(deadline));
        // A time-out is not handled here: the loop tries one more receive, and the deadline check
        // above then returns the short count with ok still true.
        if (ready == TcpSocket::Ready::Interrupted || ready == TcpSocket::Ready::Failed) {
            result.ok = false;
            return result;
        }
    }
}

PortTransfer NetworkPort::Write(std::span<const std::uint8_t> data) {
    PortTransfer result{m_bOpen, 0};
    if (!m_bOpen) {
        return result;
    }
    telnet::Bytes wire;
    wire.reserve(data.size() + data.size() / 16);
    Rfc2217Client::AppendData(data, wire);
    std::size_t sent = 0;
    if (SendAll(wire, &sent)) {
        result.count = data.size();
        return result;
    }
    // Count the data bytes that went out whole.
    std::size_t wireBytes = 0;
    // A doubled 0xFF counts only when both its bytes went out: for 41 FF 42 the wire holds 41 FF
    // FF 42, and with 2 bytes sent the count is 1.
    for (const std::uint8_t byte : data) {
        wireBytes += byte == telnet::kIac ? 2 : 1;
        if (wireBytes > sent) {
            break;
        }
        ++result.count;
    }
    result.ok = false;
    return result;
}

void NetworkPort::Close() {
    m_socket.Close();
    m_bOpen = false;
    m_pending.clear();
    m_pendingFrom = 0;
}

}  // namespace tamberlow
