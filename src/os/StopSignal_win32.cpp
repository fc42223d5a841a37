#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <algorithm>

#include "os/StopSignal.h"

namespace tamberlow::os {

// A manual-reset event: once raised it stays raised. A socket and an event cannot be waited
// for together without tying the socket to an event (WSAEventSelect), which would change
// the socket libpq owns; the wait looks at the event between select() waits of at most
// kSlice instead.
struct StopSignal::Os {
    HANDLE event = nullptr;
};

namespace {
constexpr std::chrono::milliseconds kSlice{50};
}

StopSignal::StopSignal() : m_os(std::make_unique<Os>()) {
    m_os->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

StopSignal::~StopSignal() {
    if (m_os->event != nullptr) {
        CloseHandle(m_os->event);
    }
}

bool StopSignal::Ready() const {
    return m_os->event != nullptr;
}

void StopSignal::Raise() {
    if (m_os->event != nullptr) {
        SetEvent(m_os->event);
    }
}

StopSignal::Wait StopSignal::ForSocket(int socket, bool forWrite, const StopSignal* stop,
                                       std::chrono::milliseconds limit) {
    const HANDLE event = stop != nullptr ? stop->m_os->event : nullptr;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
            return Wait::Stopped;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::chrono::milliseconds slice =
            std::max(std::chrono::milliseconds(0), std::min(left, kSlice));
        fd_set sockets;
        FD_ZERO(&sockets);
        FD_SET(static_cast<SOCKET>(socket), &sockets);
        // A connect that fails shows in the exception set, not the write set.
        fd_set failures;
        FD_ZERO(&failures);
        FD_SET(static_cast<SOCKET>(socket), &failures);
        timeval wait{0, static_cast<long>(slice.count() * 1000)};
        const int ready = select(0, forWrite ? nullptr : &sockets, forWrite ? &sockets : nullptr,
                                 &failures, &wait);
        if (ready == SOCKET_ERROR) {
            return Wait::Failed;
        }
        if (ready > 0) {
            return Wait::Ready;
        }
        if (left <= kSlice) {
            return Wait::TimedOut;
        }
    }
}

}  // namespace tamberlow::os
