#include "serial/PortInterrupter.h"

#include <thread>

namespace tamberlow {

static_assert(std::atomic<SerialPort*>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The order of the stores and loads is what makes it safe (all sequentially consistent):
// Interrupt() counts itself in before it loads the port, and Detach() clears the port
// before it looks at the count. So an Interrupt() that still got the port is counted when
// Detach() looks, and one that is not counted will find no port. Likewise Attach() stores
// the port before it looks at the flag, and Interrupt() sets the flag before it looks at
// the port: at least one of them interrupts the new port.
void PortInterrupter::Attach(SerialPort& port) {
    m_port.store(&port);
    if (m_interrupted.load()) {
        port.Interrupt();
    }
}

void PortInterrupter::Detach() {
    m_port.store(nullptr);
    while (m_users.load() != 0) {
        std::this_thread::yield();
    }
}

void PortInterrupter::Interrupt() {
    m_interrupted.store(true);
    m_users.fetch_add(1);
    if (SerialPort* port = m_port.load(); port != nullptr) {
        port->Interrupt();
    }
    m_users.fetch_sub(1);
}

}  // namespace tamberlow
