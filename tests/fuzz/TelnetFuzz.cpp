// Fuzz target: what a network serial port's server sends, through the Telnet decoder and the
// RFC 2217 client.
//
// Each input is used twice:
//  1. As a server stream as it stands: the client must take any bytes without crashing or
//     hanging, hand on no more data bytes than it was given, and answer each command with
//     at most one short reply (so a server cannot make it send without end).
//  2. As a recipe for a well-formed server stream: data runs (0xFF doubled), negotiations,
//     subnegotiations and one-byte commands in any order, cut into pieces at chosen places.
//     What the client and the bare decoder hand on as data must be exactly the data runs:
//     no byte of any command ever passes as data, and no data byte is lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "serial/Rfc2217Client.h"
#include "serial/Telnet.h"

const char* const tamberlow::fuzz::kFuzzTarget = "telnet";

namespace {

using tamberlow::Rfc2217Client;
using tamberlow::fuzz::Expect;
using tamberlow::telnet::Bytes;
namespace telnet = tamberlow::telnet;

// Everything the client sends once on its own, after the option is taken: the settings.
constexpr std::size_t kSettingsBytes = 10 + 6 * 7;

struct Recipe {
    Bytes stream;
    Bytes data;
    std::vector<std::size_t> cuts;
};

Recipe Cook(std::span<const std::uint8_t> in) {
    Recipe recipe;
    std::size_t i = 0;
    const auto next = [&in, &i]() -> std::uint8_t { return i < in.size() ? in[i++] : 0; };
    while (i < in.size()) {
        switch (next() % 5) {
            case 0: {  // a data run
                const std::size_t length = next();
                const std::span<const std::uint8_t> run =
                    in.subspan(i, std::min(length, in.size() - i));
                i += run.size();
                recipe.data.insert(recipe.data.end(), run.begin(), run.end());
                telnet::AppendEscaped(run, recipe.stream);
                break;
            }
            case 1: {  // WILL, WONT, DO or DONT
                const auto verb = static_cast<std::uint8_t>(telnet::kWill + next() % 4);
                telnet::AppendNegotiation(verb, next(), recipe.stream);
                break;
            }
            case 2: {  // a subnegotiation
                const std::uint8_t option = next();
                const std::size_t length = next();
                const std::span<const std::uint8_t> payload =
                    in.subspan(i, std::min(length, in.size() - i));
                i += payload.size();
                telnet::AppendSubnegotiation(option, payload, recipe.stream);
                break;
            }
            case 3: {  // a one-byte command: SE, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA
                const auto command = static_cast<std::uint8_t>(telnet::kSe + next() % 10);
                recipe.stream.insert(recipe.stream.end(), {telnet::kIac, command});
                break;
            }
            default:  // a cut in the stream here
                recipe.cuts.push_back(recipe.stream.size());
                break;
        }
    }
    return recipe;
}

void FeedRaw(std::span<const std::uint8_t> in) {
    Rfc2217Client client;
    client.Offer();
    Bytes data;
    Bytes reply;
    client.Feed(in, data, reply);
    Expect(data.size() <= in.size(), "more data handed on than the server sent");
    // At most 3 bytes for every 3 bytes of negotiation, plus the settings once.
    Expect(reply.size() <= in.size() + kSettingsBytes, "the replies outgrow the stream");
    Expect(client.CurrentStage() != Rfc2217Client::Stage::Refused || !client.Problem().empty(),
           "a refusal that does not say why");
}

void FeedRecipe(std::span<const std::uint8_t> in) {
    const Recipe recipe = Cook(in);
    Rfc2217Client client;
    client.Offer();
    telnet::Decoder decoder;
    Bytes clientData;
    Bytes decoderData;
    Bytes reply;
    std::vector<telnet::Event> events;
    std::size_t from = 0;
    std::vector<std::size_t> ends = recipe.cuts;
    ends.push_back(recipe.stream.size());
    for (const std::size_t end : ends) {
        const std::span<const std::uint8_t> piece =
            std::span(recipe.stream).subspan(from, end - from);
        client.Feed(piece, clientData, reply);
        decoder.Feed(piece, decoderData, events);
        from = end;
    }
    Expect(clientData == recipe.data, "the client's data differ from the data runs");
    Expect(decoderData == recipe.data, "the decoder's data differ from the data runs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    FeedRaw(in);
    FeedRecipe(in);
    return 0;
}
