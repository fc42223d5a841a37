// How to lower an FTDI adapter's latency timer on Linux. The port asks the driver for low
// latency at every open (ASYNC_LOW_LATENCY, which ftdi_sio takes as a 1 ms timer), so late
// replies here mean a driver that does not take the request, or an adapter on another
// machine (a network port).
#include "cli/FlashReport.h"

namespace tamberlow::cli {

std::string_view LatencyTimerAdvice() {
    return "set it to 1 ms: `echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSBn/latency_timer`"
           " for the adapter's ttyUSBn";
}

}  // namespace tamberlow::cli
