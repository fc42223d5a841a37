// ComPortName: how a port name becomes a device, for the serial layer's own files.
//
// ComPortDevicePath() and SetComPortAlias() (ComPort.h) are shared by every OS and live in
// ComPortName.cpp; each OS's port file supplies the two facts below.
#pragma once

#include <cstdint>
#include <string>

namespace tamberlow {

// True when `name` is a device path to be used as it stands (POSIX: starts with '/').
bool IsDevicePath(const std::string& name);

// The device of "COMn", n >= 1, when no alias names another.
std::string DeviceForComNumber(std::uint32_t number);

}  // namespace tamberlow
