// ComPortState_posix: the port state behind ComPort.h on POSIX systems.
//
//   g_hComPort   the open port's file descriptor, -1 when no port is open.
//   g_dcbComPort the working copy of the line settings, with the fields and values of the
//                Windows device-control record, so that code and design read alike. It is
//                zeroed and filled by OpenComPort, read back from the device and written
//                again by SetControlLine.
//
// How the record maps to the device (termios and the modem-control ioctls):
//   BaudRate          the line speed (cfsetispeed/cfsetospeed); a rate with no standard
//                     termios speed is refused (EINVAL)
//   fBinary           always 1: the line is raw (no canonical mode, echo, signals or output
//                     processing); a record with 0 is refused (EINVAL), as Windows does
//   ByteSize          5..8 data bits (CS5..CS8)
//   Parity            0 none, 1 odd, 2 even, 3 mark, 4 space (PARENB, PARODD, CMSPAR)
//   fParity           input parity checking (INPCK)
//   StopBits          0 one, 2 two (CSTOPB); 1 (one and a half) is refused (EINVAL)
//   fOutxCtsFlow      hardware flow control (CRTSCTS); so does fRtsControl = 2
//   fOutX, fInX       XON/XOFF on output (IXON) and input (IXOFF); XonChar and XoffChar,
//                     when not 0, become VSTART and VSTOP
//   fDtrControl       0 DTR off, 1 DTR on (TIOCMBIC/TIOCMBIS)
//   fRtsControl       0 RTS off, 1 RTS on
// Always set: CLOCAL and CREAD; always cleared: HUPCL (closing the port must not drop the
// lines and reset the board). The remaining fields have no POSIX counterpart: they are kept
// in the record and ignored. A device without modem lines (a pseudo-terminal) refuses the
// control-line ioctls; the line bits of the record then keep their last written values.
#pragma once

#include <cstdint>

namespace tamberlow {

struct LineSettings {
    std::uint32_t DCBlength = 0;
    std::uint32_t BaudRate = 0;
    std::uint32_t fBinary : 1 = 0;
    std::uint32_t fParity : 1 = 0;
    std::uint32_t fOutxCtsFlow : 1 = 0;
    std::uint32_t fOutxDsrFlow : 1 = 0;
    std::uint32_t fDtrControl : 2 = 0;
    std::uint32_t fDsrSensitivity : 1 = 0;
    std::uint32_t fTXContinueOnXoff : 1 = 0;
    std::uint32_t fOutX : 1 = 0;
    std::uint32_t fInX : 1 = 0;
    std::uint32_t fErrorChar : 1 = 0;
    std::uint32_t fNull : 1 = 0;
    std::uint32_t fRtsControl : 2 = 0;
    std::uint32_t fAbortOnError : 1 = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = 0;
    std::uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
};

inline constexpr std::uint32_t kLineSettingsLength = 28;  // DCBlength, as on Windows

extern int g_hComPort;
extern LineSettings g_dcbComPort;

// The read time-outs in full, COMMTIMEOUTS style (SetReadTimeouts(ms) sets all three to
// ms). A read of n bytes returns with what has arrived after multiplierMs x n + constantMs
// (no limit when both are 0), or once intervalMs pass after a byte with no next one (no
// limit when 0).
struct ReadTimeouts {
    std::uint32_t intervalMs = 0;
    std::uint32_t multiplierMs = 0;
    std::uint32_t constantMs = 0;
};

// Sets the read time-outs of the open port; false when no port is open.
bool SetComPortReadTimeouts(const ReadTimeouts& timeouts);

}  // namespace tamberlow
