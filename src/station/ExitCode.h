// ExitCode: what tamberlow-cli returns to the shell. Scripts and production lines depend on
// these numbers: they never change.
#pragma once

#include "download/Download.h"
#include "station/Station.h"

namespace tamberlow {

inline constexpr int kExitWritten = 0;         // the image was written (inspect: accepted)
inline constexpr int kExitBoardProblem = 1;    // no reply, read error, endless input
inline constexpr int kExitUsage = 2;           // the command line was wrong
inline constexpr int kExitPort = 3;            // the port cannot be opened or found
inline constexpr int kExitFileUnopenable = 4;  // the file cannot be opened or read
inline constexpr int kExitFileRefused = 5;     // no data, damaged, too large
inline constexpr int kExitRejected = 6;        // a block was rejected four times in a row
// A board's record (--record) could not be written, or was not confirmed on the disk: it
// takes precedence over every board's outcome, Ctrl-C included, for a board without its
// record is what a production line must never miss. The board's own code is in its events.
inline constexpr int kExitRecordLost = 7;
inline constexpr int kExitInterrupted = 130;  // Ctrl-C

// The exit code for the way a download ended. `inspect` passes EndFor(verdict) (Download.h),
// so that a refused file gets the code the download would end with.
int ExitCodeFor(DownloadEnd end);

// The exit code of a station run: kExitInterrupted when a stop (Ctrl-C, SIGTERM) interrupted
// a board being written, kExitBoardProblem when an attempt failed or a record could not be
// written, kExitPort when the adapters could not be watched, else kExitWritten.
int StationRunExitCode(const station::StationResult& result);

}  // namespace tamberlow
