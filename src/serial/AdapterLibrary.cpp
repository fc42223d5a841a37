/*
 * Builds the list of attached adapters from the virtual operations of the class alone, for a
 * library that does not override ListAdapters. Each counted index gives one entry, either with a
 * device path or with a `problem` that says why there is none. An adapter stays open only while
 * its COM number is read.
 */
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
        AdapterInfo adapter{{}, -1, {}, {}, {}};
        AdapterHandle handle = nullptr;
        if (const int status = OpenDevice(static_cast<int>(index), handle); status != 0) {
            // Both lookups go by index, not by handle, so an adapter that did not open can still
            // be told apart from the others.
            adapter.serialNumber = SerialNumber(static_cast<int>(index));
            adapter.location = Location(static_cast<int>(index));
            adapter.problem = {OpenFailure::InUse, 0,
                               "is in use or cannot be opened " + Source() + " (status " +
                                   std::to_string(status) +
                                   "): close any program that holds its COM port"};
            adapters.push_back(std::move(adapter));
            continue;
        }
        std::int32_t number = -1;
        if (const int status = GetComPortNumber(handle, number); status != 0) {
            // The failed call may have written to `number`, and a leftover of 1 or more would
            // build a device path below.
            number = -1;
            adapter.problem = {OpenFailure::Other, 0,
                               "its COM number cannot be read " + Source() + " (status " +
                                   std::to_string(status) + ")"};
        } else if (number < 1) {
            number = -1;
            adapter.problem = {OpenFailure::NotFound, 0,
                               "has no COM port " + Source() +
                                   " (is its virtual COM port driver turned off?)"};
        }
        CloseDevice(handle);
        adapter.serialNumber = SerialNumber(static_cast<int>(index));
        adapter.location = Location(static_cast<int>(index));
        adapter.comNumber = number;
        if (number >= 1) {
            adapter.device =
                LocalDevicePath({PortKind::ComNumber, static_cast<std::uint32_t>(number), {}, 0});
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

}  // namespace tamberlow
