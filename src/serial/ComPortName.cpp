/*
 * Resolves a port name to a device path: device paths pass through, "COMn" yields its alias if
 * set, else the system's default device, and anything else an empty string.
 */
#include "serial/ComPortName.h"

#include <charconv>
#include <map>
#include <mutex>
#include <string_view>

#include "serial/ComPort.h"

namespace tamberlow {
namespace {

// Guards g_aliases, which lookups and changes share.
std::mutex g_aliasMutex;
std::map<std::uint32_t, std::string> g_aliases;

}  // namespace

std::string ComPortDevicePath(const std::string& name) {
    if (IsDevicePath(name)) {
        return name;
    }
    constexpr std::string_view kPrefix = "COM";
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) {
        return {};
    }
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    if (*first < '0' || *first > '9') {
        return {};  // "COM-1", "COM+3", "COM 3"
    }
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    // "COM3x" leaves a tail, "COM4294967296" overflows, and 0 would wrap in the Linux number - 1;
    // "COM007" passes as 7.
    if (error != std::errc() || end != last || number == 0) {
        return {};
    }
    {
        std::lock_guard lock(g_aliasMutex);
        const auto alias = g_aliases.find(number);
        if (alias != g_aliases.end()) {
            // Copied before the lock is released, so a concurrent change cannot touch the result.
            return alias->second;
        }
    }
    return DeviceForComNumber(number);
}

void SetComPortAlias(std::uint32_t number, const std::string& path) {
    std::lock_guard lock(g_aliasMutex);
    // An empty path restores the default device.
    if (path.empty()) {
        g_aliases.erase(number);
    } else {
        g_aliases[number] = path;
    }
}

}  // namespace tamberlow
