// Uevent: one message of the Linux kernel's device events (NETLINK_KOBJECT_UEVENT).
//
// The kernel sends each event as one datagram: a header "ACTION@DEVPATH", then
// "KEY=VALUE" fields, each ended by a NUL byte:
//   add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.0/ttyUSB0/tty/ttyUSB0\0
//   ACTION=add\0DEVPATH=...\0SUBSYSTEM=tty\0MAJOR=188\0MINOR=0\0DEVNAME=ttyUSB0\0SEQNUM=4711\0
// udev re-sends events on another group with a "libudev" header and a binary body; those
// are not read here (the watcher listens to the kernel's group only, and needs no udev).
// Parsing is plain C++, so that it is tested on every OS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow {

struct Uevent {
    std::string action;     // "add", "remove", "bind", "change", ...
    std::string devpath;    // under /sys, "/devices/..."
    std::string subsystem;  // "tty", "usb", "usb-serial", ...; empty when the event has none
    std::string devname;    // the node under /dev ("ttyUSB0"); empty when the device has none
};

// The event in `message` (one datagram); nullopt when it is not a kernel event (no
// "ACTION@DEVPATH" header, a "libudev" message, an empty action or path).
std::optional<Uevent> ParseUevent(std::string_view message);

// True when the event may change which USB serial ports exist: a tty device added or
// removed. Everything else (USB devices and interfaces, bind, change) is left alone; the tty
// comes last when an adapter is plugged in, once its node is there.
bool ConcernsSerialPorts(const Uevent& event);

}  // namespace tamberlow
