// ComPort on Windows: the port's state, for the serial layer's Windows files and their
// tests. Everything else goes through ComPort.h.
//
// The line settings are the system's device-control record (DCB): Open() zeroes it, fills in
// the bootloader's values and applies it (SetCommState); SetControlLine() reads it back
// (GetCommState), changes the one field and writes it again. After the bootloader's values
// the open sets the event character (EvtChar) to the acceptance byte 0x11 and watches for it
// (SetCommMask with EV_RXFLAG), so that an FTDI adapter passes that reply on at once.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>

#include "serial/ComPort.h"

namespace tamberlow {

struct ComPort::State {
    HANDLE handle = INVALID_HANDLE_VALUE;  // the open port, INVALID_HANDLE_VALUE (-1) when closed
    DCB settings{};
    char eventChar = 0;  // the event character the device took on open (0: none)
    // Interrupt() may run on another thread (a console control handler runs on one of its
    // own) or in a signal handler: it touches only these lock-free atomics and the cancel
    // calls.
    std::atomic<bool> interrupted{false};
    std::atomic<HANDLE> interruptTarget{INVALID_HANDLE_VALUE};
    std::atomic<DWORD> readingThread{0};  // the thread inside ReadFile, 0 when none
};

// The dialog's names for the process port's handle and record (ComPort.h).
extern const HANDLE& g_hComPort;
extern const DCB& g_dcbComPort;

// The system's text for an error code (GetLastError()), in UTF-8, without the trailing
// full stop and line break; "error N" when the system has none.
std::string SystemErrorText(DWORD code);

}  // namespace tamberlow
