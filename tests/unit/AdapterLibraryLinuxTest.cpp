#include "serial/AdapterLibrary_linux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serial/AdapterDetection.h"

namespace tamberlow {
namespace {

namespace fs = std::filesystem;

// Builds a small sysfs tree laid out as Linux lays out USB serial devices:
//   devices/.../usbB/B-P/idVendor                          the USB device (also `serial`,
//                                                          `bNumInterfaces`)
//   devices/.../usbB/B-P/B-P:1.I/ttyUSBk/                  its serial port on interface I
//                                                          (`bInterfaceNumber` in B-P:1.I)
//   class/tty/ttyUSBk/device -> the serial port directory
class FakeSysfs {
public:
    FakeSysfs() {
        static int counter = 0;
        m_root = fs::temp_directory_path() / ("tamberlow_sysfs_" + std::to_string(::getpid()) +
                                              "_" + std::to_string(counter++));
        fs::create_directories(m_root / "class" / "tty");
    }
    ~FakeSysfs() { fs::remove_all(m_root); }

    // `serial` empty: the device has no serial number file. `interfaces` is the device's
    // number of interfaces, `interface` the one this port sits on.
    void AddUsbSerial(const std::string& tty, const std::string& vendor, int usbPort,
                      const std::string& serial = "", int interfaces = 1, int interface = 0) {
        const fs::path usb =
            m_root / "devices/pci0000:00/0000:00:14.0/usb1" / ("1-" + std::to_string(usbPort));
        const fs::path interfaceDir =
            usb / ("1-" + std::to_string(usbPort) + ":1." + std::to_string(interface));
        const fs::path port = interfaceDir / tty;
        fs::create_directories(port);
        std::ofstream(usb / "idVendor") << vendor << "\n";
        // As the kernel writes them: a padded decimal count, a two-digit hex number.
        std::ofstream(usb / "bNumInterfaces") << " " << interfaces << "\n";
        char number[8];
        std::snprintf(number, sizeof number, "%02x\n", interface);
        std::ofstream(interfaceDir / "bInterfaceNumber") << number;
        if (!serial.empty()) {
            std::ofstream(usb / "serial") << serial << "\n";
        }
        LinkClassEntry(tty, port);
    }
    // An on-board UART or a CDC modem: a tty with no USB serial vendor above it.
    void AddPlatformTty(const std::string& tty) {
        const fs::path port = m_root / "devices/platform/serial8250" / tty;
        fs::create_directories(port);
        LinkClassEntry(tty, port);
    }
    std::string Root() const { return m_root.string(); }

private:
    void LinkClassEntry(const std::string& tty, const fs::path& port) {
        const fs::path entry = m_root / "class" / "tty" / tty;
        fs::create_directories(entry);
        fs::create_directory_symlink(port, entry / "device");
    }
    fs::path m_root;
};

std::vector<std::string> Devices(const std::vector<AdapterInfo>& adapters) {
    std::vector<std::string> devices;
    for (const AdapterInfo& adapter : adapters) {
        devices.push_back(adapter.device + " COM" + std::to_string(adapter.comNumber));
    }
    return devices;
}

// Runs the library's four operations the way detection does: count, open 0, number, close.
struct FirstAdapter {
    int countStatus;
    std::uint32_t count;
    int openStatus;
    std::int32_t number = 0;
};

FirstAdapter Query(SysfsAdapterLibrary& library) {
    FirstAdapter first{};
    first.countStatus = library.CountDevices(first.count);
    AdapterHandle handle = nullptr;
    first.openStatus = library.OpenDevice(0, handle);
    if (first.openStatus == 0) {
        EXPECT_EQ(library.GetComPortNumber(handle, first.number), 0);
        library.CloseDevice(handle);
    }
    return first;
}

TEST(SysfsAdapterLibraryTest, OneFtdiAdapter) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB0", "0403", 2);
    SysfsAdapterLibrary library(sysfs.Root());
    const FirstAdapter first = Query(library);
    EXPECT_EQ(first.countStatus, 0);
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(first.openStatus, 0);
    EXPECT_EQ(first.number, 1);
}

TEST(SysfsAdapterLibraryTest, LowestNumberIsDeviceZero) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB10", "0403", 1);
    sysfs.AddUsbSerial("ttyUSB2", "0403", 3);
    SysfsAdapterLibrary library(sysfs.Root());
    const FirstAdapter first = Query(library);
    EXPECT_EQ(first.count, 2u);
    EXPECT_EQ(first.number, 3);  // ttyUSB2 before ttyUSB10: by number, not by name
    EXPECT_EQ(Devices(library.ListAdapters()),
              (std::vector<std::string>{"/dev/ttyUSB2 COM3", "/dev/ttyUSB10 COM11"}));
}

TEST(SysfsAdapterLibraryTest, OtherVendorsAndOtherTtysAreNeverCounted) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB0", "10c4", 1);  // Silicon Labs CP210x
    sysfs.AddUsbSerial("ttyUSB1", "067b", 2);  // Prolific
    sysfs.AddUsbSerial("ttyACM0", "0403", 3);  // a CDC device, even on an FTDI vendor id
    sysfs.AddPlatformTty("ttyS0");
    sysfs.AddUsbSerial("ttyUSB3", "0403", 4);
    SysfsAdapterLibrary library(sysfs.Root());
    const FirstAdapter first = Query(library);
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(first.number, 4);
    EXPECT_EQ(Devices(library.ListAdapters()), (std::vector<std::string>{"/dev/ttyUSB3 COM4"}));
}

TEST(SysfsAdapterLibraryTest, NoAdapterCountsZeroAndFailsToOpen) {
    FakeSysfs sysfs;
    sysfs.AddPlatformTty("ttyS0");
    SysfsAdapterLibrary library(sysfs.Root());
    const FirstAdapter first = Query(library);
    EXPECT_EQ(first.countStatus, 0);
    EXPECT_EQ(first.count, 0u);
    EXPECT_NE(first.openStatus, 0);
}

TEST(SysfsAdapterLibraryTest, UnreadableSysfsFailsTheCount) {
    SysfsAdapterLibrary library("/nonexistent/sysfs");
    std::uint32_t count = 99;
    EXPECT_NE(library.CountDevices(count), 0);
    EXPECT_EQ(count, 0u);
}

std::vector<std::string> SerialNumbers(const std::vector<AdapterInfo>& adapters) {
    std::vector<std::string> serials;
    for (const AdapterInfo& adapter : adapters) {
        serials.push_back(adapter.device + " " + adapter.serialNumber);
    }
    return serials;
}

TEST(SysfsAdapterLibraryTest, SerialNumberNamesEachPort) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB0", "0403", 1, "A50285BI");
    sysfs.AddUsbSerial("ttyUSB1", "0403", 2);  // no serial number
    // A four-port adapter: one USB device, four interfaces; ports 11 and 12 on interfaces
    // 2 and 0, out of order on purpose. The kernel writes the interface number in hex.
    sysfs.AddUsbSerial("ttyUSB11", "0403", 3, "FT4Q1234", 4, 2);
    sysfs.AddUsbSerial("ttyUSB12", "0403", 3, "FT4Q1234", 4, 0);
    sysfs.AddUsbSerial("ttyUSB13", "0403", 4, "FTMANY", 16, 11);
    SysfsAdapterLibrary library(sysfs.Root());
    EXPECT_EQ(SerialNumbers(library.ListAdapters()),
              (std::vector<std::string>{"/dev/ttyUSB0 A50285BI", "/dev/ttyUSB1 ",
                                        "/dev/ttyUSB11 FT4Q1234C", "/dev/ttyUSB12 FT4Q1234A",
                                        "/dev/ttyUSB13 FTMANYL"}));
}

TEST(SysfsAdapterLibraryTest, DetectionFillsThePortFromTheTree) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB4", "0403", 1);
    SysfsAdapterLibrary library(sysfs.Root());
    const DetectionResult result = RescanAdapterPort(library);
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.comPort, 5u);
    EXPECT_TRUE(result.confirmation.has_value());
}

}  // namespace
}  // namespace tamberlow
