// ComPort on POSIX: the port's state, for the serial layer's POSIX files and their tests.
// Everything else goes through ComPort.h.
//
// The line-settings record keeps the fields of the Windows device-control record that the
// port sets and reads, with their meaning and values, so that code and design read alike:
//   BaudRate     the line speed; a rate with no standard termios speed is refused (EINVAL)
//   fBinary      1: the line is raw (no canonical mode, echo, signals or output processing);
//                0 is refused (EINVAL), as Windows does
//   ByteSize     5..8 data bits (CS5..CS8)
//   Parity       0 none, 1 odd, 2 even (PARENB, PARODD); others are refused (EINVAL)
//   StopBits     0 one, 2 two (CSTOPB); others are refused (EINVAL)
//   fDtrControl  0 DTR off, 1 DTR on
//   fRtsControl  0 RTS off, 1 RTS on
// Open() zeroes it, fills in the bootloader's values and applies them with termios (always
// CLOCAL and CREAD; never flow control; HUPCL cleared, so that closing the port does not
// drop the lines and reset the board). SetControlLine() changes one line with one ioctl and
// records it in its field. A device without modem lines (a pseudo-terminal) refuses the
// ioctl; the record then holds what was asked.
#pragma once

#include <atomic>
#include <cstdint>

#include "serial/ComPort.h"

namespace tamberlow {

struct LineSettings {
    std::uint32_t BaudRate = 0;
    std::uint32_t fBinary : 1 = 0;
    std::uint32_t fDtrControl : 2 = 0;
    std::uint32_t fRtsControl : 2 = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = 0;
    std::uint8_t StopBits = 0;
};

struct ComPort::State {
    int fd = -1;  // the open device, -1 when closed
    bool exclusive = false;  // this port set the device's exclusive flag (TIOCEXCL)
    LineSettings settings;
    ReadTimeouts timeouts;
    // Interrupt() may run in a signal handler: it only stores to these lock-free atomics and
    // writes one byte into a pipe that every wait watches. The pipe is made by the first
    // Open() and lives as long as the object, so an Interrupt() racing a Close() never
    // writes into a descriptor that was closed and reused.
    std::atomic<bool> interrupted{false};
    std::atomic<int> wakeWriteFd{-1};
    int wakeReadFd = -1;
};

// The dialog's names for the process port's handle and record (ComPort.h).
extern const int& g_hComPort;
extern const LineSettings& g_dcbComPort;

// Asks the driver to hand over received bytes at once (an FTDI adapter otherwise holds them
// for up to 16 ms). A driver that does not take it is left as it is. One file per OS family
// that has such a request (ComPort_linux.cpp, with DeviceForComNumber).
void RequestLowLatency(int fd);

// True when `path` is a terminal device (a serial port, a pseudo-terminal), known without
// opening it; only then are its holders looked for (a device such as /dev/null has many).
bool IsTerminalDevice(const std::string& path);

}  // namespace tamberlow
