// SysfsAdapterLibrary: the adapter library on Linux, read from sysfs.
//
// The adapters are the USB serial devices /dev/ttyUSBk whose USB vendor is FTDI (0x0403),
// ordered by k; device 0 is the lowest. An adapter's COM number is k + 1, so that "COMn"
// (which the serial layer maps to /dev/ttyUSB{n-1}) names the same device again.
//
// Where it looks, under the sysfs root (normally "/sys"):
//   class/tty/ttyUSBk/device   a link to the USB serial port's directory; the USB device
//                              that owns it is the nearest directory above it that holds
//                              an `idVendor` file ("0403" for FTDI).
//   <USB device>/serial        the adapter's USB serial number ("A50285BI"); absent on
//                              adapters that have none. An adapter with several ports (the
//                              device's `bNumInterfaces` above 1) names each port by the
//                              serial number and a letter for its interface, A for
//                              `bInterfaceNumber` 0, B for 1 ..., as FTDI's own library does,
//                              so that a port keeps one name on both systems.
//   <USB device>'s name        the adapter's location: the USB device's bus-port path
//                              ("1-1.4", bus 1, root hub port 1, hub port 4), which names
//                              the physical port, whichever adapter is in it. A port of an
//                              adapter with several is located by its interface's name
//                              ("1-1.4:1.1").
// Other vendors' adapters, ttyACM (CDC modems) and ttyS (on-board UARTs) are never counted.
// The root is a parameter so tests can build small fake trees; MakeSystemAdapterLibrary()
// (AdapterLibrary.h) makes this library on Linux.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serial/AdapterLibrary.h"

namespace tamberlow {

// The system's sysfs root.
inline constexpr const char* kSysfsRoot = "/sys";

class SysfsAdapterLibrary final : public AdapterLibrary {
public:
    // Status values (0 is success, as the adapter library's).
    static constexpr int kNotFound = 2;  // no adapter at that index
    static constexpr int kIoError = 4;   // sysfs could not be read

    explicit SysfsAdapterLibrary(std::string sysfsRoot = kSysfsRoot);

    int CountDevices(std::uint32_t& count) override;
    int OpenDevice(int index, AdapterHandle& handle) override;
    int GetComPortNumber(AdapterHandle handle, std::int32_t& number) override;
    int CloseDevice(AdapterHandle handle) override;

    // The FTDI adapters present now, lowest number first, from one look at sysfs. Empty
    // when sysfs cannot be read.
    std::vector<AdapterInfo> ListAdapters() override;
    std::string Source() const override;  // "under ROOT/class/tty"

private:
    bool Scan(std::vector<AdapterInfo>& adapters) const;
    std::string m_sysfsRoot;
};

}  // namespace tamberlow
