#include "serial/AdapterLibrary_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serial/AdapterDetection.h"
#include "serial/AdapterWatcher.h"

namespace tamberlow {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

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
        AddUsbSerialAt(tty, vendor, "1-" + std::to_string(usbPort), serial, interfaces, interface);
    }
    // The same at a USB location: "1-1.4" is port 4 of a hub on root port 1, and the hub
    // ("1-1", a USB device with a vendor of its own) is made too.
    void AddUsbSerialAt(const std::string& tty, const std::string& vendor,
                        const std::string& location, const std::string& serial = "",
                        int interfaces = 1, int interface = 0) {
        fs::path usb = m_root / "devices/pci0000:00/0000:00:14.0/usb1";
        for (std::size_t dot = location.find('.'); dot != std::string::npos;
             dot = location.find('.', dot + 1)) {
            usb /= location.substr(0, dot);
            fs::create_directories(usb);
            std::ofstream(usb / "idVendor") << "05e3\n";  // a hub
        }
        usb /= location;
        const fs::path interfaceDir = usb / (location + ":1." + std::to_string(interface));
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
    // The tty pulled out: its class entry and its directory (the USB device stays).
    void Remove(const std::string& tty) {
        const fs::path port = fs::canonical(m_root / "class" / "tty" / tty / "device");
        fs::remove_all(m_root / "class" / "tty" / tty);
        fs::remove_all(port);
    }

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

// The location names the physical port: the adapter's own USB device behind any hubs, or
// for an adapter with several ports, the interface each port sits on.
TEST(SysfsAdapterLibraryTest, LocationIsTheUsbPortPath) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerialAt("ttyUSB0", "0403", "1-2", "A50285BI");
    sysfs.AddUsbSerialAt("ttyUSB1", "0403", "1-1.4");
    sysfs.AddUsbSerialAt("ttyUSB2", "0403", "1-1.3.2");
    sysfs.AddUsbSerialAt("ttyUSB3", "0403", "1-3", "FT4Q1234", 2, 1);
    sysfs.AddUsbSerialAt("ttyUSB4", "0403", "1-3", "FT4Q1234", 2, 0);
    SysfsAdapterLibrary library(sysfs.Root());
    std::vector<std::string> locations;
    for (const AdapterInfo& adapter : library.ListAdapters()) {
        locations.push_back(adapter.device + " " + adapter.location);
    }
    EXPECT_EQ(locations, (std::vector<std::string>{"/dev/ttyUSB0 1-2", "/dev/ttyUSB1 1-1.4",
                                                   "/dev/ttyUSB2 1-1.3.2", "/dev/ttyUSB3 1-3:1.1",
                                                   "/dev/ttyUSB4 1-3:1.0"}));
}

// The Linux watcher against a fake sysfs tree, with uevents sent by the test to the socket
// that stands in for the kernel's.
class LinuxWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_options.sysfsRoot = m_sysfs.Root();
        m_options.devRoot = "/run/fake-dev";
        m_options.ueventSocket = m_sysfs.Root() + "/uevents";
        m_watcher = MakeSystemAdapterWatcher(m_options);
    }

    bool Start() {
        std::string error;
        const bool started = m_watcher->Start(
            [this](const AdapterEvent& event) {
                std::unique_lock lock(m_mutex);
                m_events.push_back(std::string(event.atStart ? "start " : "") +
                                   (event.change == AdapterChange::Gone ? "gone " : "appeared ") +
                                   event.adapter.location + " " + event.adapter.serial + " " +
                                   event.adapter.device);
                m_changed.notify_all();
                // Held: the watcher's thread reads nothing more until the test lets it go.
                m_changed.wait(lock, [this] { return !m_hold; });
            },
            error);
        EXPECT_EQ(error, "");
        return started;
    }

    void Send(const std::string& message) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      m_options.ueventSocket.c_str());
        EXPECT_EQ(::sendto(fd, message.data(), message.size(), 0,
                           reinterpret_cast<sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(message.size()));
        ::close(fd);
    }

    static std::string TtyEvent(const std::string& action, const std::string& tty) {
        return action + "@/devices/x/" + tty + "/tty/" + tty + std::string(1, '\0') +
               "ACTION=" + action + '\0' + "SUBSYSTEM=tty" + '\0' + "DEVNAME=" + tty + '\0';
    }

    // The events so far, once there are `count` (or after 5 s).
    std::vector<std::string> Events(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_events.size() >= count; });
        return m_events;
    }

    void Hold(bool hold) {
        std::lock_guard lock(m_mutex);
        m_hold = hold;
        m_changed.notify_all();
    }

    FakeSysfs m_sysfs;
    WatcherOptions m_options;
    std::unique_ptr<AdapterWatcher> m_watcher;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    bool m_hold = false;
};

TEST_F(LinuxWatcherTest, FollowsTheTtysThatComeAndGo) {
    m_sysfs.AddUsbSerialAt("ttyUSB0", "0403", "1-1.4", "A50285BI");
    m_sysfs.AddUsbSerialAt("ttyUSB5", "10c4", "1-1.1");  // not FTDI: never reported
    ASSERT_TRUE(Start());
    EXPECT_THAT(Events(1), ElementsAre("start appeared 1-1.4 A50285BI /run/fake-dev/ttyUSB0"));

    // The USB device's own event comes first and changes nothing; the tty's brings it in.
    m_sysfs.AddUsbSerialAt("ttyUSB1", "0403", "1-2");
    using namespace std::string_literals;
    Send("add@/devices/x/1-2\0ACTION=add\0SUBSYSTEM=usb\0"s);
    Send("libudev");
    Send(TtyEvent("add", "ttyUSB1"));
    EXPECT_THAT(Events(2), ElementsAre(::testing::_, "appeared 1-2  /run/fake-dev/ttyUSB1"));

    // A "remove" arrives while the tty's directory may still be there: gone all the same.
    Send(TtyEvent("remove", "ttyUSB0"));
    EXPECT_THAT(Events(3), ::testing::Contains("gone 1-1.4 A50285BI /run/fake-dev/ttyUSB0"));
    // Reported once, however many events follow.
    m_sysfs.Remove("ttyUSB0");
    Send(TtyEvent("remove", "ttyUSB0"));
    Send(TtyEvent("add", "ttyUSB1"));
    m_sysfs.Remove("ttyUSB1");
    Send(TtyEvent("remove", "ttyUSB1"));
    EXPECT_THAT(Events(4), ElementsAre(::testing::_, ::testing::_, ::testing::_,
                                       "gone 1-2  /run/fake-dev/ttyUSB1"));
    m_watcher->Stop();
    m_watcher->Stop();  // harmless
    EXPECT_FALSE(fs::exists(m_options.ueventSocket));
}

TEST_F(LinuxWatcherTest, ARemoveAndAnAddOfOneTtyInOneBatchReportTheNewAdapter) {
    m_sysfs.AddUsbSerialAt("ttyUSB0", "0403", "1-1.4", "A50285BI");
    ASSERT_TRUE(Start());
    ASSERT_THAT(Events(1), ElementsAre("start appeared 1-1.4 A50285BI /run/fake-dev/ttyUSB0"));
    // The watcher's thread is held inside the report of ttyUSB1, so that the next two events
    // wait in the socket and are read as one batch.
    Hold(true);
    m_sysfs.AddUsbSerialAt("ttyUSB1", "0403", "1-2");
    Send(TtyEvent("add", "ttyUSB1"));
    ASSERT_EQ(Events(2).size(), 2u);
    // Another adapter takes the name of the one pulled out.
    m_sysfs.Remove("ttyUSB0");
    m_sysfs.AddUsbSerialAt("ttyUSB0", "0403", "1-3", "FTNEW");
    Send(TtyEvent("remove", "ttyUSB0"));
    Send(TtyEvent("add", "ttyUSB0"));
    Hold(false);
    EXPECT_THAT(Events(4), ElementsAre(::testing::_, "appeared 1-2  /run/fake-dev/ttyUSB1",
                                       "gone 1-1.4 A50285BI /run/fake-dev/ttyUSB0",
                                       "appeared 1-3 FTNEW /run/fake-dev/ttyUSB0"));
    m_watcher->Stop();
}

// The stand-in for the kernel's socket is a path given in the environment: whatever else is
// found there (a records file named by mistake) is never removed.
TEST_F(LinuxWatcherTest, RemovesOnlyASocketAtItsPath) {
    std::ofstream(m_options.ueventSocket) << "records\n";
    std::string error;
    EXPECT_FALSE(m_watcher->Start([](const AdapterEvent&) {}, error));
    EXPECT_THAT(error, ::testing::HasSubstr("not a socket"));
    EXPECT_THAT(error, ::testing::HasSubstr(m_options.ueventSocket));
    ASSERT_TRUE(fs::is_regular_file(m_options.ueventSocket));

    // A socket left by a run that was killed is replaced; a file put in the socket's place
    // while the watcher runs stays when it stops.
    fs::remove(m_options.ueventSocket);
    {
        const int stale = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      m_options.ueventSocket.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    ASSERT_TRUE(Start());
    fs::remove(m_options.ueventSocket);
    std::ofstream(m_options.ueventSocket) << "records\n";
    m_watcher->Stop();
    std::ifstream kept(m_options.ueventSocket);
    std::string line;
    EXPECT_TRUE(std::getline(kept, line));
    EXPECT_EQ(line, "records");
}

TEST(LinuxWatcher, TheKernelsEventsCanBeListenedTo) {
    // No udev needed; an unprivileged user may listen. Nothing is plugged in meanwhile.
    FakeSysfs sysfs;
    WatcherOptions options;
    options.sysfsRoot = sysfs.Root();
    const std::unique_ptr<AdapterWatcher> watcher = MakeSystemAdapterWatcher(options);
    std::string error;
    ASSERT_TRUE(watcher->Start([](const AdapterEvent&) {}, error)) << error;
    watcher->Stop();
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
