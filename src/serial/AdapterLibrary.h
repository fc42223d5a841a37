// AdapterLibrary: the FTDI USB-serial adapters attached, as the adapter vendor's library
// sees them.
//
// The library offers four operations (count, open the device at an index, the COM number of
// an open device, close), each returning a status where 0 means success; the detection runs
// (AdapterDetection.h) are written over them. Each OS has one implementation, and
// MakeSystemAdapterLibrary() is the one place that chooses it:
//   Linux    sysfs: the /dev/ttyUSBk whose USB vendor is FTDI (AdapterLibrary_linux.h)
//   Windows  FTDI's FTD2XX.dll, loaded from the system directory (AdapterLibrary_win32.h)
// Tests and demo mode script their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serial/SerialPort.h"

namespace tamberlow {

using AdapterHandle = void*;

// One attached adapter.
struct AdapterInfo {
    std::string device;        // its port's device ("/dev/ttyUSB0", "\\.\COM3"); empty when it
                               // has no COM number
    std::int32_t comNumber;    // the COM number that names it ("COMn"); -1 when it has none
    std::string serialNumber;  // its USB serial number, naming this one port of it (see the
                               // library of each OS); empty when it has none or the library
                               // does not tell
    std::string location;      // its physical USB location, which stays with the hub port
                               // whichever adapter is plugged in: Linux the USB device's
                               // bus-port path ("1-1.4"), Windows FTD2XX.dll's location id
                               // ("0x2131"); empty when the library does not tell
    PortError problem;         // why its port cannot be used (what = None when it can):
                               //   InUse     the library cannot open the adapter: another
                               //             program holds it or its COM port
                               //   NotFound  it has no COM number (no port to open)
                               //   Other     its COM number cannot be read
                               // `text` says so, with the library's status; `code` is 0
};

class AdapterLibrary {
public:
    virtual ~AdapterLibrary() = default;
    // Number of attached adapters into `count` (set to 0 before the query).
    virtual int CountDevices(std::uint32_t& count) = 0;
    // Opens the adapter at `index` (0 is the first).
    virtual int OpenDevice(int index, AdapterHandle& handle) = 0;
    // The COM number of an open adapter; -1 when it has none.
    virtual int GetComPortNumber(AdapterHandle handle, std::int32_t& number) = 0;
    // Releases the adapter; the detection runs do not examine the result.
    virtual int CloseDevice(AdapterHandle handle) = 0;

    // The USB serial number of the adapter at `index`; empty when it has none or the library
    // cannot tell. This default tells none.
    virtual std::string SerialNumber(int /*index*/) { return {}; }

    // The physical USB location of the adapter at `index` (AdapterInfo::location); empty
    // when the library cannot tell. This default tells none.
    virtual std::string Location(int /*index*/) { return {}; }

    // Every attached adapter in the library's order (index 0 first). Empty when the adapters
    // cannot be counted. Every adapter counted is listed, also one whose port cannot be
    // used (`problem`): each adapter is a board to the front ends, and a board that cannot
    // be written must be told, never left out. This default asks the four operations,
    // opening and closing each adapter in turn, SerialNumber() and Location().
    virtual std::vector<AdapterInfo> ListAdapters();

    // Where the adapters are looked for, for messages: "under /sys/class/tty",
    // "through FTD2XX.dll".
    virtual std::string Source() const { return "through the adapter library"; }

    // Why no adapter can be looked for at all, naming where the library was looked for
    // (Windows: FTD2XX.dll is not in the system directory, or lacks an entry point); empty
    // when the library can be asked. Tells "not installed" apart from "nothing plugged in".
    virtual std::string Unavailable() const { return {}; }
};

// The adapter library of the OS the program runs on. `sysfsRoot` replaces Linux's "/sys"
// (tests build fake trees); empty means the system's own. Other OSes ignore it. Never null:
// a library that cannot be loaded fails every operation instead.
std::unique_ptr<AdapterLibrary> MakeSystemAdapterLibrary(const std::string& sysfsRoot = {});

}  // namespace tamberlow
