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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "download/Clock.h"
#include "download/Download.h"
#include "messages/Messages.h"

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

// What the text report and the many-board report both say.

// "45%  13.4/29.7 KiB  10.5 KiB/s  0:01 left": percent of the image accepted, KiB accepted
// of the image's KiB, the rate since the transfer began `elapsedMs` ago, and the time left
// at that rate. `resends` >= 0 adds "2 resends" before the time left.
std::string ProgressFigures(int percent, int ackedBytes, int imageSize, std::int64_t elapsedMs,
                            int resends = -1);

// OutcomeDetail(), the English line after the system's message, is in messages/Messages.h.

// BoardText() and BoardTextHint(), what a board sent back as text, are in messages/Messages.h.

// The line that tells that the board's replies came late (DownloadOutcome::lateReplies), how
// much time that cost and what to do about it: for a port on this machine, how to lower the
// adapter's latency timer; for a network port (`port` as given, "rfc2217://..."), that the
// round trip to its server costs it. "" when they were not late. Never part of the outcome:
// a download with late replies ends as it would without.
std::string LateReplyHint(const DownloadOutcome& outcome, std::string_view port);

// How to set the adapter's latency timer to 1 ms on this OS (LatencyAdvice_<os>.cpp).
std::string_view LatencyTimerAdvice();

// The text report, writing to stdout and stderr; `clock` times the rate and time left.
std::unique_ptr<FlashReport> MakeTextReport(ProgressStyle style, Clock& clock);

// The JSON report, writing one object per line to stdout. Events, in order:
//   started, reset_done, loaded, then block and progress while blocks go, late_replies
//   when the replies came late (LateReplyHint), then finished.
// A run that fails before the download has only started and finished.
// `boardPort` set: one of several boards, and every event names it in a "port" field;
// `slot` set: a station's board, and every event names its slot in a "slot" field too.
std::unique_ptr<FlashReport> MakeJsonReport(std::string boardPort = {}, std::string slot = {});

}  // namespace tamberlow::cli
