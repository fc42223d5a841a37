// SystemAdapters (Windows): the adapter library that `flash` and `detect` use on this OS,
// FTDI's FTD2XX.dll. The POSIX build has its own (../posix/SystemAdapters.h); CMake puts
// one of the two folders on the include path.
#pragma once

#include <string>

#include "serial/AdapterLibrary_win32.h"

namespace tamberlow::cli {

// Made from the sysfs root like the POSIX one, which Windows has no use for.
class SystemAdapterLibrary : public Ftd2xxAdapterLibrary {
public:
    explicit SystemAdapterLibrary(const std::string& /*sysfsRoot*/) {}
};

// Where the adapters were looked for, for messages.
inline std::string AdapterSource(const std::string& /*sysfsRoot*/) {
    return "through FTD2XX.dll";
}

}  // namespace tamberlow::cli
