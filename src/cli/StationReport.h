// StationReport: how `flash` shows several boards written at once (docs/cli.md).
//
// The forms follow the single-board report's (FlashReport.h):
//   Bar    (stderr is a terminal)  one line per board on stderr, redrawn in place at each
//                                  Tick(): port, percent, bytes, rate, resends so far, time
//                                  left; once the board has ended, its message
//   Lines  (stderr is not)         a line per board on stderr at each 10 percent and at its
//                                  end, each starting with the port
//   Quiet  (--quiet)               no progress
// and then, in all three, the summary on stdout: a table (port, outcome, message, bytes,
// blocks, resends, time), a line for each thing to mend on a failed board and for each board
// whose replies came late (LateReplyHint), each starting with its port, and a last line that counts the boards written and names the others.
// JSON (--json): the single-board events on stdout, each with a "port" field, in the order
// they happen on the boards, then one "summary" event as the last line; each board of the
// summary has "late_reply_ms", the median lateness of its replies when they came late, else
// null.
//
// Threads: Board(k)'s observer is called on board k's thread; the other members on the
// thread that runs the station. The report serialises its own output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/FlashReport.h"
#include "station/BoardRunner.h"
#include "download/Clock.h"
#include "download/Download.h"

namespace tamberlow::cli {

using station::BoardObserver;

// How one board ended, as the summary shows it.
struct BoardEnd {
    std::optional<PortFailure> portFailure;  // the port did not open: nothing ran
    DownloadOutcome download;                // otherwise, how the download ended
    std::int64_t ms = 0;                     // from its thread's start to its port closed
};

// The exit code of one board: kExitPort when its port failed, else its download's.
int BoardExitCode(const BoardEnd& end);

// The exit code of the whole run: kExitInterrupted when Ctrl-C stopped a board, kExitWritten
// when every board was written, else the code of the first board, in the order given, that
// failed.
int StationExitCode(const std::vector<BoardEnd>& ends);

class StationReport {
public:
    virtual ~StationReport() = default;

    // Board k's observer, valid as long as the report.
    virtual station::BoardObserver& Board(std::size_t index) = 0;

    // The file was read and judged Ok; no port is open yet.
    virtual void Started(const LoadResult& load) = 0;

    // The file cannot be opened (FileNotFound, with the OS's reason) or would be refused
    // (FileEmpty, FileDamaged, FileTooLarge): the run ends before any port is opened.
    virtual void FileFailed(DownloadEnd end, const std::string& reason) = 0;

    // `--all` found no board: no adapter attached, or the adapters cannot be listed
    // (failure.outcome "no_adapter" or "adapter_problem"). The run ends with its message and
    // reason (with --json, as the summary).
    virtual void NoBoards(const PortFailure& failure) = 0;

    // Called about every 100 ms while the boards run.
    virtual void Tick() {}

    // Every board has ended; `ends` in the boards' order.
    virtual void Finished(const std::vector<BoardEnd>& ends, int exitCode) = 0;
};

// `ports`: each board's name for messages ("COM1 (/dev/ttyUSB0)"), in the order given.
// `columns`: the terminal's width for the Bar form (0: unknown; rows are not cut).
std::unique_ptr<StationReport> MakeStationTextReport(ProgressStyle style, Clock& clock,
                                                     std::vector<std::string> ports,
                                                     std::string file, int columns = 0);

std::unique_ptr<StationReport> MakeStationJsonReport(std::vector<std::string> ports,
                                                     std::string file);

}  // namespace tamberlow::cli
