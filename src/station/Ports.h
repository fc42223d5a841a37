// Ports: what the command line makes of the ports it writes through.
//
// A --port argument (already parsed and written out again by ParsePortName/FormatPortName)
// becomes the port to open, a name for messages and the device it leads to, the same way
// for one board and for many. A serial number is looked up in the adapter listing here,
// where the listing's source (TAMBERLOW_SYSFS_ROOT in tests) is known.
#pragma once

#include <optional>
#include <string>

#include "serial/PortName.h"
#include "serial/SerialPort.h"

namespace tamberlow::station {

struct BoardPort {
    std::optional<PortName> name;  // what to open; empty when it cannot be (`unresolved`)
    PortError unresolved;          // why not: text that names no port, an unknown serial number
    std::string label;   // for messages: "COM3 (/dev/ttyUSB2)", "A50285BI (/dev/ttyUSB0)",
                         // "/dev/pts/4", "rfc2217://10.0.0.5:3001"
    std::string device;  // the local device it leads to; empty for a network port, COM0 or
                         // an unknown serial number
    std::string key;     // the same for every name of one port (a local device by its real
                         // path, a network port by its address); empty when unknown
};

// The port `argument` names. `sysfsRoot`: where adapters are listed (empty: the system's).
BoardPort ResolvePort(const std::string& argument, const std::string& sysfsRoot);

// The line under "통신 설정에 문제가 있습니다": the serial layer's account of what failed on
// which device, and a hint. For a port that another program holds, the hint names that
// program (process id and command line) where the OS lets us see it (PortHolders.h); for
// the other failures it is the hint for the OS's error code (os/Process.h).
std::string PortFailureReason(const PortError& error, const std::string& device);

}  // namespace tamberlow::station
