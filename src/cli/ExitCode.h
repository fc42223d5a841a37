// ExitCode: what tamberlow-cli returns to the shell. Scripts and production lines depend on
// these numbers: they never change.
#pragma once

#include "download/Download.h"

namespace tamberlow::cli {

inline constexpr int kExitWritten = 0;         // the image was written (inspect: accepted)
inline constexpr int kExitBoardProblem = 1;    // no reply, read error, endless input
inline constexpr int kExitUsage = 2;           // the command line was wrong
inline constexpr int kExitPort = 3;            // the port cannot be opened or found
inline constexpr int kExitFileUnopenable = 4;  // the file cannot be opened
inline constexpr int kExitFileRefused = 5;     // no data, damaged, too large
inline constexpr int kExitRejected = 6;        // a block was rejected four times in a row
inline constexpr int kExitInterrupted = 130;   // Ctrl-C

// The exit code for the way a download ended.
int ExitCodeFor(DownloadEnd end);

// The exit code for a file the download would refuse (kExitWritten for ImageVerdict::Ok).
int ExitCodeFor(ImageVerdict verdict);

// The download end that matches a refused file's verdict (Written for ImageVerdict::Ok), so
// that its message and name come from the same table as the download's.
DownloadEnd EndFor(ImageVerdict verdict);

}  // namespace tamberlow::cli
