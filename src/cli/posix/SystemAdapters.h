// SystemAdapters (POSIX): the adapter library that `flash` and `detect` use on this OS.
// The Windows build has its own (../win32/SystemAdapters.h); CMake puts one of the two
// folders on the include path.
#pragma once

#include <string>

#include "serial/AdapterLibrary_sysfs.h"

namespace tamberlow::cli {

// Made from the sysfs root (normally /sys); ListAdapters() gives every adapter.
using SystemAdapterLibrary = SysfsAdapterLibrary;

// Where the adapters were looked for, for messages: "under /sys/class/tty".
inline std::string AdapterSource(const std::string& sysfsRoot) {
    return "under " + sysfsRoot + "/class/tty";
}

}  // namespace tamberlow::cli
