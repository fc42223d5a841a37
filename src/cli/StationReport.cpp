/*
 * Shows the progress and result of writing one file to several boards at once, as text or as JSON.
 * Board(k) hands out an observer that the board's thread feeds with events. In the text form the
 * observers update one shared list of board states under a mutex, which Tick reads to redraw the
 * rows and Finished reads to build the table. The JSON form passes events on to a single-board
 * report per board and keeps just the counts its summary needs. A full run goes from Started
 * through observer events and Ticks to Finished; FileFailed and NoBoards report a run that ends
 * early.
 */
#include "cli/StationReport.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "messages/Messages.h"
#include "messages/TextColumns.h"
#include "records/Json.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

// snprintf stops at 255 characters and still adds the closing null, so a longer result is cut
// rather than overrun. The arguments go through C varargs: a std::string has to come in as
// c_str(), and each conversion must match its argument's type, as %zu does for size().
std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Writes by length and not as a format, so a percent sign in a port name or reason comes out as it
// stands. The flush makes progress visible at once even when the stream is buffered.
void WriteText(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The values are matched by position, so their order has to follow PortFailure's: outcome,
// message, reason, then the code.
PortFailure FailureOf(const PortError& error) {
    return {"port_open_failed", std::string(OutcomeMessage(error.what)), error.text, error.code};
}

// What every form keeps of one board while it runs. Guarded by the report's mutex.
struct BoardState {
    std::string port;
    std::string status = "waiting";  // shown until the transfer begins, and after the end
    // Set when the image is loaded and left set at the end, so Row can tell a board that failed
    // before its transfer from one that ended during it.
    bool sending = false;
    bool ended = false;
    int percent = 0;
    int ackedBytes = 0;
    int imageSize = 0;
    int resends = 0;
    int blocksAccepted = 0;
    // Starts at 1, so a board that ends before its first block event counts as being on its first
    // attempt.
    int lastAttempt = 1;
    // Has a meaning only once sending is true; End checks that before using it.
    std::int64_t transferStartMs = 0;
    std::int64_t transferMs = 0;  // frozen at the end
};

}  // namespace

// The port failure is tested first because no download ran in that case, and the download field
// then says nothing about the board.
int BoardExitCode(const BoardEnd& end) {
    return end.portFailure ? kExitPort : ExitCodeFor(end.download.end);
}

// Two passes, so that a cancelled board wins wherever it stands. With a port failure on board 0
// and a cancel on board 1 the result is kExitInterrupted; without the cancel it is board 0's
// kExitPort. An empty list falls through both loops and gives kExitWritten.
int StationExitCode(const std::vector<BoardEnd>& ends) {
    for (const BoardEnd& end : ends) {
        if (!end.portFailure && end.download.end == DownloadEnd::Cancelled) {
            return kExitInterrupted;
        }
    }
    for (const BoardEnd& end : ends) {
        if (const int code = BoardExitCode(end); code != kExitWritten) {
            return code;
        }
    }
    return kExitWritten;
}

namespace {

// Observers run on the board threads while Tick and Finished run on the station's thread, so the
// board states they share are read and written under m_mutex. m_boards gets its full size in the
// constructor and keeps it, which is why its size() is read without the lock. The counters are
// kept in every style, even Quiet, because the closing table needs them.
class TextStationReport final : public StationReport {
public:
    TextStationReport(ProgressStyle style, Clock& clock, std::vector<std::string> ports,
                      std::string file, int columns)
        : m_style(style), m_clock(clock), m_file(std::move(file)), m_columns(columns) {
        for (std::string& port : ports) {
            // Must be measured before the name is moved into the board's state. The widest name
            // sets the column: names 4 and 12 columns wide both take 12.
            m_labelWidth = std::max(m_labelWidth, DisplayWidth(port));
            m_boards.push_back({});
            m_boards.back().port = std::move(port);
        }
        for (std::size_t k = 0; k < m_boards.size(); ++k) {
            // Held by pointer, so the address that Board() gives out does not change while the
            // vector grows.
            m_views.push_back(std::make_unique<View>(*this, k));
        }
    }

    station::BoardObserver& Board(std::size_t index) override { return *m_views[index]; }

    void Started(const LoadResult& load) override {
        if (m_style == ProgressStyle::Quiet) {
            return;
        }
        WriteText(stderr, Format("writing %s (%d bytes) into %zu boards\n", m_file.c_str(),
                                 load.size, m_boards.size()));
        // Draws the first rows without waiting for the first periodic call, so the boards show as
        // waiting from the start.
        if (m_style == ProgressStyle::Bar) {
            Tick();
        }
    }

    void FileFailed(DownloadEnd end, const std::string& reason) override {
        // Even when quiet: the message alone does not say what to mend.
        std::string text = std::string(OutcomeMessage(end)) + "\n";
        if (!reason.empty()) {
            text += reason + "\n";
        }
        text += Format("no board was touched (%zu named)\n", m_boards.size());
        WriteText(stderr, text);
    }

    void NoBoards(const PortFailure& failure) override {
        // Even when quiet, as the single-board download tells it.
        std::string text = failure.message + "\n";
        if (!failure.reason.empty()) {
            text += failure.reason + "\n";
        }
        WriteText(stderr, text);
    }

    // Builds the frame under the lock but writes it after the release, so a slow terminal does not
    // hold up board threads that want to update their state. Never call it with m_mutex held: it
    // takes the lock itself, and a std::mutex cannot be locked twice by one thread.
    void Tick() override {
        if (m_style != ProgressStyle::Bar) {
            return;
        }
        std::string text;
        {
            std::lock_guard lock(m_mutex);
            // Each row ends in a newline, so after a frame the cursor stands on the line below the
            // last row. Moving up by the number of boards, 3 lines for 3 boards, brings it back to
            // the first row. The first frame has nothing to go back over.
            if (m_drawn) {
                text = Format("\033[%zuA", m_boards.size());
            }
            for (const BoardState& board : m_boards) {
                std::string row = Row(board);
                // A row that wrapped would take two lines, and the move up before the next frame
                // would then stop short of the first row. One column stays free: 80 columns give
                // rows of at most 79. A width of 0 or 1 leaves the row uncut.
                if (m_columns > 1) {
                    row = CutToWidth(row, static_cast<std::size_t>(m_columns - 1));
                }
                // The escape at the end clears the rest of the line, so nothing of a longer
                // earlier row stays behind.
                text += "\r" + row + "\033[K\n";
            }
            m_drawn = true;
        }
        WriteText(stderr, text);
    }

    // Joins two sources by position: `ends` gives a board's outcome and time, m_boards the counts
    // gathered from its events. Notes are collected on the way and printed below the table, and
    // `failed` gathers names for the last line.
    void Finished(const std::vector<BoardEnd>& ends, int exitCode) override {
        Tick();  // the rows' last state
        std::vector<std::vector<std::string>> table = {
            {"port", "outcome", "message", "bytes", "blocks", "resends", "time"}};
        std::string notes;
        std::vector<std::string> failed;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t k = 0; k < ends.size() && k < m_boards.size(); ++k) {
                const BoardEnd& end = ends[k];
                const BoardState& board = m_boards[k];
                const std::string time = Format("%.1f s", static_cast<double>(end.ms) / 1000.0);
                // No download ran, so the counts are dashes rather than 0/0, and the rest of the
                // loop, which reads the download, is skipped.
                if (end.portFailure) {
                    table.push_back({board.port, std::string(end.portFailure->outcome),
                                     end.portFailure->message, "-", "-", "-", time});
                    notes += board.port + ": " + end.portFailure->reason + "\n";
                    failed.push_back(board.port);
                    continue;
                }
                const DownloadOutcome& outcome = end.download;
                const int blocks = outcome.blockCount;
                table.push_back({board.port, std::string(OutcomeName(outcome.end)),
                                 std::string(OutcomeMessage(outcome.end)),
                                 Format("%d/%d", outcome.ackedBytes, outcome.imageSize),
                                 Format("%d/%d", board.blocksAccepted, blocks),
                                 Format("%d", board.resends), time});
                // Asked before the check for Written, so a board that was written in full but
                // answered late still gets its note.
                if (const std::string late = LateReplyHint(outcome, board.port); !late.empty()) {
                    notes += board.port + ": " + late + "\n";
                }
                if (outcome.end == DownloadEnd::Written) {
                    continue;
                }
                failed.push_back(board.port);
                // Either text may be empty; it then adds no line, so a port never stands in the
                // notes with nothing after it.
                for (const std::string& line :
                     {OutcomeDetail(outcome, board.lastAttempt, board.transferMs),
                      BoardTextHint(outcome)}) {
                    if (!line.empty()) {
                        notes += board.port + ": " + line + "\n";
                    }
                }
            }
        }

        // The heading row is part of the table, so a column is at least as wide as its title.
        std::vector<std::size_t> widths(table.front().size(), 0);
        for (const std::vector<std::string>& row : table) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                widths[c] = std::max(widths[c], DisplayWidth(row[c]));
            }
        }
        std::string text = "\n";
        for (const std::vector<std::string>& row : table) {
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                // The last column is not padded, which keeps trailing spaces out of the output.
                line += c + 1 < row.size() ? PadToWidth(row[c], widths[c]) + "  " : row[c];
            }
            text += line + "\n";
        }
        text += notes;
        // `failed` gets at most one name per entry of `ends`, so the subtraction cannot go below
        // zero: 5 boards with 2 failed leave 3.
        const std::size_t written = ends.size() - failed.size();
        if (exitCode == kExitInterrupted) {
            text += std::string(OutcomeMessage(DownloadEnd::Cancelled)) + "\n";
        }
        // Depends on the exit code passed in, not on the boards' ends, so it can stand above a
        // line that says all boards were written.
        if (exitCode == kExitRecordLost) {
            text += "a board's record was not kept (said above): exit code 7\n";
        }
        if (failed.empty()) {
            text += Format("all %zu boards written\n", ends.size());
        } else {
            std::string names;
            for (const std::string& port : failed) {
                names += (names.empty() ? "" : ", ") + port;
            }
            text += Format("%zu of %zu boards written; not written: ", written, ends.size()) +
                    names + "\n";
        }
        WriteText(stdout, text);
    }

private:
    // Adds the board's index to its events and passes them to the report. It has no state of its
    // own to guard; the report's methods do the locking.
    class View final : public station::BoardObserver {
    public:
        View(TextStationReport& report, std::size_t index) : m_report(report), m_index(index) {}
        void OnPortOpened() override { m_report.Status(m_index, "resetting the board"); }
        void OnPortFailed(const PortError& error) override {
            m_report.End(m_index, std::string(OutcomeMessage(error.what)), error.text);
        }
        void OnResetDone() override { m_report.Status(m_index, "board reset"); }
        void OnImageLoaded(const LoadResult& load, ImageVerdict /*verdict*/) override {
            m_report.Loaded(m_index, load.size);
        }
        void OnBlock(const BlockEvent& event) override { m_report.Block(m_index, event); }
        void OnProgress(int percent, int ackedBytes, int imageSize) override {
            m_report.Progress(m_index, percent, ackedBytes, imageSize);
        }
        void OnFinished(const DownloadOutcome& outcome) override {
            m_report.End(m_index, std::string(OutcomeMessage(outcome.end)), {});
        }

    private:
        TextStationReport& m_report;
        std::size_t m_index;
    };

    void Status(std::size_t k, const char* status) {
        std::lock_guard lock(m_mutex);
        m_boards[k].status = status;
    }

    // From here on Row shows figures instead of the status text. The size is stored now, so the
    // rows have a total before the first progress event arrives.
    void Loaded(std::size_t k, int imageSize) {
        std::lock_guard lock(m_mutex);
        BoardState& board = m_boards[k];
        board.sending = true;
        board.imageSize = imageSize;
        board.transferStartMs = m_clock.NowMs();
    }

    // Relies on one event per attempt. A block reported at attempts 1, 2 and 3 and accepted on the
    // third adds 2 to resends and 1 to blocksAccepted.
    void Block(std::size_t k, const BlockEvent& event) {
        std::lock_guard lock(m_mutex);
        BoardState& board = m_boards[k];
        board.lastAttempt = event.attempt;
        if (event.attempt > 1) {
            ++board.resends;
        }
        if (event.reply == kReplyAccepted) {
            ++board.blocksAccepted;
        }
    }

    void Progress(std::size_t k, int percent, int ackedBytes, int imageSize) {
        std::lock_guard lock(m_mutex);
        BoardState& board = m_boards[k];
        // Once the board has ended its last figures stay frozen, and a size of zero or less leaves
        // the earlier ones in place.
        if (board.ended || imageSize <= 0) {
            return;
        }
        // Integer division compares the tens: 19 to 20 goes from 1 to 2 and prints, 20 to 29 does
        // not. A jump from 8 to 35 prints one line, not three. It has to be worked out before
        // board.percent is overwritten.
        const bool nextTen = percent / 10 > board.percent / 10;
        board.percent = percent;
        board.ackedBytes = ackedBytes;
        board.imageSize = imageSize;
        // Written with the lock held, so lines from different boards do not mix and follow the
        // order of the state changes.
        if (m_style == ProgressStyle::Lines && nextTen) {
            WriteText(stderr, board.port + ": " + Figures(board) + "\n");
        }
    }

    // Both a failed port and a finished download end here; only the port failure brings a reason,
    // which the Lines form adds in brackets.
    void End(std::size_t k, const std::string& message, const std::string& reason) {
        std::lock_guard lock(m_mutex);
        BoardState& board = m_boards[k];
        board.ended = true;
        board.status = message;
        // A board that never loaded the image has no start time; without this check its transfer
        // time would be the clock's whole reading.
        board.transferMs = board.sending ? m_clock.NowMs() - board.transferStartMs : 0;
        if (m_style == ProgressStyle::Lines) {
            WriteText(stderr, board.port + ": " + message +
                                  (reason.empty() ? std::string() : " (" + reason + ")") + "\n");
        }
    }

    // Call with m_mutex held, as Progress does and as Tick does through Row. It reads the board's
    // state without locking.
    std::string Figures(const BoardState& board) const {
        const std::int64_t elapsed =
            board.ended ? board.transferMs : m_clock.NowMs() - board.transferStartMs;
        return ProgressFigures(board.percent, board.ackedBytes, board.imageSize, elapsed,
                               board.resends);
    }

    // Shows the status text before the image is loaded, live figures during the transfer, and the
    // last figures with the closing message after it. A failed port shows its message through the
    // first branch, since sending was never set. A board that ended at 50 percent with 2048 of
    // 4096 bytes reads "50%  2.0/4.0 KiB" and then its message.
    std::string Row(const BoardState& board) const {
        std::string row = PadToWidth(board.port, m_labelWidth) + "  ";
        if (!board.sending) {
            return row + board.status;
        }
        if (!board.ended) {
            return row + Figures(board);
        }
        return row +
               Format("%3d%%  %.1f/%.1f KiB  ", board.percent, board.ackedBytes / 1024.0,
                      board.imageSize / 1024.0) +
               board.status;
    }

    const ProgressStyle m_style;
    Clock& m_clock;
    const std::string m_file;
    const int m_columns;
    std::size_t m_labelWidth = 0;
    std::mutex m_mutex;
    std::vector<BoardState> m_boards;
    std::vector<std::unique_ptr<View>> m_views;
    bool m_drawn = false;
};

// The single-board JSON report's events for each board, each with "port", and a summary.
class JsonStationReport final : public StationReport {
public:
    JsonStationReport(std::vector<std::string> ports, std::string file)
        : m_ports(std::move(ports)), m_file(std::move(file)) {
        for (std::size_t k = 0; k < m_ports.size(); ++k) {
            m_boards.push_back(std::make_unique<JsonBoard>(MakeJsonReport(m_ports[k])));
        }
    }

    station::BoardObserver& Board(std::size_t index) override { return *m_boards[index]; }

    // Sends a start event through each board's own report. The load is not used here; it reaches
    // those reports later through OnImageLoaded.
    void Started(const LoadResult& /*load*/) override {
        for (std::size_t k = 0; k < m_ports.size(); ++k) {
            m_boards[k]->Report().Started(m_ports[k], m_file);
        }
    }

    // The summary is the one line printed here. The zero count and the empty array keep "written"
    // and "boards" present for a reader that expects them in a summary.
    void FileFailed(DownloadEnd end, const std::string& reason) override {
        records::JsonObject summary = Summary(ExitCodeFor(end), OutcomeName(end));
        summary.String("message", OutcomeMessage(end)).String("reason", reason);
        std::vector<records::JsonObject> none;
        summary.Number("written", 0).Array("boards", none).WriteLine(stdout);
    }

    void NoBoards(const PortFailure& failure) override {
        records::JsonObject summary = Summary(kExitPort, failure.outcome);
        summary.String("message", failure.message).String("reason", failure.reason);
        std::vector<records::JsonObject> none;
        summary.Number("written", 0).Array("boards", none).WriteLine(stdout);
    }

    // Call it after the board threads have ended: the counts it takes from JsonBoard are plain
    // ints read without a lock.
    void Finished(const std::vector<BoardEnd>& ends, int exitCode) override {
        std::vector<records::JsonObject> boards;
        int written = 0;
        for (std::size_t k = 0; k < ends.size() && k < m_ports.size(); ++k) {
            const BoardEnd& end = ends[k];
            records::JsonObject board;
            board.String("port", m_ports[k]);
            if (end.portFailure) {
                board.String("outcome", end.portFailure->outcome)
                    .Number("exit_code", kExitPort)
                    .String("message", end.portFailure->message)
                    .String("reason", end.portFailure->reason)
                    .Number("bytes_written", 0)
                    .Number("bytes_total", 0)
                    .Number("blocks", 0)
                    .Number("resends", 0)
                    .Null("late_reply_ms");
            } else {
                const DownloadOutcome& outcome = end.download;
                // The transfer time is passed as 0 because this form does not measure it. An empty
                // detail, as for a written board, becomes a null reason.
                const std::string detail =
                    outcome.end == DownloadEnd::Written
                        ? std::string()
                        : OutcomeDetail(outcome, m_boards[k]->LastAttempt(), 0);
                board.String("outcome", OutcomeName(outcome.end))
                    .Number("exit_code", ExitCodeFor(outcome.end))
                    .String("message", OutcomeMessage(outcome.end));
                detail.empty() ? board.Null("reason") : board.String("reason", detail);
                board.Number("bytes_written", outcome.ackedBytes)
                    .Number("bytes_total", outcome.imageSize)
                    .Number("blocks", outcome.blockCount)
                    .Number("resends", m_boards[k]->Resends());
                if (outcome.lateReplies.late) {
                    board.Number("late_reply_ms", outcome.lateReplies.medianExcessMs);
                } else {
                    board.Null("late_reply_ms");
                }
            }
            board.Number("ms", end.ms);
            boards.push_back(board);
            // Uses the exit code as the test, so a board whose port failed is not counted,
            // whatever its download field holds.
            if (BoardExitCode(end) == kExitWritten) {
                ++written;
            }
        }
        // A code other than these three reads "failed", whatever the cause; the boards array tells
        // what happened on each board.
        const std::string_view outcome = exitCode == kExitWritten       ? "written"
                                         : exitCode == kExitInterrupted ? "cancelled"
                                         : exitCode == kExitRecordLost  ? "record_failed"
                                                                        : "failed";
        records::JsonObject summary = Summary(exitCode, outcome);
        if (exitCode == kExitWritten) {
            summary.String("message", OutcomeMessage(DownloadEnd::Written));
        } else if (exitCode == kExitInterrupted) {
            summary.String("message", OutcomeMessage(DownloadEnd::Cancelled));
        } else {
            summary.Null("message");
        }
        summary.Null("reason").Number("written", written).Array("boards", boards).WriteLine(stdout);
    }

private:
    // One board: the single-board JSON report under the board's port, counting resends.
    class JsonBoard final : public station::BoardObserver {
    public:
        explicit JsonBoard(std::unique_ptr<FlashReport> report) : m_report(std::move(report)) {}
        void OnPortFailed(const PortError& error) override {
            m_report->PortFailed(FailureOf(error));
        }
        void OnResetDone() override { m_report->OnResetDone(); }
        void OnImageLoaded(const LoadResult& load, ImageVerdict verdict) override {
            m_report->OnImageLoaded(load, verdict);
        }
        // An attempt above 1 repeats a block, so attempts 1, 2 and 3 count as 2 resends. The
        // counts are kept here for the summary, and the event goes on unchanged.
        void OnBlock(const BlockEvent& event) override {
            if (event.attempt > 1) {
                ++m_nResends;
            }
            m_nLastAttempt = event.attempt;
            m_report->OnBlock(event);
        }
        void OnProgress(int percent, int ackedBytes, int imageSize) override {
            m_report->OnProgress(percent, ackedBytes, imageSize);
        }
        void OnFinished(const DownloadOutcome& outcome) override { m_report->OnFinished(outcome); }
        FlashReport& Report() { return *m_report; }
        // Read once the board's thread has ended.
        int Resends() const { return m_nResends; }
        int LastAttempt() const { return m_nLastAttempt; }

    private:
        std::unique_ptr<FlashReport> m_report;
        int m_nResends = 0;
        int m_nLastAttempt = 1;
    };

    // Starts the fields that the three ways of ending a run share. The caller adds message,
    // reason, written and boards, and writes the line itself.
    records::JsonObject Summary(int exitCode, std::string_view outcome) const {
        records::JsonObject summary;
        summary.String("event", "summary")
            .String("file", m_file)
            .String("outcome", outcome)
            .Number("exit_code", exitCode);
        return summary;
    }

    std::vector<std::string> m_ports;
    std::string m_file;
    std::vector<std::unique_ptr<JsonBoard>> m_boards;
};

}  // namespace

// The clock is kept by reference and must outlive the report; the ports and the file name are
// moved in.
std::unique_ptr<StationReport> MakeStationTextReport(ProgressStyle style, Clock& clock,
                                                     std::vector<std::string> ports,
                                                     std::string file, int columns) {
    return std::make_unique<TextStationReport>(style, clock, std::move(ports), std::move(file),
                                               columns);
}

std::unique_ptr<StationReport> MakeStationJsonReport(std::vector<std::string> ports,
                                                     std::string file) {
    return std::make_unique<JsonStationReport>(std::move(ports), std::move(file));
}

}  // namespace tamberlow::cli
