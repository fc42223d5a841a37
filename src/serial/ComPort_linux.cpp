// What the port needs from Linux beyond POSIX: the names of USB serial devices, which
// devices are terminals, and the driver's low-latency flag.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <system_error>

#include "serial/ComPort_posix.h"

namespace tamberlow {

// COMn is the n-th USB serial device, so that detection (AdapterLibrary_linux.h) and
// connect agree: COM1 is /dev/ttyUSB0.
std::string DeviceForComNumber(std::uint32_t number) {
    return "/dev/ttyUSB" + std::to_string(number - 1);
}

bool IsTerminalDevice(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0 || !S_ISCHR(file.st_mode)) {
        return false;
    }
    // sysfs names the subsystem of each registered character device: a device of another
    // subsystem (mem for /dev/null) is no terminal. Pseudo-terminal slaves are not
    // registered, and without sysfs nothing is: those count as terminals.
    std::error_code error;
    const std::filesystem::path subsystem = std::filesystem::read_symlink(
        "/sys/dev/char/" + std::to_string(::major(file.st_rdev)) + ":" +
            std::to_string(::minor(file.st_rdev)) + "/subsystem",
        error);
    return error || subsystem.filename() == "tty";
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
