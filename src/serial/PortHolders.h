// PortHolders: which other programs hold a serial device open. A local port looks for them
// before it opens the device (ComPort_posix.cpp), so that a port in use is refused without
// being touched: opening a terminal raises DTR and RTS, which resets a board that another
// program is talking to. The command line names them in its message.
//
// Linux (PortHolders_linux.cpp): the processes whose open files (/proc/PID/fd/*) include
// the device, compared by the file they lead to, so that a name reached through a link
// (/dev/serial/by-id/...) finds a holder that opened /dev/ttyUSB0. Only the processes whose
// descriptors this user may read are seen: another user's program stays hidden unless the
// caller is root. This process is never listed (with several boards at once each of its
// ports is a device of its own), and neither is a process that also holds the master side
// of the same pseudo-terminal (/proc/PID/fdinfo's tty-index): that is the terminal's other
// end, a virtual board keeping its slave open between hosts, not a user of the port.
// One look costs a stat() per open descriptor of every process this user may see, and it
// runs on every open: 23 ms a look for 160 processes with 970 descriptors on a small,
// busy virtual machine where a system call costs about 10 us.
// Windows (PortHolders_win32.cpp): the system does not tell which process holds a COM
// port, so the list is always empty.
#pragma once

#include <string>
#include <vector>

namespace tamberlow {

struct PortHolder {
    int pid = 0;
    std::string commandLine;  // its arguments joined by blanks; "" when it cannot be read
};

// The processes that hold `device` open, lowest process id first. `procRoot` is where the
// process table is read ("/proc"); tests give a fake tree.
std::vector<PortHolder> FindPortHolders(const std::string& device,
                                        const std::string& procRoot = "/proc");

// "process 4711 (minicom -D /dev/ttyUSB0)" for each holder, joined by ", "; empty when
// there is none.
std::string DescribePortHolders(const std::vector<PortHolder>& holders);

}  // namespace tamberlow
