// Ser2net: a real ser2net (Debian package ser2net, 4.3) serving serial devices on
// 127.0.0.1, each on a TCP port of its own, started in the foreground by a test or a
// benchmark and stopped by it.
//
// The configuration is written to a temporary YAML file, one connection per device:
//   connection: &board0
//     accepter: telnet(rfc2217),tcp,127.0.0.1,PORT     (telnet,tcp,... without rfc2217)
//     connector: serialdev,DEVICE,115200n81,local
//     options:
//       chardelay: false
// and ser2net runs as `ser2net -c FILE -n -d -u` (no daemon, log to stdout, no UUCP lock
// files), its output kept for Log(). Start() returns once ser2net listens.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tamberlow::testing {

struct Ser2netOptions {
    bool rfc2217 = true;     // false: plain Telnet, which refuses the COM-PORT-OPTION
    bool chardelay = false;  // ser2net's own default is true: it holds device output back
                             // for at least 1 ms, hoping for more
};

class Ser2net {
public:
    Ser2net() = default;
    ~Ser2net();  // stops ser2net
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // Serves `devices`; false with `error` set when ser2net is missing or does not listen
    // on every port within 5 s.
    bool Start(const std::vector<std::string>& devices, const Ser2netOptions& options = {},
               std::string* error = nullptr);
    bool Start(const std::string& device, const Ser2netOptions& options = {},
               std::string* error = nullptr) {
        return Start(std::vector<std::string>{device}, options, error);
    }
    // Ends ser2net with `signal` and waits for it; its connections close.
    void Stop(int signal = 15);
    bool Running() const { return m_pid > 0; }

    // The TCP port of device `index`, and its name "rfc2217://127.0.0.1:PORT".
    std::uint16_t Port(std::size_t index = 0) const { return m_ports.at(index); }
    std::string Url(std::size_t index = 0) const;
    std::string Log() const;

private:
    pid_t m_pid = -1;
    std::vector<std::uint16_t> m_ports;
    std::string m_configPath;
    std::string m_logPath;
};

// The ser2net program, or empty when it is not installed.
std::string Ser2netProgram();

}  // namespace tamberlow::testing
