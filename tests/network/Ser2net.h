// Ser2net: a real ser2net (Debian package ser2net, 4.3) serving one serial device on
// 127.0.0.1, started in the foreground by a test and stopped by it.
//
// The configuration is written to a temporary YAML file:
//   connection: &board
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

    // Serves `device`; false with `error` set when ser2net is missing or does not listen
    // within 5 s.
    bool Start(const std::string& device, const Ser2netOptions& options = {},
               std::string* error = nullptr);
    // Ends ser2net with `signal` and waits for it; its connections close.
    void Stop(int signal = 15);
    bool Running() const { return m_pid > 0; }

    std::uint16_t Port() const { return m_port; }
    // "rfc2217://127.0.0.1:PORT"
    std::string Url() const;
    std::string Log() const;

private:
    bool Listening() const;

    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_configPath;
    std::string m_logPath;
};

// The ser2net program, or empty when it is not installed.
std::string Ser2netProgram();

}  // namespace tamberlow::testing
