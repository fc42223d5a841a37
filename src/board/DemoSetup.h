// DemoSetup: what the two demos share, `tamberlow --demo` (src/app/DemoMode.h) and
// `tamberlow-cli demo`: one virtual board answering at the pace of a real one, and one way
// to find the sample flash update file that ships with the programs.
#pragma once

#include <memory>
#include <string>

#include "board/VirtualBoard.h"

namespace tamberlow {

// A board as a technician would meet it: 115200 8N1 paced on the wire, about one ATmega128
// page write (4.5 ms) per block, and an FTDI adapter's latency in low-latency mode (1 ms).
BoardOptions DemoBoardOptions();

// Starts a VirtualBoard with DemoBoardOptions(). nullptr, with `error` set to a sentence that
// says so ("the virtual board did not start: ..."), when no pseudo-terminal can be had.
std::unique_ptr<VirtualBoard> StartDemoBoard(std::string* error);

// The sample image (sample.hex) for a program that runs from `programDirectory`: where the
// installation puts it relative to the program (for /usr/bin: /usr/share/tamberlow/), when
// a file is there; otherwise the copy in the source tree the program was built from (a
// program run from its build tree). `programDirectory` may be empty when it is unknown.
std::string FindSampleImage(const std::string& programDirectory);

}  // namespace tamberlow
