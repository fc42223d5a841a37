// The port state of the Windows build: the OS handle and the line-settings record.
//
//   g_hComPort   the open port, or INVALID_HANDLE_VALUE (-1) when none is open.
//   g_dcbComPort the working copy of the line settings: filled on connect, and read back
//                (GetCommState) and written (SetCommState) by every control-line change.
//
// Only the serial layer's Windows code and its tests include this; everything else goes
// through ComPort.h.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace tamberlow {

extern HANDLE g_hComPort;
extern DCB g_dcbComPort;

// The system's text for an error code (GetLastError()), in UTF-8, without the trailing
// full stop and line break; "error N" when the system has none.
std::string SystemErrorText(DWORD code);

}  // namespace tamberlow
