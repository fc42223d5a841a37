/*
 * Encodes outgoing Telnet commands and splits an incoming byte stream back into data and events.
 * The Append functions add to the end of a buffer, so several commands can be built in one.
 * Decoder is a state machine fed byte by byte; its state, pending verb and part-read payload are
 * members, which is what lets a command run across two Feed() calls. Data and events go to
 * separate outputs, so their order relative to each other is not kept within a call.
 */
#include "serial/Telnet.h"

namespace tamberlow::telnet {

void AppendEscaped(std::span<const std::uint8_t> data, Bytes& out) {
    for (const std::uint8_t byte : data) {
        out.push_back(byte);
        if (byte == kIac) {
            out.push_back(kIac);
        }
    }
}

void AppendNegotiation(std::uint8_t verb, std::uint8_t option, Bytes& out) {
    out.insert(out.end(), {kIac, verb, option});
}

// The framing bytes are not doubled, since a doubled closing IAC would read as payload. Option 44
// with payload 01 FF becomes FF FA 2C 01 FF FF FF F0.
void AppendSubnegotiation(std::uint8_t option, std::span<const std::uint8_t> payload,
                          Bytes& out) {
    out.insert(out.end(), {kIac, kSb, option});
    AppendEscaped(payload, out);
    out.insert(out.end(), {kIac, kSe});
}

void Decoder::Feed(std::span<const std::uint8_t> in, Bytes& data, std::vector<Event>& events) {
    for (const std::uint8_t byte : in) {
        switch (m_state) {
            case State::Data:
                if (byte == kIac) {
                    m_state = State::Iac;
                } else {
                    data.push_back(byte);
                }
                break;
            case State::Iac:
                if (byte == kIac) {
                    data.push_back(kIac);
                    m_state = State::Data;
                } else if (byte >= kWill) {
                    // 255 was taken by the test before, which leaves 251 to 254: the four verbs
                    // that an option byte follows.
                    m_verb = byte;
                    m_state = State::Option;
                } else if (byte == kSb) {
                    m_state = State::SbOption;
                } else {
                    events.push_back({Event::Kind::Command, byte, 0, {}});
                    m_state = State::Data;
                }
                break;
            case State::Option:
                events.push_back({Event::Kind::Negotiation, m_verb, byte, {}});
                m_state = State::Data;
                break;
            case State::SbOption:
                m_sbOption = byte;
                m_sbPayload.clear();
                m_bSbOverflow = false;
                m_state = State::SbPayload;
                break;
            case State::SbPayload:
                if (byte == kIac) {
                    m_state = State::SbIac;
                } else if (m_sbPayload.size() < kMaxSubnegotiation) {
                    m_sbPayload.push_back(byte);
                } else {
                    // Bytes past the limit are still consumed up to IAC SE, so the rest of the
                    // payload is not taken for data.
                    m_bSbOverflow = true;
                }
                break;
            case State::SbIac:
                if (byte == kIac) {
                    if (m_sbPayload.size() < kMaxSubnegotiation) {
                        m_sbPayload.push_back(kIac);
                    } else {
                        m_bSbOverflow = true;
                    }
                    m_state = State::SbPayload;
                } else if (byte == kSe) {
                    if (!m_bSbOverflow) {
                        events.push_back({Event::Kind::Subnegotiation, kSb, m_sbOption,
                                          std::move(m_sbPayload)});
                    }
                    // A moved-from vector has unspecified contents, and an overflowed payload was
                    // not moved at all; both are emptied here.
                    m_sbPayload.clear();
                    m_state = State::Data;
                } else {
                    // The subnegotiation was never closed: drop it, and read IAC `byte` as
                    // the command it starts.
                    m_sbPayload.clear();
                    m_state = State::Iac;
                    const std::uint8_t again[] = {byte};
                    // The state is already Iac, whose case does not call Feed(), so this goes one
                    // level deep. After FF FA 2C 01, the bytes FF FB 00 yield a negotiation with
                    // verb 251 and option 0.
                    Feed(again, data, events);
                }
                break;
        }
    }
}

}  // namespace tamberlow::telnet
