/*
 * Hands out a new adapter library rooted at /sys per call.
 */
#include "serial/AdapterLibrary_sysfs.h"
#include "app/SystemAdapters.h"

namespace tamberlow {

std::unique_ptr<AdapterLibrary> MakeSystemAdapterLibrary() {
    return std::make_unique<SysfsAdapterLibrary>("/sys");
}

}  // namespace tamberlow
