// How to lower an FTDI adapter's latency timer on Windows: the driver (VCP) keeps it in the
// port's own settings, which only the user (or an administrator's tool) changes.
#include "cli/FlashReport.h"

namespace tamberlow::cli {

std::string_view LatencyTimerAdvice() {
    return "set it to 1 ms: Device Manager, the port's Properties, Port Settings, Advanced, "
           "Latency Timer (msec)";
}

}  // namespace tamberlow::cli
