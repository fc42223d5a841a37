#include "serial/AdapterLibrary.h"

#include "serial/PortName.h"

namespace tamberlow {

std::vector<AdapterInfo> AdapterLibrary::ListAdapters() {
    std::vector<AdapterInfo> adapters;
    std::uint32_t count = 0;
    if (CountDevices(count) != 0) {
        return adapters;
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        AdapterHandle handle = nullptr;
        if (OpenDevice(static_cast<int>(index), handle) != 0) {
            continue;
        }
        std::int32_t number = -1;
        if (GetComPortNumber(handle, number) != 0) {
            number = -1;
        }
        CloseDevice(handle);
        const std::string device =
            number >= 1
                ? LocalDevicePath({PortKind::ComNumber, static_cast<std::uint32_t>(number), {}, 0})
                : std::string();
        adapters.push_back({device, number, SerialNumber(static_cast<int>(index)),
                            Location(static_cast<int>(index))});
    }
    return adapters;
}

}  // namespace tamberlow
