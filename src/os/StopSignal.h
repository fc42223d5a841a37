// StopSignal: lets one thread end another's wait for a socket at once (the record
// forwarder's connect, when the sink stops). One implementation per OS, chosen by CMake:
// POSIX a pipe watched with poll(), Windows an event checked between short select() waits.
#pragma once

#include <chrono>
#include <memory>

namespace tamberlow::os {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // False when the OS could not make the signal; Raise and the waits then do nothing
    // beyond what they would without a stop.
    bool Ready() const;

    // Wakes every present and later wait; from any thread.
    void Raise();

    enum class Wait { Ready, Stopped, TimedOut, Failed };

    // Waits until `socket` (libpq's PQsocket) can be read (`forWrite` false) or written,
    // the signal is raised (`stop` may be null: no signal), or `limit` passes.
    static Wait ForSocket(int socket, bool forWrite, const StopSignal* stop,
                          std::chrono::milliseconds limit);

private:
    struct Os;
    std::unique_ptr<Os> m_os;
};

}  // namespace tamberlow::os
