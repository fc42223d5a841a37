/*
 * Runs a command-line program as a child process and captures its stdout, stderr and exit code.
 * The constructor spawns the child; WaitForOutput and Finish then both call Pump, which moves
 * bytes from the two descriptors into m_result. A descriptor of -1 marks a stream that has ended,
 * and an m_pid of -1 a child already reaped. Finish reaps the child, so it comes last.
 */
#include "CliProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tamberlow::test {
namespace {

using Steady = std::chrono::steady_clock;

// Reads errno when it throws, so nothing that may change errno can come between the failing call
// and this one.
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

CliProcess::CliProcess(const std::vector<std::string>& args, const CliOptions& options) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of the spawned program; the copies dup2 makes on
    // stdout and stderr lack the flag and survive.
    Check(pipe2(out, O_CLOEXEC) == 0, "pipe");
    if (options.stderrOnTerminal) {
        OpenTerminal(err[0], err[1]);
    } else {
        Check(pipe2(err, O_CLOEXEC) == 0, "pipe");
    }

    // The runner goes first, so it receives the program as arguments: {"sh", "-c", script, "sh"}
    // with args {"demo"} gives sh -c script sh, the program's path, demo.
    std::vector<std::string> argStrings = options.runner;
    argStrings.push_back(TAMBERLOW_CLI_PATH);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argStrings, which must not change until the spawn.
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited variables that the options override are dropped, so the child sees one value
        // for each such name.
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
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, reading would never reach the end of the stream.
    close(out[1]);
    close(err[1]);
    m_outFd = out[0];
    m_errFd = err[0];
    if (spawned != 0) {
        // posix_spawnp returns its error number, and Check reads errno.
        errno = spawned;
        Check(false, ("posix_spawn " + argStrings.front()).c_str());
    }
    m_pid = pid;
}

CliProcess::~CliProcess() {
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
}

bool CliProcess::Pump(std::chrono::milliseconds timeout) {
    // poll skips negative descriptors, so an ended stream can keep its slot.
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    if (m_outFd < 0 && m_errFd < 0) {
        return false;
    }
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
        // True means a stream was open on entry, not that data came.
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

bool CliProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const Steady::time_point end = Steady::now() + timeout;
    // Searches all the output so far, so text that came earlier or was split between reads is
    // found.
    while (m_result.out.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
        if (left.count() <= 0 || !Pump(left)) {
            return m_result.out.find(text) != std::string::npos;
        }
    }
    return true;
}

void CliProcess::Signal(int signal) {
    if (m_pid > 0) {
        kill(m_pid, signal);
    }
}

CliResult CliProcess::Finish(std::chrono::milliseconds timeout) {
    const Steady::time_point end = Steady::now() + timeout;
    while (Steady::now() < end && Pump(std::chrono::milliseconds(100))) {
    }
    bool killed = false;
    // A stream still open here means that the deadline passed first.
    if (m_outFd >= 0 || m_errFd >= 0) {
        kill(m_pid, SIGKILL);
        killed = true;
    }
    int status = 0;
    waitpid(m_pid, &status, 0);
    // Stops Signal and the destructor from signalling a process id the system may have reused.
    m_pid = -1;
    if (killed) {
        m_result.exitCode = -1;
    } else if (WIFEXITED(status)) {
        m_result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The shell's convention: SIGINT, 2, gives 130.
        m_result.exitCode = 128 + WTERMSIG(status);
    }
    return m_result;
}

CliResult RunCli(const std::vector<std::string>& args, const CliOptions& options) {
    return CliProcess(args, options).Finish();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": a final newline adds no empty line.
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
