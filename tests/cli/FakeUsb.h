// The fake USB side of the station's tests: tamberlow-board processes presented as FTDI
// adapters through a fake sysfs tree (TAMBERLOW_SYSFS_ROOT) whose ttyUSBk nodes, in a fake
// /dev (TAMBERLOW_DEV_ROOT), lead to the boards' pseudo-terminals, and device events sent in
// the kernel's form to the socket that stands in for the kernel's (TAMBERLOW_UEVENT_SOCKET).
// Used by the command line's tests and the station window's.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CliProcess.h"
#include "TestFiles.h"

namespace tamberlow::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A tamberlow-board process and every byte of every block it received.
class Board {
public:
    Board(const TempDir& dir, const std::vector<std::string>& options) {
        static int counter = 0;
        m_record = dir.Path("board-" + std::to_string(counter++) + ".txt");
        std::vector<std::string> command{TAMBERLOW_BOARD_PROGRAM, "--quiet", "--stay",
                                         "--record", m_record};
        command.insert(command.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(command);
        m_port = m_process->FirstLine(std::chrono::seconds(5));
    }
    const std::string& Port() const { return m_port; }
    Bytes Received() const {
        Bytes all;
        std::ifstream in(m_record);
        unsigned value = 0;
        while (in >> std::hex >> value) {
            all.push_back(static_cast<std::uint8_t>(value));
        }
        return all;
    }

private:
    std::string m_record;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_port;
};

// The fake USB side: adapters plugged in and pulled out at locations.
class FakeUsb {
public:
    FakeUsb() { fs::create_directories(Root() + "/sys/class/tty"); fs::create_directories(Root() + "/dev"); }

    // An FTDI adapter at `location` whose port ttyUSBk leads to `port`; the event is sent
    // only with `announce` (one plugged in before the station starts needs none).
    void Plug(int k, const std::string& location, const std::string& serial,
              const std::string& port, bool announce = true) {
        const std::string tty = "ttyUSB" + std::to_string(k);
        const fs::path usb = Root() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + location;
        const fs::path dir = usb / (location + ":1.0") / tty;
        fs::create_directories(dir);
        std::ofstream(usb / "idVendor") << "0403\n";
        if (!serial.empty()) {
            std::ofstream(usb / "serial") << serial << "\n";
        }
        fs::create_directories(Root() + "/sys/class/tty/" + tty);
        fs::create_directory_symlink(dir, Root() + "/sys/class/tty/" + tty + "/device");
        fs::create_symlink(port, Root() + "/dev/" + tty);
        if (announce) {
            Send("add", tty);
        }
    }
    void Unplug(int k) {
        const std::string tty = "ttyUSB" + std::to_string(k);
        fs::remove_all(fs::canonical(Root() + "/sys/class/tty/" + tty + "/device"));
        fs::remove_all(Root() + "/sys/class/tty/" + tty);
        fs::remove(Root() + "/dev/" + tty);
        Send("remove", tty);
    }
    void Send(const std::string& action, const std::string& tty) {
        const std::string message = action + "@/devices/x/" + tty + "/tty/" + tty +
                                    std::string(1, '\0') + "ACTION=" + action + '\0' +
                                    "SUBSYSTEM=tty" + '\0' + "DEVNAME=" + tty + '\0';
        // The station binds the socket once it watches.
        for (int k = 0; k < 500 && !fs::exists(Socket()); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Socket().c_str());
        EXPECT_EQ(::sendto(fd, message.data(), message.size(), 0,
                           reinterpret_cast<sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(message.size()));
        ::close(fd);
    }
    CliOptions Env(bool stdinPipe = false) const {
        return {.env = {{"TAMBERLOW_SYSFS_ROOT", Root() + "/sys"},
                        {"TAMBERLOW_DEV_ROOT", Root() + "/dev"},
                        {"TAMBERLOW_UEVENT_SOCKET", Socket()}},
                .stdinPipe = stdinPipe};
    }
    std::string Root() const { return m_dir.Path("usb"); }
    std::string Socket() const { return Root() + "/uevents"; }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
};

}  // namespace tamberlow::test
