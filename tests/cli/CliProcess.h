// CliProcess: runs the real tamberlow-cli as a child process, as a user or a script would.
//
// stdout and stderr are captured through pipes; stderr can instead be a pseudo-terminal, to
// see what a person at a terminal sees. The child gets this process's environment plus the
// variables given.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::test {

struct CliResult {
    int exitCode = -1;  // 128 + n when ended by signal n; -1 when it had to be killed
    std::string out;
    std::string err;
};

struct CliOptions {
    std::map<std::string, std::string> env;  // set in the child's environment
    bool stderrOnTerminal = false;
    // A program that runs tamberlow-cli for us (e.g. {"runuser", "-u", "nobody", "--"}).
    std::vector<std::string> runner;
};

class CliProcess {
public:
    CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
    ~CliProcess();  // kills the child if it still runs
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Reads output until stdout holds `text`; false when it did not within `timeout`.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
    void Signal(int signal);
    // Reads to the end and waits for the exit; kills the child after `timeout`.
    CliResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    bool Pump(std::chrono::milliseconds timeout);  // false once both streams ended
    int m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    CliResult m_result;
};

// Runs tamberlow-cli to its end.
CliResult RunCli(const std::vector<std::string>& args, const CliOptions& options = {});

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tamberlow::test
