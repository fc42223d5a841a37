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

// The USB vendor of the device that owns `port`: the nearest `idVendor` above it, within
// the sysfs root.
std::string UsbVendorAbove(const fs::path& port, const fs::path& root) {
    for (fs::path dir = port; !dir.empty() && dir != root && dir != dir.root_path();
         dir = dir.parent_path()) {
        std::ifstream file(dir / "idVendor");
        std::string vendor;
        if (file >> vendor) {
            return vendor;
        }
    }
    return {};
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
        if (error || UsbVendorAbove(port, root) != kFtdiVendor) {
            continue;
        }
        adapters.push_back({DeviceForComNumber(static_cast<std::uint32_t>(k) + 1), k + 1});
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
