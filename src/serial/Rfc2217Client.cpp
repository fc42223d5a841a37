/*
 * Carries out the client's half of the negotiation as a state machine that only reads and appends
 * bytes. Offer() marks the options it asks for, then Feed() splits the input into data and events,
 * lets every event update the option states, the settings or the reply, and finally checks whether
 * everything needed has arrived. The server's consent to the COM-PORT-OPTION triggers the line
 * settings, and answers to them count only from then on. The stage leaves Negotiating once, for
 * Ready or Refused, and does not change again.
 */
#include "serial/Rfc2217Client.h"

namespace tamberlow {

using telnet::Bytes;

namespace {

// Most significant byte first: 00 01 C2 00 gives 115200. The caller must make sure that four bytes
// follow `from`; OnComPort() checks the payload's size before it calls.
std::uint32_t BigEndian(const Bytes& payload, std::size_t from) {
    std::uint32_t value = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
        value = (value << 8) | payload[i];
    }
    return value;
}

const char* ParityName(std::uint8_t value) {
    switch (value) {
        case 1:
            return "no parity";
        case 2:
            return "odd parity";
        case 3:
            return "even parity";
        case 4:
            return "mark parity";
        case 5:
            return "space parity";
        default:
            return "an unknown parity";
    }
}

// The codes are not counts: 3 means 1.5 stop bits, so a message cannot simply print the number.
const char* StopSizeName(std::uint8_t value) {
    switch (value) {
        case 1:
            return "1 stop bit";
        case 2:
            return "2 stop bits";
        case 3:
            return "1.5 stop bits";
        default:
            return "an unknown stop size";
    }
}

}  // namespace

Bytes Rfc2217Client::Offer() {
    Bytes out;
    telnet::AppendNegotiation(telnet::kWill, telnet::kOptionBinary, out);
    telnet::AppendNegotiation(telnet::kDo, telnet::kOptionBinary, out);
    telnet::AppendNegotiation(telnet::kWill, telnet::kOptionComPort, out);
    // WantYes records that a request is under way, so OnNegotiation() takes the server's consent
    // as the answer to it. Left at No, the consent would look like a new request and be answered
    // again.
    m_localBinary = Option::WantYes;
    m_remoteBinary = Option::WantYes;
    m_localComPort = Option::WantYes;
    return out;
}

void Rfc2217Client::AppendControlLine(ModemLine line, bool on, Bytes& out) {
    std::uint8_t value = 0;
    if (line == ModemLine::Rts) {
        value = on ? rfc2217::kControlRtsOn : rfc2217::kControlRtsOff;
    } else {
        value = on ? rfc2217::kControlDtrOn : rfc2217::kControlDtrOff;
    }
    // The command byte comes first, then its value: raising RTS is 5, 11.
    const std::uint8_t payload[] = {rfc2217::kSetControl, value};
    telnet::AppendSubnegotiation(telnet::kOptionComPort, payload, out);
}

void Rfc2217Client::Feed(std::span<const std::uint8_t> in, Bytes& data, Bytes& reply) {
    // Emptied first, so that events of an earlier call are not acted on twice.
    m_events.clear();
    m_decoder.Feed(in, data, m_events);
    for (const telnet::Event& event : m_events) {
        OnEvent(event, reply);
    }
    // Runs after the whole batch. If the last awaited answer and a refusal of binary transmission
    // arrive in the same input, the stage is still Negotiating when the refusal is handled, and
    // the result is Refused.
    UpdateStage();
}

std::string Rfc2217Client::Awaited() const {
    if (m_stage != Stage::Negotiating) {
        return {};
    }
    std::string awaited;
    const auto add = [&awaited](const std::string& what) {
        awaited += (awaited.empty() ? "" : ", ") + what;
    };
    // Both directions share one entry, so the message does not tell which of them is missing.
    if (m_localBinary != Option::Yes || m_remoteBinary != Option::Yes) {
        add("binary transmission");
    }
    if (m_localComPort != Option::Yes) {
        add("the COM-PORT-OPTION");  // the settings are asked for only after it
        return awaited;
    }
    for (const Setting& setting : m_settings) {
        if (!setting.answered) {
            add(std::string("the answer to ") + setting.name);
        }
    }
    return awaited;
}

void Rfc2217Client::OnEvent(const telnet::Event& event, Bytes& reply) {
    switch (event.kind) {
        case telnet::Event::Kind::Negotiation:
            OnNegotiation(event.verb, event.option, reply);
            break;
        case telnet::Event::Kind::Subnegotiation:
            if (event.option == telnet::kOptionComPort) {
                OnComPort(event.payload);
            }
            break;
        case telnet::Event::Kind::Command:
            break;  // NOP, GA, data mark, ...: nothing to do on a serial line
    }
}

Rfc2217Client::Option* Rfc2217Client::LocalOption(std::uint8_t option) {
    switch (option) {
        case telnet::kOptionBinary:
            return &m_localBinary;
        case telnet::kOptionSuppressGoAhead:
            return &m_localSuppressGoAhead;
        case telnet::kOptionComPort:
            return &m_localComPort;
        default:
            return nullptr;
    }
}

// The COM-PORT-OPTION has no entry on this side, because the client is the one to perform it. A
// server that offers it with WILL is therefore answered with DONT.
Rfc2217Client::Option* Rfc2217Client::RemoteOption(std::uint8_t option) {
    switch (option) {
        case telnet::kOptionBinary:
            return &m_remoteBinary;
        case telnet::kOptionSuppressGoAhead:
            return &m_remoteSuppressGoAhead;
        default:
            return nullptr;
    }
}

// Option negotiation after RFC 1143, reduced to what a client that asks first needs: a
// request for a state the option is already in is not answered, so two parties never
// answer each other in a loop; an option this client does not know is refused.
void Rfc2217Client::OnNegotiation(std::uint8_t verb, std::uint8_t option, Bytes& reply) {
    // DO and DONT speak of what the client performs and are answered with WILL or WONT; WILL and
    // WONT speak of what the server performs and are answered with DO or DONT.
    const bool local = verb == telnet::kDo || verb == telnet::kDont;
    const bool enable = verb == telnet::kDo || verb == telnet::kWill;
    Option* state = local ? LocalOption(option) : RemoteOption(option);
    const std::uint8_t agree = local ? telnet::kWill : telnet::kDo;
    const std::uint8_t decline = local ? telnet::kWont : telnet::kDont;

    if (state == nullptr) {
        // An unknown option counts as off already, so a DONT or WONT for it changes nothing and
        // gets no answer.
        if (enable) {
            telnet::AppendNegotiation(decline, option, reply);
        }
        return;
    }
    const Option before = *state;
    if (enable) {
        // From No the server has asked first and is owed an answer. From WantYes this is its
        // answer to Offer(), and from Yes a repetition; neither gets a reply.
        if (before == Option::No) {
            telnet::AppendNegotiation(agree, option, reply);
        }
        *state = Option::Yes;
    } else {
        // Switching off is acknowledged only if the option was on. From WantYes the server is
        // declining the client's own request, which needs no reply.
        if (before == Option::Yes) {
            telnet::AppendNegotiation(decline, option, reply);
        }
        *state = Option::No;
    }

    // Later requests are still answered above, but they no longer affect the stage.
    if (m_stage != Stage::Negotiating) {
        return;
    }
    // The flag keeps a repeated DO from sending the settings twice. Suppress-go-ahead appears in
    // none of these branches: the connection works with or without it.
    if (state == &m_localComPort && *state == Option::Yes && !m_bSettingsSent) {
        AppendSettings(reply);
    } else if (!enable && state == &m_localComPort) {
        Refuse(
            "refused the COM-PORT-OPTION (RFC 2217); a ser2net accepter needs telnet(rfc2217)");
    } else if (!enable && (state == &m_localBinary || state == &m_remoteBinary)) {
        Refuse("refused binary transmission");
    }
}

void Rfc2217Client::AppendSettings(Bytes& reply) {
    m_bSettingsSent = true;
    // Must be a constant: the braces below accept the shifted values as bytes only because the
    // compiler can see that they fit.
    constexpr std::uint32_t baud = rfc2217::kBaudRate;
    const std::uint8_t commands[][5] = {
        {rfc2217::kSetBaudRate, baud >> 24, (baud >> 16) & 0xFF, (baud >> 8) & 0xFF,
         baud & 0xFF},
        {rfc2217::kSetDataSize, rfc2217::kDataSize},
        {rfc2217::kSetParity, rfc2217::kParityNone},
        {rfc2217::kSetStopSize, rfc2217::kStopSizeOne},
        {rfc2217::kSetControl, rfc2217::kControlNoFlowControl},
    };
    for (const auto& command : commands) {
        // The rows are as wide as the longest command, and shorter ones are filled up with zeros.
        // Taking 2 bytes of those keeps the filling out of the message.
        const std::size_t size = command[0] == rfc2217::kSetBaudRate ? 5 : 2;
        telnet::AppendSubnegotiation(telnet::kOptionComPort,
                                     std::span<const std::uint8_t>(command, size), reply);
    }
    // The board must not sit in reset while the port is open.
    AppendControlLine(ModemLine::Dtr, false, reply);
    AppendControlLine(ModemLine::Rts, false, reply);
}

void Rfc2217Client::OnComPort(const Bytes& payload) {
    if (m_stage != Stage::Negotiating || !m_bSettingsSent || payload.empty()) {
        return;  // notifications, and answers nobody waits for
    }
    const std::uint8_t command = payload[0];
    std::string problem;
    // An answer counts only with its exact length; with another it is ignored and the setting
    // stays unanswered. The bytes 101, 00 00 25 80 report 9600 bit/s and lead to a refusal.
    if (command == rfc2217::kSetBaudRate + rfc2217::kServerOffset && payload.size() == 5) {
        const std::uint32_t rate = BigEndian(payload, 1);
        if (rate != rfc2217::kBaudRate) {
            problem = "set " + std::to_string(rate) + " bit/s instead of 115200";
        }
    } else if (command == rfc2217::kSetDataSize + rfc2217::kServerOffset && payload.size() == 2) {
        if (payload[1] != rfc2217::kDataSize) {
            problem = "set " + std::to_string(payload[1]) + " data bits instead of 8";
        }
    } else if (command == rfc2217::kSetParity + rfc2217::kServerOffset && payload.size() == 2) {
        if (payload[1] != rfc2217::kParityNone) {
            problem = std::string("set ") + ParityName(payload[1]) + " instead of no parity";
        }
    } else if (command == rfc2217::kSetStopSize + rfc2217::kServerOffset && payload.size() == 2) {
        if (payload[1] != rfc2217::kStopSizeOne) {
            problem = std::string("set ") + StopSizeName(payload[1]) + " instead of 1 stop bit";
        }
    } else {
        // Answers to SET-CONTROL (105) end here too, as do notifications.
        return;
    }
    if (!problem.empty()) {
        Refuse(problem);
        return;
    }
    // Reached only when the confirmed value is the one asked for. A repeated answer just sets the
    // flag again.
    for (Setting& setting : m_settings) {
        if (command == setting.command + rfc2217::kServerOffset) {
            setting.answered = true;
        }
    }
}

void Rfc2217Client::Refuse(std::string problem) {
    // The first refusal wins: later ones in the same input do not replace its message.
    if (m_stage == Stage::Negotiating) {
        m_stage = Stage::Refused;
        m_problem = std::move(problem);
    }
}

void Rfc2217Client::UpdateStage() {
    if (m_stage != Stage::Negotiating) {
        return;
    }
    // Consent to the options is not enough, as the settings are sent after it; Ready also needs
    // the four answers.
    bool ready = m_localBinary == Option::Yes && m_remoteBinary == Option::Yes &&
                 m_localComPort == Option::Yes;
    for (const Setting& setting : m_settings) {
        ready = ready && setting.answered;
    }
    if (ready) {
        m_stage = Stage::Ready;
    }
}

}  // namespace tamberlow
