// The adapter watcher on Linux: kernel uevents, and sysfs read again on each tty event.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "serial/AdapterLibrary_linux.h"
#include "serial/AdapterWatcher.h"
#include "serial/Uevent.h"

namespace tamberlow {
namespace {

constexpr unsigned kKernelGroup = 1;  // the kernel's own events (udev's are group 2)
constexpr int kReceiveBuffer = 1 << 20;  // a hub full of adapters sends many events at once

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

class UeventAdapterWatcher final : public AdapterWatcher {
public:
    explicit UeventAdapterWatcher(WatcherOptions options)
        : m_options(std::move(options)),
          m_library(m_options.sysfsRoot.empty() ? kSysfsRoot : m_options.sysfsRoot) {}
    ~UeventAdapterWatcher() override { Stop(); }

    bool Start(Callback onEvent, std::string& error) override {
        if (!OpenSocket(error)) {
            return false;
        }
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = ErrnoText("cannot make the watcher's pipe");
            CloseAll();
            return false;
        }
        m_wakeRead = wake[0];
        m_wakeWrite = wake[1];
        m_onEvent = std::move(onEvent);
        // Listening before the first look: an adapter plugged in between is seen either way.
        for (AdapterEvent event : AdapterChanges(m_known, Scan({}))) {
            event.atStart = true;
            m_onEvent(event);
        }
        m_thread = std::thread([this] { Watch(); });
        return true;
    }

    void Stop() override {
        if (m_thread.joinable()) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t written = ::write(m_wakeWrite, &byte, 1);
            m_thread.join();
        }
        CloseAll();
    }

private:
    bool OpenSocket(std::string& error) {
        if (m_options.ueventSocket.empty()) {
            m_socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                NETLINK_KOBJECT_UEVENT);
            if (m_socket < 0) {
                error = ErrnoText("cannot listen to the kernel's device events");
                return false;
            }
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
            sockaddr_nl address{};
            address.nl_family = AF_NETLINK;
            address.nl_groups = kKernelGroup;
            if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                error = ErrnoText("cannot listen to the kernel's device events");
                CloseAll();
                return false;
            }
            return true;
        }
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_socket < 0 || m_options.ueventSocket.size() >= sizeof address.sun_path) {
            error = "cannot listen for device events at " + m_options.ueventSocket;
            CloseAll();
            return false;
        }
        std::memcpy(address.sun_path, m_options.ueventSocket.c_str(),
                    m_options.ueventSocket.size() + 1);
        // A socket left there by a run that was killed is replaced; any other file is not
        // ours to remove (the path comes from the environment).
        struct stat found {};
        if (::lstat(address.sun_path, &found) == 0) {
            if (!S_ISSOCK(found.st_mode)) {
                error = "cannot listen for device events at " + m_options.ueventSocket +
                        ": it is not a socket, and is left as it is";
                CloseAll();
                return false;
            }
            ::unlink(address.sun_path);
        }
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = ErrnoText("cannot listen for device events at " + m_options.ueventSocket);
            CloseAll();
            return false;
        }
        m_bound = true;
        return true;
    }

    void CloseAll() {
        for (int* fd : {&m_socket, &m_wakeRead, &m_wakeWrite}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        // Only the socket this watcher bound, and only while a socket is still what is there.
        struct stat found {};
        if (m_bound && ::lstat(m_options.ueventSocket.c_str(), &found) == 0 &&
            S_ISSOCK(found.st_mode)) {
            ::unlink(m_options.ueventSocket.c_str());
        }
        m_bound = false;
    }

    // The FTDI adapters in sysfs now, but for the devices just removed (`removed`), whose
    // directories may outlive their "remove" events for a moment.
    std::vector<AdapterIdentity> Scan(const std::set<std::string>& removed) {
        std::vector<AdapterIdentity> adapters;
        for (const AdapterInfo& info : m_library.ListAdapters()) {
            if (info.device.empty() || removed.count(info.device) != 0) {
                continue;
            }
            std::string device = info.device;
            if (!m_options.devRoot.empty() && device.rfind("/dev/", 0) == 0) {
                device = m_options.devRoot + device.substr(4);
            }
            adapters.push_back({info.location, info.serialNumber, device});
        }
        return adapters;
    }

    void Watch() {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        char message[8192];
        for (;;) {
            // Asleep until the kernel sends an event or Stop() wakes us: no polling.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            bool rescan = false;
            // The ttys whose last event in this batch is a removal: their directories may
            // outlive the event for a moment. One removed and added again (a new adapter
            // that got the same name) is there.
            std::set<std::string> removed;
            for (;;) {
                const ssize_t size = ::recv(m_socket, message, sizeof message, 0);
                if (size < 0) {
                    // ENOBUFS: events were lost; sysfs tells what is there now.
                    rescan = rescan || errno == ENOBUFS;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        break;
                    }
                    if (errno != ENOBUFS && errno != EINTR) {
                        break;
                    }
                    continue;
                }
                const std::optional<Uevent> event =
                    ParseUevent(std::string_view(message, static_cast<std::size_t>(size)));
                if (!event || !ConcernsSerialPorts(*event)) {
                    continue;
                }
                rescan = true;
                if (!event->devname.empty()) {
                    const std::string device = "/dev/" + event->devname;
                    if (event->action == "remove") {
                        removed.insert(device);
                    } else {
                        removed.erase(device);
                    }
                }
            }
            if (rescan) {
                for (const AdapterEvent& event : AdapterChanges(m_known, Scan(removed))) {
                    m_onEvent(event);
                }
            }
        }
    }

    const WatcherOptions m_options;
    SysfsAdapterLibrary m_library;
    Callback m_onEvent;
    std::vector<AdapterIdentity> m_known;
    std::thread m_thread;
    int m_socket = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    bool m_bound = false;  // the stand-in socket at m_options.ueventSocket is this watcher's
};

}  // namespace

std::unique_ptr<AdapterWatcher> MakeSystemAdapterWatcher(const WatcherOptions& options) {
    return std::make_unique<UeventAdapterWatcher>(options);
}

}  // namespace tamberlow
