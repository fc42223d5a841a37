// The adapter watcher on Windows: FTD2XX.dll's device list, read again every 500 ms.
//
// The library tells of no change by itself, so the list is read at a slow, fixed pace; the
// read asks only for each device's location and serial number, which the library gives
// without opening the device (a device whose port the station has open stays listed). The
// COM number needs the device opened, so it is asked once, when a location first appears.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "serial/AdapterLibrary_win32.h"
#include "serial/AdapterWatcher.h"
#include "serial/PortName.h"

namespace tamberlow {
namespace {

constexpr std::chrono::milliseconds kListPeriod{500};

class Ftd2xxAdapterWatcher final : public AdapterWatcher {
public:
    ~Ftd2xxAdapterWatcher() override { Stop(); }

    bool Start(Callback onEvent, std::string& error) override {
        if (!m_library.IsLoaded()) {
            error = m_library.LoadError();
            return false;
        }
        m_onEvent = std::move(onEvent);
        m_stopping = false;
        for (AdapterEvent event : AdapterChanges(m_known, List())) {
            event.atStart = true;
            m_onEvent(event);
        }
        m_thread = std::thread([this] { Watch(); });
        return true;
    }

    void Stop() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    // The adapters listed now. An adapter already known at its location keeps its device;
    // a new one is opened for its COM number (none: it has no port and is left out).
    std::vector<AdapterIdentity> List() {
        std::vector<AdapterIdentity> adapters;
        std::uint32_t count = 0;
        if (m_library.CountDevices(count) != 0) {
            return m_known;  // the list cannot be read now: nothing changed that we know of
        }
        for (std::uint32_t index = 0; index < count; ++index) {
            const int k = static_cast<int>(index);
            AdapterIdentity adapter{m_library.Location(k), m_library.SerialNumber(k), {}};
            for (const AdapterIdentity& known : m_known) {
                if (known.location == adapter.location && known.serial == adapter.serial) {
                    adapter.device = known.device;
                }
            }
            if (adapter.device.empty()) {
                AdapterHandle handle = nullptr;
                std::int32_t number = -1;
                if (m_library.OpenDevice(k, handle) == 0) {
                    if (m_library.GetComPortNumber(handle, number) != 0) {
                        number = -1;
                    }
                    m_library.CloseDevice(handle);
                }
                if (number < 1) {
                    continue;
                }
                adapter.device = LocalDevicePath(
                    {PortKind::ComNumber, static_cast<std::uint32_t>(number), {}, 0});
            }
            adapters.push_back(adapter);
        }
        return adapters;
    }

    void Watch() {
        std::unique_lock lock(m_mutex);
        while (!m_wake.wait_for(lock, kListPeriod, [this] { return m_stopping; })) {
            lock.unlock();
            for (const AdapterEvent& event : AdapterChanges(m_known, List())) {
                m_onEvent(event);
            }
            lock.lock();
        }
    }

    Ftd2xxAdapterLibrary m_library;
    Callback m_onEvent;
    std::vector<AdapterIdentity> m_known;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
};

}  // namespace

std::unique_ptr<AdapterWatcher> MakeSystemAdapterWatcher(const WatcherOptions& /*options*/) {
    return std::make_unique<Ftd2xxAdapterWatcher>();
}

}  // namespace tamberlow
