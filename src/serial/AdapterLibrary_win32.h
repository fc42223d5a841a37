// Ftd2xxAdapterLibrary: the adapter library on Windows, FTDI's D2XX driver library.
//
// FTD2XX.dll is loaded when the object is made, from the Windows system directory only
// (never from the program's or the current directory, where a planted copy could sit), and
// its four functions are taken by ordinal:
//    1  open the device at an index           (index, out: device handle)
//    2  close a device                        (handle)
//   28  list devices                          (out: 32-bit count, null, flags 0x80000000:
//                                              the number of devices only)
//   80  the COM port number of an open device (handle, out: signed 32-bit number, -1 none)
// Each returns a status, 0 for success, which is passed on unchanged. Ordinal 28 also gives
// the serial number of the device at an index (index, out: text, flags 0x40000001: by index,
// the serial number); the library names each port of a multi-port adapter by the adapter's
// number and a letter (A, B, ...). With flags 0x40000004 (by index, the location) it gives
// the device's location id, a 32-bit number that names the USB port it is plugged into (each
// port of a multi-port adapter has its own).
//
// Without the library (no FTDI driver installed, or one without those ordinals) every
// operation fails with kLibraryMissing: the program runs, start-up detection stays silent
// (a failed open), and a rescan shows its count message. MakeSystemAdapterLibrary()
// (AdapterLibrary.h) makes this library on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serial/AdapterLibrary.h"

namespace tamberlow {

class Ftd2xxAdapterLibrary : public AdapterLibrary {
public:
    // The status of every operation when FTD2XX.dll could not be loaded. D2XX's own status
    // values are small positive numbers.
    static constexpr int kLibraryMissing = -1;

    Ftd2xxAdapterLibrary();
    ~Ftd2xxAdapterLibrary() override;
    Ftd2xxAdapterLibrary(const Ftd2xxAdapterLibrary&) = delete;
    Ftd2xxAdapterLibrary& operator=(const Ftd2xxAdapterLibrary&) = delete;

    // True when FTD2XX.dll was loaded with all four functions; otherwise LoadError() tells
    // why (the system's text, UTF-8).
    bool IsLoaded() const;
    const std::string& LoadError() const;

    int CountDevices(std::uint32_t& count) override;
    int OpenDevice(int index, AdapterHandle& handle) override;
    int GetComPortNumber(AdapterHandle handle, std::int32_t& number) override;
    int CloseDevice(AdapterHandle handle) override;
    std::string SerialNumber(int index) override;
    // The device's location id, as "0x" and hex digits ("0x2131").
    std::string Location(int index) override;

    std::string Source() const override;  // "through FTD2XX.dll"
    // LoadError() while the library is not loaded.
    std::string Unavailable() const override;

private:
    struct Functions;
    Functions* m_pFunctions = nullptr;  // null when the library is missing
    void* m_hModule = nullptr;          // HMODULE
    std::string m_loadError;
};

}  // namespace tamberlow
