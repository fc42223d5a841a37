#include "serial/AdapterLibrary_linux.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "serial/PortName.h"

namespace tamberlow {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTtyUsbPrefix = "ttyUSB";
constexpr std::string_view kFtdiVendor = "0403";

// The k of "ttyUSBk", or -1 for any other name.
int TtyUsbNumber(const std::string& name) {
    if (name.size() <= kTtyUsbPrefix.size() ||
        name.compare(0, kTtyUsbPrefix.size(), kTtyUsbPrefix) != 0) {
        return -1;
    }
    int number = -1;
    const char* first = name.data() + kTtyUsbPrefix.size();
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, number);
    return error == std::errc() && end == last ? number : -1;
}

// The first word of a sysfs attribute file; empty when there is none.
std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

// The directory of the USB device that owns `port`: the nearest one above it, within the
// sysfs root, that holds an `idVendor`; empty when there is none.
fs::path UsbDeviceAbove(const fs::path& port, const fs::path& root) {
    for (fs::path dir = port; !dir.empty() && dir != root && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (!ReadAttribute(dir / "idVendor").empty()) {
            return dir;
        }
    }
    return {};
}

// The serial number that names `port` of the USB device at `usb` (see the header).
std::string PortSerialNumber(const fs::path& usb, const fs::path& port) {
    std::string serial = ReadAttribute(usb / "serial");
    int interfaces = 0;
    const std::string count = ReadAttribute(usb / "bNumInterfaces");
    std::from_chars(count.data(), count.data() + count.size(), interfaces);
    if (serial.empty() || interfaces <= 1) {
        return serial;
    }
    // The interface is the directory right below the USB device on the way to the port.
    fs::path interface = port;
    while (!interface.empty() && interface.parent_path() != usb &&
           interface != interface.root_path()) {
        interface = interface.parent_path();
    }
    const std::string number = ReadAttribute(interface / "bInterfaceNumber");
    int index = -1;
    std::from_chars(number.data(), number.data() + number.size(), index, 16);
    if (index >= 0 && index < 26) {
        serial += static_cast<char>('A' + index);
    }
    return serial;
}

}  // namespace

SysfsAdapterLibrary::SysfsAdapterLibrary(std::string sysfsRoot)
    : m_sysfsRoot(std::move(sysfsRoot)) {}

bool SysfsAdapterLibrary::Scan(std::vector<AdapterInfo>& adapters) const {
    std::error_code error;
    const fs::path root = fs::weakly_canonical(m_sysfsRoot, error);
    fs::directory_iterator entries(root / "class" / "tty", error);
    if (error) {
        return false;
    }
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        const int k = TtyUsbNumber(name);
        if (k < 0) {
            continue;
        }
        const fs::path port = fs::canonical(entry.path() / "device", error);
        if (error) {
            continue;
        }
        const fs::path usb = UsbDeviceAbove(port, root);
        if (usb.empty() || ReadAttribute(usb / "idVendor") != kFtdiVendor) {
            continue;
        }
        adapters.push_back({DeviceForComNumber(static_cast<std::uint32_t>(k) + 1), k + 1,
                            PortSerialNumber(usb, port), {}});
    }
    std::sort(adapters.begin(), adapters.end(),
              [](const AdapterInfo& a, const AdapterInfo& b) { return a.comNumber < b.comNumber; });
    return true;
}

std::vector<AdapterInfo> SysfsAdapterLibrary::ListAdapters() {
    std::vector<AdapterInfo> adapters;
    Scan(adapters);
    return adapters;
}

std::string SysfsAdapterLibrary::Source() const {
    return "under " + m_sysfsRoot + "/class/tty";
}

int SysfsAdapterLibrary::CountDevices(std::uint32_t& count) {
    count = 0;
    std::vector<AdapterInfo> adapters;
    if (!Scan(adapters)) {
        return kIoError;
    }
    count = static_cast<std::uint32_t>(adapters.size());
    return 0;
}

int SysfsAdapterLibrary::OpenDevice(int index, AdapterHandle& handle) {
    std::vector<AdapterInfo> adapters;
    if (!Scan(adapters)) {
        return kIoError;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= adapters.size()) {
        return kNotFound;
    }
    // The handle owns a snapshot of the adapter, released by CloseDevice.
    handle = new AdapterInfo(adapters[static_cast<std::size_t>(index)]);
    return 0;
}

int SysfsAdapterLibrary::GetComPortNumber(AdapterHandle handle, std::int32_t& number) {
    if (handle == nullptr) {
        return kNotFound;
    }
    number = static_cast<const AdapterInfo*>(handle)->comNumber;
    return 0;
}

int SysfsAdapterLibrary::CloseDevice(AdapterHandle handle) {
    delete static_cast<AdapterInfo*>(handle);
    return 0;
}

std::unique_ptr<AdapterLibrary> MakeSystemAdapterLibrary(const std::string& sysfsRoot) {
    return std::make_unique<SysfsAdapterLibrary>(sysfsRoot.empty() ? kSysfsRoot : sysfsRoot);
}

}  // namespace tamberlow
