// ChildProcess: runs a program of ours (tamberlow-cli, tamberlow-board) as a child process,
// as a user or a script would, for the tests and the benchmark.
//
// stdout and stderr are read through pipes; stderr can instead be a pseudo-terminal, to see
// what a person at a terminal sees. The child gets this process's environment plus the
// variables given. A child still running when its object goes is killed (SIGKILL), so a
// failed test leaves nothing behind. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::test {

struct ProcessOptions {
    std::map<std::string, std::string> env;  // set in the child's environment
    bool stderrOnTerminal = false;
    bool stdinPipe = false;  // stdin a pipe that Input() writes to; else this process's stdin
    // A program that runs ours for us (e.g. {"runuser", "-u", "nobody", "--"}).
    std::vector<std::string> runner;
};

struct ProcessResult {
    int exitCode = -1;  // 128 + n when ended by signal n; -1 when it had to be killed
    std::string out;
    std::string err;
    double cpuSeconds = 0;  // the child's user and system time
};

class ChildProcess {
public:
    // Starts `command` (its first element the program: a path, or a name looked up in PATH).
    // Throws std::runtime_error when the process cannot be started.
    explicit ChildProcess(const std::vector<std::string>& command,
                          const ProcessOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }

    // Reads output until stdout holds `text`; false when it did not within `timeout`.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

    // The first line of stdout, without its line feed; empty when none came within `timeout`.
    std::string FirstLine(std::chrono::milliseconds timeout);

    void Signal(int signal);

    // Writes `text` to the child's stdin (ProcessOptions::stdinPipe); false when it could not.
    bool Input(std::string_view text);

    // Reads to the end of both streams and waits for the exit; kills the child when that
    // takes longer than `timeout`.
    ProcessResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    bool Pump(std::chrono::milliseconds timeout);  // false once both streams ended
    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    int m_inFd = -1;
    ProcessResult m_result;
};

// Runs `command` to its end.
ProcessResult RunProcess(const std::vector<std::string>& command,
                         const ProcessOptions& options = {});

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tamberlow::test
