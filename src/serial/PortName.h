// PortName: what a port argument names, and opening the port it names.
//
// Every front end reads a port the same way: the dialog forms "COM%d" from its port field,
// the command line takes --port as typed, and both open what ParsePortName() made of it
// through OpenPort(). The kinds, in the order they are recognised:
//
//   "3", "COM3", "com3"          ComNumber: the n-th port of the OS. "COMn" with n >= 1 is
//                                /dev/ttyUSB{n-1} on Linux and \\.\COMn on Windows, unless
//                                an alias names another device (SetComPortAlias). "COM0"
//                                and "0" are read as number 0, which names no device: the
//                                open fails, as a connect with 0 in the port field does.
//   "/dev/ttyUSB0", "\\.\COM12"  DevicePath: a device path of the OS, used as it stands.
//                                POSIX: a path that starts with '/'. Windows: a path in the
//                                device namespace, starting with "\\.\" or "\\?\".
//   "rfc2217://10.0.0.5:3001"    Network: a network serial port (RFC 2217) at HOST:PORT,
//                                PORT 1..65535; HOST may be a name, an IPv4 address or an
//                                IPv6 address in brackets. The scheme is read in either case.
//   "FT4ZK9AB"                   AdapterSerial: the USB serial number of an FTDI adapter: a
//                                word of ASCII letters and digits that starts with a letter.
//
// Anything else names no port: the empty text, "COM-1" (which the dialog forms from
// 4294967295), "COM3x", "3x", "COM4294967296", words with other characters, paths of the
// other OS. A word that starts with "COM" and a digit, or with a digit, must be a whole COM
// number: such a word is never taken for a serial number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serial/SerialPort.h"

namespace tamberlow {

class AdapterLibrary;
class PortInterrupter;

enum class PortKind { ComNumber, DevicePath, Network, AdapterSerial };

struct PortName {
    PortKind kind = PortKind::ComNumber;
    std::uint32_t comNumber = 0;  // ComNumber: n of "COMn"
    std::string text;             // DevicePath: the path; Network: the host (IPv6 without the
                                  // brackets); AdapterSerial: the serial number
    std::uint16_t tcpPort = 0;    // Network: the server's TCP port
    bool operator==(const PortName&) const = default;
};

// What `argument` names; nullopt when it names no port (see above).
std::optional<PortName> ParsePortName(std::string_view argument);

// The name written out again, in the form ParsePortName reads back to the same value:
// "COM3", the path, "rfc2217://HOST:PORT" (IPv6 hosts in brackets), the serial number.
std::string FormatPortName(const PortName& name);

// "COM%d", as the dialog forms a name from its port field: the number is signed, so
// FormatComName(-1) is "COM-1", which names no port.
std::string FormatComName(int number);

// The local device a name stands for: the device of a COM number (or its alias), a device
// path as it stands. Empty for COM number 0 and for the kinds that are not local devices
// (Network, AdapterSerial).
std::string LocalDevicePath(const PortName& name);

// Opens the port `name` names with the bootloader's settings (SerialPort.h):
//   ComNumber, DevicePath  the local port (ComPort.h). COM number 0 fails with NoSuchName.
//   Network                OpenNetworkPort().
//   AdapterSerial          the local port of the attached adapter with that serial number,
//                          found in the system's adapter listing (FindAdapterPort); none
//                          attached fails with NoAdapterWithSerial().
// The result holds the open port, or null and what failed. `interrupter` (may be null)
// reaches a port that may block while it opens (a network port): its Interrupt() ends the
// open at once (PortInterrupter.h). It is detached again when OpenPort() returns.
OpenedPort OpenPort(const PortName& name, PortInterrupter* interrupter = nullptr);
// The same for text: parsed with ParsePortName; text that names no port fails with
// NoPortNamed().
OpenedPort OpenPort(std::string_view text);

// The failure of opening text that names no port: NoSuchName, "\"TEXT\" names no serial
// port".
PortError NoPortNamed(std::string_view text);

// The local port of the adapter in `library`'s listing whose serial number is `serial`
// (letters in either case), as a DevicePath name; nullopt when no attached adapter has it,
// or when the one that has it cannot be used (AdapterInfo::problem). `why` (may be null)
// then tells which: NoAdapterWithSerial(), or the adapter's problem ("the FTDI adapter
// FT4Q1234 cannot be opened ...", InUse when another program may hold it). A serial number
// names one port: the library tells the ports of a multi-port adapter apart
// (AdapterLibrary.h).
std::optional<PortName> FindAdapterPort(std::string_view serial, AdapterLibrary& library,
                                        PortError* why = nullptr);

// The failure of opening a serial number that no attached adapter has: NoSuchName.
PortError NoAdapterWithSerial(std::string_view serial);

// Opens the network serial port rfc2217://host:tcpPort (serial/NetworkPort.h) with the
// standard time limits: 5 s to connect, then 3 s for the server's answers.
OpenedPort OpenNetworkPort(const std::string& host, std::uint16_t tcpPort,
                           PortInterrupter* interrupter = nullptr);

// Makes "COMn" name `path` instead (demo mode presents its virtual board as an adapter's
// port this way; tests do the same). An empty path removes the alias. Safe from any thread.
void SetComPortAlias(std::uint32_t number, const std::string& path);

// What each OS supplies (ComPort_posix.cpp with ComPort_linux.cpp, ComPort_win32.cpp):
// True when `text` is a device path of this OS.
bool IsDevicePath(std::string_view text);
// The device of "COMn", n >= 1, when no alias names another.
std::string DeviceForComNumber(std::uint32_t number);

}  // namespace tamberlow
