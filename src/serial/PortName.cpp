/*
 * Turns the text of a port argument into a PortName, writes a PortName back as text and opens the
 * port it names. OpenPort() for text parses it and passes the result to OpenPort() for a name,
 * which calls the local or the network opener. An adapter's serial number takes one step more:
 * FindAdapterPort() looks it up in the system's listing and yields a device path, which is then
 * opened as a local port. The table of COM number aliases is the shared state here;
 * SetComPortAlias() changes it and LocalDevicePath() reads it, both under one mutex.
 */
#include "serial/PortName.h"

#include <charconv>
#include <map>
#include <mutex>

#include "serial/AdapterLibrary.h"
#include "serial/ComPort.h"

namespace tamberlow {
namespace {

constexpr std::string_view kComPrefix = "COM";
constexpr std::string_view kNetworkScheme = "rfc2217://";

std::mutex g_aliasMutex;
std::map<std::uint32_t, std::string> g_aliases;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ASCII only: a locale must not change what a port name means.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Setting bit 0x20 turns 'C' (0x43) into 'c' (0x63). It is done to letters alone, since it
        // would also make '@' (0x40) equal to '`' (0x60).
        const char c = IsLetter(text[i]) ? static_cast<char>(text[i] | 0x20) : text[i];
        const char p = IsLetter(prefix[i]) ? static_cast<char>(prefix[i] | 0x20) : prefix[i];
        if (c != p) {
            return false;
        }
    }
    return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

// The whole of `text` as an unsigned number; nullopt for anything else ("", "+3", "3x",
// more than 32 bits).
template <typename Number>
std::optional<Number> WholeNumber(std::string_view text) {
    Number number = 0;
    const char* last = text.data() + text.size();
    // The emptiness test comes first because front() of an empty view is undefined.
    if (text.empty() || !IsDigit(text.front())) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), last, number);
    // A number too large for the type ends with an error ("65536" for 16 bits); "3x" converts
    // without one but stops before the 'x', which the comparison with `last` catches.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return number;
}

// "HOST:PORT" or "[IPV6]:PORT" after the scheme.
std::optional<PortName> ParseNetworkAddress(std::string_view address) {
    std::string_view host;
    std::string_view rest;
    if (!address.empty() && address.front() == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // For "[::1]:3001" the bracket closes at index 4, so the host is "::1" and the rest is
        // ":3001".
        host = address.substr(1, close - 1);
        rest = address.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails further down:
        // "fe80::1:3001" leaves ":1:3001" as its port, which is no number.
        const std::size_t colon = address.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = address.substr(0, colon);
        rest = address.substr(colon);
        if (host.find_first_of("[]") != std::string_view::npos) {
            return std::nullopt;
        }
    }
    // `rest` still has its colon in both branches, so "[::1]3001", with nothing between bracket
    // and port, is turned down here.
    if (host.empty() || rest.empty() || rest.front() != ':' ||
        host.find_first_of("/@ \t") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::uint16_t> tcpPort = WholeNumber<std::uint16_t>(rest.substr(1));
    if (!tcpPort || *tcpPort == 0) {
        return std::nullopt;
    }
    return PortName{PortKind::Network, 0, std::string(host), *tcpPort};
}

bool IsSerialNumber(std::string_view text) {
    if (text.empty() || !IsLetter(text.front())) {
        return false;
    }
    for (const char c : text) {
        if (!IsLetter(c) && !IsDigit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<PortName> ParsePortName(std::string_view argument) {
    if (argument.empty()) {
        return std::nullopt;
    }
    // A word that starts like a COM number is one, or nothing.
    std::string_view number = argument;
    // The size is checked before the character after the prefix is read. Without a digit there the
    // word stays whole: "COMET1" can still be a serial number.
    if (StartsWithNoCase(argument, kComPrefix) && argument.size() > kComPrefix.size() &&
        IsDigit(argument[kComPrefix.size()])) {
        number.remove_prefix(kComPrefix.size());
    }
    // `number` is never empty here, as the prefix is removed only when a digit follows it.
    // Returning nullopt for "3x" or "COM3x" at this point keeps them from being tried as another
    // kind.
    if (IsDigit(number.front())) {
        const std::optional<std::uint32_t> n = WholeNumber<std::uint32_t>(number);
        if (!n) {
            return std::nullopt;
        }
        return PortName{PortKind::ComNumber, *n, {}, 0};
    }
    if (IsDevicePath(argument)) {
        return PortName{PortKind::DevicePath, 0, std::string(argument), 0};
    }
    if (StartsWithNoCase(argument, kNetworkScheme)) {
        return ParseNetworkAddress(argument.substr(kNetworkScheme.size()));
    }
    if (IsSerialNumber(argument)) {
        return PortName{PortKind::AdapterSerial, 0, std::string(argument), 0};
    }
    return std::nullopt;
}

std::string FormatPortName(const PortName& name) {
    switch (name.kind) {
        case PortKind::ComNumber:
            return std::string(kComPrefix) + std::to_string(name.comNumber);
        case PortKind::Network: {
            const bool ipv6 = name.text.find(':') != std::string::npos;
            return std::string(kNetworkScheme) + (ipv6 ? "[" + name.text + "]" : name.text) + ":" +
                   std::to_string(name.tcpPort);
        }
        case PortKind::DevicePath:
        case PortKind::AdapterSerial:
            break;
    }
    return name.text;
}

std::string FormatComName(int number) {
    return std::string(kComPrefix) + std::to_string(number);
}

std::string LocalDevicePath(const PortName& name) {
    if (name.kind == PortKind::DevicePath) {
        return name.text;
    }
    // Number 0 is turned away before the alias table is searched, so an alias set for 0 has no
    // effect.
    if (name.kind != PortKind::ComNumber || name.comNumber == 0) {
        return {};
    }
    {
        // The inner block releases the mutex before DeviceForComNumber() is called; the alias is
        // returned as a copy, made while the lock is held.
        std::lock_guard lock(g_aliasMutex);
        const auto alias = g_aliases.find(name.comNumber);
        if (alias != g_aliases.end()) {
            return alias->second;
        }
    }
    return DeviceForComNumber(name.comNumber);
}

OpenedPort OpenPort(const PortName& name, PortInterrupter* interrupter) {
    switch (name.kind) {
        case PortKind::ComNumber:
        case PortKind::DevicePath:
            return OpenComPortObject(name);  // never blocks
        case PortKind::Network:
            return OpenNetworkPort(name.text, name.tcpPort, interrupter);
        case PortKind::AdapterSerial:
            break;
    }
    PortError why;
    // The library is a temporary that lives until the end of this statement. That is enough,
    // because the PortName found holds its own copy of the device path.
    const std::optional<PortName> port =
        FindAdapterPort(name.text, *MakeSystemAdapterLibrary(), &why);
    if (!port) {
        return {nullptr, why};
    }
    return OpenComPortObject(*port);
}

std::optional<PortName> FindAdapterPort(std::string_view serial, AdapterLibrary& library,
                                        PortError* why) {
    // The first adapter with the serial number decides: if it cannot be used, the search ends with
    // its problem instead of going on. Adapters that report no serial number are skipped.
    for (const AdapterInfo& adapter : library.ListAdapters()) {
        if (adapter.serialNumber.empty() || !EqualNoCase(adapter.serialNumber, serial)) {
            continue;
        }
        if (adapter.problem.what == OpenFailure::None && !adapter.device.empty()) {
            return PortName{PortKind::DevicePath, 0, adapter.device, 0};
        }
        if (why != nullptr) {
            *why = adapter.problem.what == OpenFailure::None
                       ? PortError{OpenFailure::NotFound, 0, "has no COM port"}
                       : adapter.problem;
            // The stored text is the second half of a sentence, so the adapter is put in front:
            // "has no COM port" becomes "the FTDI adapter FT4ZK9AB has no COM port".
            why->text = "the FTDI adapter " + adapter.serialNumber + " " + why->text;
        }
        return std::nullopt;
    }
    if (why != nullptr) {
        *why = NoAdapterWithSerial(serial);
    }
    return std::nullopt;
}

PortError NoAdapterWithSerial(std::string_view serial) {
    return {OpenFailure::NoSuchName, 0,
            "no FTDI adapter with the serial number " + std::string(serial) +
                " is attached (`tamberlow-cli detect` lists them)"};
}

// No interrupter is passed on. A caller that must be able to end a blocking network open parses
// the text itself and calls the other overload.
OpenedPort OpenPort(std::string_view text) {
    const std::optional<PortName> name = ParsePortName(text);
    if (!name) {
        return {nullptr, NoPortNamed(text)};
    }
    return OpenPort(*name);
}

PortError NoPortNamed(std::string_view text) {
    return {OpenFailure::NoSuchName, 0, "\"" + std::string(text) + "\" names no serial port"};
}

// A second alias for the same number replaces the first, and removing one that was never set does
// nothing.
void SetComPortAlias(std::uint32_t number, const std::string& path) {
    std::lock_guard lock(g_aliasMutex);
    if (path.empty()) {
        g_aliases.erase(number);
    } else {
        g_aliases[number] = path;
    }
}

}  // namespace tamberlow
