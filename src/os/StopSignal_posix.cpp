/*
 * Ends another thread's poll() early by means of a pipe watched beside the socket. Raise writes a
 * byte that nothing reads back, so the read end stays readable and later waits return Stopped at
 * once. Without a pipe both ends are -1, and ForSocket watches the socket alone.
 */
#include "os/StopSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tamberlow::os {

struct StopSignal::Os {
    int pipe[2] = {-1, -1};  // readable once raised
};

StopSignal::StopSignal() : m_os(std::make_unique<Os>()) {
    if (::pipe2(m_os->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_os->pipe[0] = m_os->pipe[1] = -1;
    }
}

StopSignal::~StopSignal() {
    for (int fd : m_os->pipe) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool StopSignal::Ready() const {
    return m_os->pipe[0] >= 0;
}

void StopSignal::Raise() {
    if (m_os->pipe[1] >= 0) {
        const char byte = 0;
        // The result can be ignored: if the pipe is full, it is readable already.
        [[maybe_unused]] const ssize_t written = ::write(m_os->pipe[1], &byte, 1);
    }
}

StopSignal::Wait StopSignal::ForSocket(int socket, bool forWrite, const StopSignal* stop,
                                       std::chrono::milliseconds limit) {
    const int stopFd = stop != nullptr ? stop->m_os->pipe[0] : -1;
    pollfd fds[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                     {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(limit.count()));
    if (ready < 0) {
        return errno == EINTR ? Wait::TimedOut : Wait::Failed;
    }
    // Looked at before the socket, so that a stop wins when both are ready.
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) {
        return Wait::Stopped;
    }
    // An error or hang-up on the socket also counts as Ready.
    return ready > 0 ? Wait::Ready : Wait::TimedOut;
}

}  // namespace tamberlow::os
