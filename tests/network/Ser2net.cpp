/*
 * Runs ser2net as a child process on loopback ports and tears it down again. Start() picks free
 * ports, writes the configuration, spawns the program and polls the kernel's socket table until
 * every port listens, retrying with fresh ports if that fails. m_pid ties the methods together: it
 * is positive only while a child has yet to be reaped, and Stop() does nothing otherwise. The
 * configuration and log files outlive the child, so Log() still works after Stop(); the destructor
 * removes them.
 */
#include "Ser2net.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Loopback.h"

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the child this
// process's environment.
extern char** environ;

namespace tamberlow::testing {
namespace {

// True when /proc/net/tcp lists 127.0.0.1:port as listening (state 0A). Watching the table
// rather than connecting keeps the check from being a client of ser2net.
bool ListensOnLoopback(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    // The table's heading line needs no special case, as its second word never equals an address.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string Ser2netProgram() {
    for (const char* candidate : {"/usr/sbin/ser2net", "/usr/bin/ser2net"}) {
        if (access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

Ser2net::~Ser2net() {
    Stop();
    std::error_code ignored;
    // An empty path means Start() never got as far as naming its files. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    if (!m_configPath.empty()) {
        std::filesystem::remove(m_configPath, ignored);
    }
    if (!m_logPath.empty()) {
        std::filesystem::remove(m_logPath, ignored);
    }
}

bool Ser2net::Start(const std::vector<std::string>& devices, const Ser2netOptions& options,
                    std::string* error) {
    const std::string program = Ser2netProgram();
    if (program.empty()) {
        if (error != nullptr) {
            *error = "ser2net is not installed (scripts/install-deps installs it)";
        }
        return false;
    }
    static int s_counter = 0;
    // The process id separates test programs running at once, and the counter separates instances
    // within one program.
    const std::string stem = (std::filesystem::temp_directory_path() /
                              ("tamberlow-ser2net-" + std::to_string(getpid()) + "-" +
                               std::to_string(s_counter++)))
                                 .string();
    m_configPath = stem + ".yaml";
    m_logPath = stem + ".log";

    // A port the kernel just gave out and took back may be taken by someone else before
    // ser2net binds it: then ser2net does not listen, and another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Listeners held until all ports are chosen, so that no two are the same.
        std::vector<Listener> held(devices.size());
        m_ports.clear();
        std::ofstream config(m_configPath);
        config << "%YAML 1.1\n---\n";
        for (std::size_t i = 0; i < devices.size(); ++i) {
            m_ports.push_back(held[i].Port());
            config << "connection: &board" << i << "\n"
                   << "  accepter: telnet" << (options.rfc2217 ? "(rfc2217)" : "")
                   << ",tcp,127.0.0.1," << m_ports[i] << "\n"
                   << "  connector: serialdev," << devices[i] << ",115200n81,local\n"
                   << "  options:\n"
                   << "    chardelay: " << (options.chardelay ? "true" : "false") << "\n";
        }
        // Closing flushes the YAML to disk before ser2net reads it, and clearing `held` gives up
        // the ports so that ser2net can bind them.
        config.close();
        held.clear();

        std::vector<std::string> args = {program, "-c", m_configPath, "-n", "-d", "-u"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // These pointers reach into the strings of `args`, which must stay unchanged until
            // posix_spawn returns.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Actions run in the order added, so stdout is already the log when stderr is duplicated
        // from it. O_TRUNC leaves only the latest attempt's output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int spawned =
            posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns an error number rather than setting errno. Other ports would not
        // cure this failure, so there is no retry.
        if (spawned != 0) {
            m_pid = -1;
            if (error != nullptr) {
                *error = "cannot start " + program;
            }
            return false;
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (const std::uint16_t port : m_ports) {
                all = all && ListensOnLoopback(port);
            }
            if (all) {
                return true;
            }
            int status = 0;
            // A child that has exited is reaped here, so m_pid is cleared and the Stop() below has
            // nothing to signal.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
    }
    if (error != nullptr) {
        *error = "ser2net did not listen on its ports; its output:\n" + Log();
    }
    return false;
}

void Ser2net::Stop(int signal) {
    // The guard matters because kill() takes 0 as the caller's process group and -1 as every
    // process it may signal.
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, signal);
    int status = 0;
    // ser2net ends within milliseconds of SIGTERM; a stuck one is killed after 5 s.
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i) {
        reaped = waitpid(m_pid, &status, WNOHANG) == m_pid;
        if (!reaped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // After 500 polls of 10 ms the child gets SIGKILL, which it cannot ignore, so the blocking
    // wait can be relied on to end.
    if (!reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

std::string Ser2net::Url(std::size_t index) const {
    // Port() uses at(), so an index beyond the started devices throws std::out_of_range.
    return "rfc2217://127.0.0.1:" + std::to_string(Port(index));
}

std::string Ser2net::Log() const {
    // If the log cannot be opened, nothing is copied and the result is an empty string.
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tamberlow::testing
