// What the port needs from Linux beyond POSIX: the names of USB serial devices and the
// driver's low-latency flag.
#include <linux/serial.h>
#include <sys/ioctl.h>

#include "serial/ComPort_posix.h"

namespace tamberlow {

// COMn is the n-th USB serial device, so that detection (AdapterLibrary_linux.h) and
// connect agree: COM1 is /dev/ttyUSB0.
std::string DeviceForComNumber(std::uint32_t number) {
    return "/dev/ttyUSB" + std::to_string(number - 1);
}

void RequestLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        return;
    }
    if ((serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
}

}  // namespace tamberlow
