// FlashReport: how `flash` (and `demo`) show a download to the person or program watching.
//
// A report is the engine's DownloadObserver plus the two things the command line adds before
// the download: the start, and a port that could not be found or opened. Three forms:
//   Bar    (stderr is a terminal)  one progress bar on stderr, redrawn in place, with percent,
//                                  bytes, rate and time left
//   Lines  (stderr is not)         one progress line on stderr at each 10 percent
//   Quiet  (--quiet)               nothing but the final message
// and JSON (--json): one JSON object per line on stdout for each event.
//
// The final message is the system's text for the end (OutcomeMessage, messages/Messages.h),
// the same as the dialog's: on stdout when the image was written, on stderr otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "download/Clock.h"
#include "download/Download.h"

namespace tamberlow::cli {

// A port that could not be found or opened.
struct PortFailure {
    std::string_view outcome;  // stable name: "no_adapter", "adapter_problem", "port_open_failed"
    std::string message;       // the system's text
    std::string reason;        // the line after it: the OS's reason and a hint ("" for none)
    int osError = 0;           // the OS's error number, 0 when the failure was not an OS error
};

class FlashReport : public DownloadObserver {
public:
    // Before the port is opened: what is written through which port.
    virtual void Started(const std::string& port, const std::string& file) = 0;
    // Ends the report when the port could not be found or opened (exit code kExitPort).
    virtual void PortFailed(const PortFailure& failure) = 0;
};

enum class ProgressStyle { Bar, Lines, Quiet };

// The text report, writing to stdout and stderr; `clock` times the rate and time left.
std::unique_ptr<FlashReport> MakeTextReport(ProgressStyle style, Clock& clock);

// The JSON report, writing one object per line to stdout. Events, in order:
//   started, reset_done, loaded, then block and progress while blocks go, then finished.
// A run that fails before the download has only started and finished.
std::unique_ptr<FlashReport> MakeJsonReport();

}  // namespace tamberlow::cli
