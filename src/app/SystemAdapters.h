// SystemAdapters: the adapter library of the platform the program runs on (sysfs on Linux,
// FTD2XX.dll on Windows; see src/serial/AdapterLibrary_<os>.h). One file per OS, chosen by
// CMake.
#pragma once

#include <memory>

#include "serial/AdapterDetection.h"

namespace tamberlow {

std::unique_ptr<AdapterLibrary> MakeSystemAdapterLibrary();

}  // namespace tamberlow
