// AdapterWatcher: FTDI adapters as they are plugged in and pulled out.
//
// A watcher reports events with the adapter's identity: "appeared" when an adapter is there
// that was not, "gone" when one that was is no longer. At Start() it reports every adapter
// already present as appeared, marked `atStart`. The events are hints, not the truth of the
// slot's life: an adapter may be reported appeared twice, and gone without ever having been
// reported appeared; whoever listens keeps its own state by location and identity (the
// station does, Station.h).
//
// One implementation per OS, made by MakeSystemAdapterWatcher():
//   Linux    kernel uevents (a NETLINK_KOBJECT_UEVENT socket, which needs no udev): on each
//            event of a tty device, sysfs is read again (AdapterLibrary_linux.h) and
//            compared with what was there; a tty's "remove" makes its adapter gone at once.
//            The thread sleeps in poll() until the kernel sends something: no polling.
//   Windows  FTD2XX.dll's device list, read every 500 ms (the library tells of no change
//            by itself); a new location's COM number is asked once, when it appears.
// Tests script their own watcher.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow {

// Who an adapter is.
struct AdapterIdentity {
    std::string location;  // its physical USB location: Linux "1-1.4" (bus-port path),
                           // Windows FTD2XX.dll's location id ("0x2131"); the slot's name
    std::string serial;    // its USB serial number ("A50285BI"); empty when it has none
    std::string device;    // its port's device ("/dev/ttyUSB0", "\\.\COM3")
    bool operator==(const AdapterIdentity&) const = default;
};

// Whether two texts name one USB location. A location typed by a person (--slot, a slot
// names file) may differ in case from the system's spelling: Windows' location ids are hex
// ("0x300A" and "0x300a" are one place); Linux's bus-port paths have no letters.
inline bool SameLocation(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

enum class AdapterChange { Appeared, Gone };

struct AdapterEvent {
    AdapterChange change = AdapterChange::Appeared;
    AdapterIdentity adapter;
    bool atStart = false;  // reported by Start(): the adapter was there before watching began
};

class AdapterWatcher {
public:
    using Callback = std::function<void(const AdapterEvent&)>;

    virtual ~AdapterWatcher() = default;

    // Starts watching: reports the adapters present now (atStart, from within Start()), then
    // every change from the watcher's own thread, each through `onEvent`, one event at a
    // time, until Stop() returns. False when the system's events cannot be watched; `error` says
    // why and nothing is reported.
    virtual bool Start(Callback onEvent, std::string& error) = 0;

    // Stops watching; no event is reported once it returns. Stopping twice is harmless.
    virtual void Stop() = 0;
};

struct WatcherOptions {
    std::string sysfsRoot;  // Linux: replaces "/sys" (tests build fake trees)
    std::string devRoot;    // Linux: replaces "/dev" in the devices reported
    // Linux: instead of the kernel's uevents, datagrams in the kernel's uevent form sent to
    // an AF_UNIX datagram socket bound at this path (tests send their own); empty: the
    // kernel's.
    std::string ueventSocket;
};

// The events that lead from the adapters `known` to those seen `now` (each compared whole:
// an adapter whose device or serial number changed at one location is gone and another has
// appeared): first every "gone", then every "appeared", each in its list's order. `known`
// becomes `now`.
std::vector<AdapterEvent> AdapterChanges(std::vector<AdapterIdentity>& known,
                                         const std::vector<AdapterIdentity>& now);

// The watcher of the OS the program runs on. Never null.
std::unique_ptr<AdapterWatcher> MakeSystemAdapterWatcher(const WatcherOptions& options = {});

}  // namespace tamberlow
