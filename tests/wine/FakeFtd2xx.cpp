// A stand-in for FTDI's FTD2XX.dll with the four entry points the adapter library takes by
// ordinal. A test scripts its answers and reads back how it was called through two named
// exports, FakeFtd2xxScript and FakeFtd2xxCalls.
//
// The devices: `deviceCount` of them, device k at location 0x1001 + k with the serial number
// "FAKE000k" and COM number firstComPort + k; or, when the environment variable
// FAKE_FTD2XX_DEVICES names a file, the devices that file lists, read again at every call so
// that a test can plug adapters in and pull them out while a program runs: one a line,
// "LOCATION SERIAL COM" (the location id in hex: "2131 FT0001 31").
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Script {
    ULONG listStatus;
    DWORD deviceCount;
    ULONG openStatus;
    ULONG comPortStatus;
    LONG firstComPort;  // device k reports firstComPort + k (-1 stays -1)
    int heldDevice;     // this device cannot be opened (status 3, as when a program holds
                        // its COM port); -1: none
    int unnumberedDevice;  // this device has no COM number (-1); -1: none
};

Script g_script{0, 1, 0, 0, 3, -1, -1};

// A program that cannot call FakeFtd2xxScript (the dialog, tamberlow-cli.exe under test)
// takes its script from the environment: FAKE_FTD2XX_FIRST_COM (the first adapter's COM
// number), FAKE_FTD2XX_COUNT (how many adapters), FAKE_FTD2XX_HELD and
// FAKE_FTD2XX_UNNUMBERED (the index of an adapter that cannot be opened, or has no COM
// number).
bool FromEnvironment(const char* name, long& number) {
    char value[16];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0 || length >= sizeof value) {
        return false;
    }
    number = std::atol(value);
    return true;
}

[[maybe_unused]] const bool g_scriptFromEnvironment = [] {
    long value = 0;
    if (FromEnvironment("FAKE_FTD2XX_FIRST_COM", value)) {
        g_script.firstComPort = value;
    }
    if (FromEnvironment("FAKE_FTD2XX_COUNT", value)) {
        g_script.deviceCount = static_cast<DWORD>(value);
    }
    if (FromEnvironment("FAKE_FTD2XX_HELD", value)) {
        g_script.heldDevice = static_cast<int>(value);
    }
    if (FromEnvironment("FAKE_FTD2XX_UNNUMBERED", value)) {
        g_script.unnumberedDevice = static_cast<int>(value);
    }
    return true;
}();

struct Device {
    DWORD location;
    std::string serial;
    LONG comPort;
};

std::vector<Device> Devices() {
    std::vector<Device> devices;
    // In UTF-16: the tests' folders have Korean names, which the ANSI code page may not hold.
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"FAKE_FTD2XX_DEVICES", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::ifstream in(path);
        Device device{};
        while (in >> std::hex >> device.location >> device.serial >> std::dec >> device.comPort) {
            devices.push_back(device);
        }
        return devices;
    }
    for (DWORD k = 0; k < g_script.deviceCount; ++k) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "FAKE%04lu", static_cast<unsigned long>(k));
        const LONG com = g_script.firstComPort < 0 ? -1 : g_script.firstComPort + static_cast<LONG>(k);
        devices.push_back({0x1001 + k, serial, com});
    }
    return devices;
}

std::string g_calls;
// The handles given out: the address of a cell per device, so that a wrong handle shows.
// As many as naming mode's positions (32), and more.
constexpr int kHandles = 64;
int g_devices[kHandles];

void Log(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_calls += line;
    g_calls += '\n';
}

int DeviceIndex(PVOID handle) {
    for (int k = 0; k < kHandles; ++k) {
        if (handle == &g_devices[k]) {
            return k;
        }
    }
    return -1;
}

}  // namespace

extern "C" {

// Ordinal 1.
ULONG WINAPI FakeOpen(int index, PVOID* handle) {
    Log("open %d", index);
    if (g_script.openStatus != 0) {
        return g_script.openStatus;
    }
    if (index < 0 || index >= static_cast<int>(Devices().size()) || index >= kHandles) {
        return 2;
    }
    if (index == g_script.heldDevice) {
        return 3;  // FT_DEVICE_NOT_OPENED
    }
    *handle = &g_devices[index];
    return 0;
}

// Ordinal 2.
ULONG WINAPI FakeClose(PVOID handle) {
    Log("close device %d", DeviceIndex(handle));
    return 0;
}

// Ordinal 28. With flags 0x40000001 (0x40000004) the first argument is a device index, and
// the device's serial number (location id) is written (none for a device past the count).
ULONG WINAPI FakeListDevices(PVOID count, PVOID buffer, DWORD flags) {
    if (flags == 0x40000001 || flags == 0x40000004) {
        const auto index = static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(count));
        Log(flags == 0x40000001 ? "list serial of %lu" : "list location of %lu", index);
        if (g_script.listStatus != 0) {
            return g_script.listStatus;
        }
        const std::vector<Device> devices = Devices();
        if (index >= devices.size()) {
            return 2;
        }
        if (flags == 0x40000001) {
            std::snprintf(static_cast<char*>(buffer), 16, "%s", devices[index].serial.c_str());
        } else {
            *static_cast<DWORD*>(buffer) = devices[index].location;
        }
        return 0;
    }
    Log("list count-in %lu buffer %s flags %08lx",
        count != nullptr ? *static_cast<DWORD*>(count) : 0xFFFFFFFFUL,
        buffer == nullptr ? "null" : "set", flags);
    if (g_script.listStatus != 0) {
        return g_script.listStatus;
    }
    *static_cast<DWORD*>(count) = static_cast<DWORD>(Devices().size());
    return 0;
}

// Ordinal 80.
ULONG WINAPI FakeGetComPortNumber(PVOID handle, LONG* number) {
    const int device = DeviceIndex(handle);
    Log("com-port device %d", device);
    if (g_script.comPortStatus != 0) {
        return g_script.comPortStatus;
    }
    const std::vector<Device> devices = Devices();
    *number = device >= 0 && static_cast<std::size_t>(device) < devices.size() &&
                      device != g_script.unnumberedDevice
                  ? devices[static_cast<std::size_t>(device)].comPort
                  : -1;
    return 0;
}

void WINAPI FakeFtd2xxScript(ULONG listStatus, DWORD deviceCount, ULONG openStatus,
                             ULONG comPortStatus, LONG firstComPort) {
    g_script = {listStatus, deviceCount, openStatus, comPortStatus, firstComPort, -1, -1};
    g_calls.clear();
}

// Copies the call log (one call a line) into `buffer`, NUL-terminated.
void WINAPI FakeFtd2xxCalls(char* buffer, size_t size) {
    std::snprintf(buffer, size, "%s", g_calls.c_str());
}

}  // extern "C"
