/*
 * Starts a program with posix_spawnp, gathers its two output streams into strings and turns its
 * end into an exit code. Pump does the reading: WaitForOutput and Finish call it in loops with
 * deadlines of their own, and it appends to m_result, so nothing is drained between such calls. A
 * descriptor of -1 means closed or never opened, and a positive m_pid means a child not yet
 * reaped. Finish resets m_pid once it has reaped the child, which keeps Signal and the destructor
 * from touching a process id that may since belong to another process.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tamberlow::test {
namespace {

using Steady = std::chrono::steady_clock;

// Reads errno, so it must directly follow the failing call; code that gets its error another way
// has to set errno first.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

// A pseudo-terminal for the child's stderr: the master stays here, the slave goes there.
void OpenTerminal(int& master, int& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "posix_openpt");
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(slave >= 0, "open pseudo-terminal");
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command, const ProcessOptions& options) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the original descriptors out of the child, which should hold just the
    // copies made by the dup2 actions below.
    Check(pipe2(out, O_CLOEXEC) == 0, "pipe");
    if (options.stderrOnTerminal) {
        OpenTerminal(err[0], err[1]);
    } else {
        Check(pipe2(err, O_CLOEXEC) == 0, "pipe");
    }

    std::vector<std::string> argStrings = options.runner;
    argStrings.insert(argStrings.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        // These pointers refer into argStrings, which must not grow or change until the spawn is
        // done.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An inherited entry gives way to an option of the same name, so no name from options.env
        // appears twice: with env {"LANG": "C"}, the entry "LANG=de_DE" is cut at '=' to "LANG"
        // and dropped, then "LANG=C" is added.
        if (!options.env.contains(entry.substr(0, entry.find('=')))) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.env) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    int in[2] = {-1, -1};
    if (options.stdinPipe) {
        Check(pipe2(in, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or reading would never reach the end of the stream
    // after the child exits.
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) {
        close(in[0]);
        m_inFd = in[1];
    }
    if (spawned != 0) {
        // No destructor runs for an object whose constructor throws: close the pipes here.
        close(out[0]);
        close(err[0]);
        // posix_spawnp returns its error instead of setting errno; storing it after the close
        // calls keeps them from overwriting it.
        errno = spawned;
        Check(false, ("posix_spawn " + argStrings.front()).c_str());
    }
    m_outFd = out[0];
    m_errFd = err[0];
    m_pid = pid;
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_outFd >= 0) {
        close(m_outFd);
    }
    if (m_errFd >= 0) {
        close(m_errFd);
    }
    if (m_inFd >= 0) {
        close(m_inFd);
    }
}

bool ChildProcess::Input(std::string_view text) {
    return m_inFd >= 0 && write(m_inFd, text.data(), text.size()) ==
                              static_cast<ssize_t>(text.size());
}

// Does one round of poll and at most one read per stream. A timeout or an interrupted poll also
// returns true, so callers must check their own deadline.
bool ChildProcess::Pump(std::chrono::milliseconds timeout) {
    // poll ignores a negative descriptor and leaves its revents at 0, so one stream can end while
    // the other is still read.
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (m_outFd < 0 && m_errFd < 0) {
        return false;
    }
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
        return true;
    }
    std::string* sinks[2] = {&m_result.out, &m_result.err};
    int* owners[2] = {&m_outFd, &m_errFd};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // End of a pipe, or EIO from a terminal whose last slave closed.
            close(fds[i].fd);
            *owners[i] = -1;
        }
    }
    return true;
}

// Searches everything gathered so far, so text that arrived during an earlier call is found at
// once.
bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const Steady::time_point end = Steady::now() + timeout;
    while (m_result.out.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
        if (left.count() <= 0 || !Pump(left)) {
            return m_result.out.find(text) != std::string::npos;
        }
    }
    return true;
}

void ChildProcess::Signal(int signal) {
    if (m_pid > 0) {
        kill(m_pid, signal);
    }
}

ProcessResult ChildProcess::Finish(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) {
        return m_result;
    }
    const Steady::time_point end = Steady::now() + timeout;
    // Short slices let the deadline be checked again even while the child is silent.
    while (Steady::now() < end && Pump(std::chrono::milliseconds(100))) {
    }
    int status = 0;
    rusage usage{};
    pid_t ended = 0;
    // wait4 runs before the clock is looked at, so a child that has already exited is reaped
    // normally even if reading used up the whole timeout.
    while ((ended = wait4(m_pid, &status, WNOHANG, &usage)) == 0 && Steady::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool killed = ended != m_pid;
    if (killed) {
        kill(m_pid, SIGKILL);
        wait4(m_pid, &status, 0, &usage);
    }
    m_pid = -1;
    m_result.cpuSeconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (killed) {
        m_result.exitCode = -1;
    } else if (WIFEXITED(status)) {
        m_result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by SIGTERM, signal 15, gives 143.
        m_result.exitCode = 128 + WTERMSIG(status);
    }
    return m_result;
}

std::string ChildProcess::FirstLine(std::chrono::milliseconds timeout) {
    if (!WaitForOutput("\n", timeout)) {
        return {};
    }
    return m_result.out.substr(0, m_result.out.find('\n'));
}

ProcessResult RunProcess(const std::vector<std::string>& command, const ProcessOptions& options) {
    return ChildProcess(command, options).Finish();
}

// A final line feed adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tamberlow::test
