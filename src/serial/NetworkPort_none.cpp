// Network serial ports are not built yet: opening one says so.
#include "serial/PortName.h"

namespace tamberlow {

OpenedPort OpenNetworkPort(const std::string& host, std::uint16_t tcpPort) {
    return {nullptr,
            {OpenFailure::Other, 0,
             "cannot open " + FormatPortName({PortKind::Network, 0, host, tcpPort}) +
                 ": network ports are not supported yet"}};
}

}  // namespace tamberlow
