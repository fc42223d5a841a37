// PortInterrupter: Ctrl-C's way to the port of a download, whether that port is still
// opening, open, or already closed and gone.
//
// A front end keeps one per download (one per board). Interrupt() may come at any moment:
// from a signal handler, or from another thread (a Windows console handler runs on a thread
// of its own, and a station stops its boards from its main thread). It interrupts the port
// attached at that moment (SerialPort::Interrupt()) and is remembered: a port attached
// later is interrupted as it is attached, and Interrupted() tells the download to stop
// (Flag() is the cancel flag for Downloader::SetCancelFlag).
//
// The one who owns the port attaches it while it may block (OpenPort() attaches the port
// it is opening; the front end attaches the open port for the download) and detaches it
// before closing and freeing it. Detach() returns only once no Interrupt() is still inside
// the port, so the port may be freed right after: the handler never reaches a port that
// is gone.
//
// Lock-free (three atomics), so Interrupt() is async-signal-safe. Detach() waits by yielding
// while another thread is inside the port's Interrupt() (a store and a write() of one byte);
// a signal handler that runs on the detaching thread itself ends before Detach() goes on.
#pragma once

#include <atomic>

#include "serial/SerialPort.h"

namespace tamberlow {

class PortInterrupter {
public:
    PortInterrupter() = default;
    PortInterrupter(const PortInterrupter&) = delete;
    PortInterrupter& operator=(const PortInterrupter&) = delete;

    // Makes `port` the one Interrupt() reaches, until Detach(); interrupts it at once when
    // Interrupt() has already been called.
    void Attach(SerialPort& port);

    // No port is reached any more; returns once no Interrupt() is still using the old one.
    void Detach();

    // Interrupts the attached port, if any, and every port attached from now on.
    // Async-signal-safe; any thread.
    void Interrupt();

    // True once Interrupt() has been called (until Reset()).
    bool Interrupted() const { return m_interrupted.load(); }
    const std::atomic<bool>& Flag() const { return m_interrupted; }

    // Forgets an earlier Interrupt(), for the next download. Not while a port is attached.
    void Reset() { m_interrupted.store(false); }

private:
    std::atomic<SerialPort*> m_port{nullptr};
    std::atomic<int> m_users{0};  // Interrupt() calls that may be using m_port
    std::atomic<bool> m_interrupted{false};
};

}  // namespace tamberlow
