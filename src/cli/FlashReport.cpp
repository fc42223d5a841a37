/*
 * Turns the callbacks of one download into text for a person or JSON lines for a program, with
 * both forms hidden behind one interface and built by the two factory functions at the end.
 * Callbacks arrive in the order of the run: start, reset, image loaded, blocks and progress, then
 * the finish. State kept from earlier calls shapes later output: the start of the transfer gives
 * rate and time left, the percent last handled suppresses repeats, and the port name picks the
 * hint about late replies. Once the finish is reported, further progress calls are ignored, so
 * nothing is drawn after the final message.
 */
#include "cli/FlashReport.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/ImageJson.h"
#include "messages/Messages.h"
#include "records/Json.h"
#include "serial/PortName.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

constexpr int kBarWidth = 30;

// Cuts the result at 255 characters, so text of unknown length, such as a path or a port name, is
// joined with + instead. Arguments go straight to snprintf: a string must be passed as c_str().
std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Writes by length because a string_view need not end in a null. The flush lets a reader on a pipe
// see each line at once.
void WriteLine(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

std::string ProgressFigures(int percent, int ackedBytes, int imageSize, std::int64_t elapsedMs,
                            int resends) {
    // With 10240 of 30720 bytes accepted after 1000 ms the rate is 10240 bytes/s, the other 20480
    // bytes need 2 s, and the text ends "10.0 KiB/s  0:02 left".
    const double rate = elapsedMs > 0 ? ackedBytes * 1000.0 / elapsedMs : 0.0;  // bytes/s
    // Stays as it is while no time has passed or no byte is accepted: a rate of 0 gives no
    // estimate and must not be divided by.
    std::string left = "-:--";
    if (rate > 0) {
        // Adding 0.5 before the cast rounds to the nearest second. Minutes are not split into
        // hours, so 3700 s shows as 61:40.
        const auto seconds = static_cast<long>((imageSize - ackedBytes) / rate + 0.5);
        left = Format("%ld:%02ld", seconds / 60, seconds % 60);
    }
    const std::string resent =
        resends < 0 ? std::string() : Format("  %d resend%s", resends, resends == 1 ? "" : "s");
    return Format("%3d%%  %.1f/%.1f KiB  %.1f KiB/s%s  %s left", percent, ackedBytes / 1024.0,
                  imageSize / 1024.0, rate / 1024.0, resent.c_str(), left.c_str());
}

std::string LateReplyHint(const DownloadOutcome& outcome, std::string_view port) {
    const LateReplies& late = outcome.lateReplies;
    if (!late.late) {
        return {};
    }
    const std::string measured =
        Format("replies came %d ms later than the line needs (median of the first %d blocks; "
               "%.1f s over this download): ",
               late.medianExcessMs, late.measured,
               static_cast<double>(late.estimatedCostMs) / 1000.0);
    // A network port's adapter is on its server: no setting here lowers the round trip.
    if (const std::optional<PortName> name = ParsePortName(port);
        name && name->kind == PortKind::Network) {
        return measured +
               "each reply waits for the round trip to the serial server and back (and for "
               "the latency timer of the adapter on that machine); a server nearer the board, "
               "or the adapter plugged in here, saves that time";
    }
    // Also reached when the port name does not parse: only a name recognised as a network port
    // gets the other advice.
    return measured +
           "the USB adapter probably holds them for its latency timer (16 ms unless lowered); " +
           std::string(LatencyTimerAdvice());
}

namespace {

// The bar is the one piece of output without a newline, so whatever else is written while it shows
// must go through Note() or come after EndBar(), or it would land on the bar's own line.
class TextReport final : public FlashReport {
public:
    TextReport(ProgressStyle style, Clock& clock) : m_style(style), m_clock(clock) {}

    void Started(const std::string& port, const std::string& file) override {
        m_port = port;
        Note("writing " + file + " through " + port);
    }

    void PortFailed(const PortFailure& failure) override {
        // The reason stays even when quiet: the message alone does not say what to mend.
        WriteLine(stderr, failure.message);
        if (!failure.reason.empty()) {
            WriteLine(stderr, failure.reason);
        }
    }

    void OnResetDone() override { Note("board reset"); }

    void OnImageLoaded(const LoadResult& load, ImageVerdict verdict) override {
        // Rate and time left count from here, so opening the port and resetting the board do not
        // lower the rate.
        m_transferStartMs = m_clock.NowMs();
        if (verdict == ImageVerdict::Ok) {
            Note(Format("image: %d bytes", load.size));
        }
    }

    void OnBlock(const BlockEvent& event) override {
        // Kept for OnFinished(), which passes the attempt number of the last block to
        // OutcomeDetail().
        m_lastBlock = event;
        // A block without a reply gets no note here; only a reply other than the accepting one
        // does.
        if (event.reply && *event.reply != kReplyAccepted) {
            Note(Format("block at offset %d (%d bytes) rejected: reply 0x%02X (attempt %d of %d)",
                        event.offset, event.length, *event.reply, event.attempt, kMaxRejections));
        }
    }

    void OnProgress(int percent, int ackedBytes, int imageSize) override {
        if (m_finished || imageSize <= 0) {
            return;
        }
        const std::int64_t elapsed = m_clock.NowMs() - m_transferStartMs;
        if (m_style == ProgressStyle::Bar) {
            // Redraws at once when the percent changes, otherwise at most every 250 ms, which
            // keeps rate and time left moving on a slow line. Both times are counted from the
            // start of the transfer, not read raw from the clock.
            if (percent == m_shownPercent && elapsed - m_lastDrawMs < 250) {
                return;
            }
            m_lastDrawMs = elapsed;
            // Integer division rounds down: 45 percent fills 13 of 30 cells and leaves 17 dashes.
            // The percent must lie in 0 to 100, since a negative count would become a huge size in
            // the casts below.
            const int filled = percent * kBarWidth / 100;
            m_barLine = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                        std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " +
                        ProgressFigures(percent, ackedBytes, imageSize, elapsed);
            DrawBar();
        } else if (m_style == ProgressStyle::Lines && percent / 10 > m_shownPercent / 10) {
            // Compares tens, not exact multiples, so a step from 19 to 23 percent still prints a
            // line, and a jump from 8 to 31 prints just one.
            WriteLine(stderr, ProgressFigures(percent, ackedBytes, imageSize, elapsed));
        }
        m_shownPercent = percent;
    }

    void OnFinished(const DownloadOutcome& outcome) override {
        m_finished = true;
        // Must come before the message, which would otherwise continue the bar's line.
        EndBar();
        WriteLine(outcome.end == DownloadEnd::Written ? stdout : stderr,
                  OutcomeMessage(outcome.end));
        if (m_style != ProgressStyle::Quiet) {
            const std::string detail =
                OutcomeDetail(outcome, m_lastBlock ? m_lastBlock->attempt : 1,
                              m_clock.NowMs() - m_transferStartMs);
            if (!detail.empty()) {
                WriteLine(stderr, detail);
            }
            const std::string late = LateReplyHint(outcome, m_port);
            if (!late.empty()) {
                WriteLine(stderr, late);
            }
        }
        // Even when quiet: without it the message sends the technician after the file.
        const std::string hint = BoardTextHint(outcome);
        if (!hint.empty()) {
            WriteLine(stderr, hint);
        }
    }

private:
    // A line of information on stderr, above the bar; none when quiet.
    void Note(const std::string& text) {
        if (m_style == ProgressStyle::Quiet) {
            return;
        }
        // Clears the bar, writes the note in its place and redraws the bar from m_barLine on the
        // next line, so notes scroll up above it.
        if (m_barShown) {
            std::fputs("\r\033[K", stderr);
        }
        WriteLine(stderr, text);
        if (m_barShown) {
            DrawBar();
        }
    }

    void DrawBar() {
        // The carriage return overwrites the old bar, and the escape sequence after the text
        // erases what remains of a longer one.
        std::fputs(("\r" + m_barLine + "\033[K").c_str(), stderr);
        std::fflush(stderr);
        m_barShown = true;
    }

    void EndBar() {
        if (m_barShown) {
            // Leaves the last bar on screen and moves below it; a second call does nothing.
            std::fputc('\n', stderr);
            m_barShown = false;
        }
    }

    ProgressStyle m_style;
    // Held by reference: the clock must outlive the report.
    Clock& m_clock;
    std::int64_t m_transferStartMs = 0;
    std::int64_t m_lastDrawMs = 0;
    int m_shownPercent = 0;
    bool m_barShown = false;
    bool m_finished = false;
    std::string m_barLine;
    std::optional<BlockEvent> m_lastBlock;
    std::string m_port;  // as given
};

// Every object starts in Event(), which adds the fields that tell boards apart, so lines of
// several boards can be mixed on one stream.
class JsonReport final : public FlashReport {
public:
    JsonReport(std::string boardPort, std::string slot)
        : m_boardPort(std::move(boardPort)), m_slot(std::move(slot)) {}

    void Started(const std::string& port, const std::string& file) override {
        m_port = port;
        records::JsonObject event = Event("started");
        // Event() has already added the port when a board port is set; this keeps the field from
        // appearing twice.
        if (m_boardPort.empty()) {
            event.String("port", port);
        }
        event.String("file", file).WriteLine(stdout);
    }

    void PortFailed(const PortFailure& failure) override {
        // Uses the same closing event as a download, so a reader can wait for "finished" however
        // the run ends.
        records::JsonObject event = Event("finished");
        event.String("outcome", failure.outcome)
            .Number("exit_code", kExitPort)
            .String("message", failure.message)
            .String("reason", failure.reason)
            .Number("os_error", failure.osError)
            .WriteLine(stdout);
    }

    void OnResetDone() override { Event("reset_done").WriteLine(stdout); }

    void OnImageLoaded(const LoadResult& load, ImageVerdict verdict) override {
        records::JsonObject event = Event("loaded");
        event.Number("bytes", load.size).String("verdict", VerdictName(verdict));
        AddStoppedAt(event, load).WriteLine(stdout);
    }

    void OnBlock(const BlockEvent& block) override {
        records::JsonObject event = Event("block");
        event.Number("offset", block.offset)
            .Number("length", block.length)
            .Number("attempt", block.attempt);
        // Null means that no reply came, which differs from a reply whose value is 0.
        if (block.reply) {
            event.Number("reply", *block.reply);
        } else {
            event.Null("reply");
        }
        event.WriteLine(stdout);
    }

    void OnProgress(int percent, int ackedBytes, int imageSize) override {
        if (m_finished || imageSize <= 0 || percent == m_shownPercent) {
            return;
        }
        m_shownPercent = percent;
        Event("progress")
            .Number("percent", percent)
            .Number("bytes", ackedBytes)
            .Number("total", imageSize)
            .WriteLine(stdout);
    }

    void OnFinished(const DownloadOutcome& outcome) override {
        m_finished = true;
        // Written before "finished", which stays the last event.
        if (const LateReplies& late = outcome.lateReplies; late.late) {
            Event("late_replies")
                .Number("median_excess_ms", late.medianExcessMs)
                .Number("blocks_measured", late.measured)
                .Number("late_blocks", late.lateCount)
                .Number("replies", late.replies)
                .Number("estimated_cost_ms", late.estimatedCostMs)
                .String("message", LateReplyHint(outcome, m_port))
                .WriteLine(stdout);
        }
        records::JsonObject event = Event("finished");
        event.String("outcome", OutcomeName(outcome.end))
            .Number("exit_code", ExitCodeFor(outcome.end))
            .String("message", OutcomeMessage(outcome.end))
            .Number("bytes_written", outcome.ackedBytes)
            .Number("bytes_total", outcome.imageSize)
            .Number("blocks", outcome.blockCount);
        // A negative offset means that no block is to blame, and 0 is a real offset, hence null
        // and not a number.
        if (outcome.failedOffset >= 0) {
            event.Number("failed_offset", outcome.failedOffset);
        } else {
            event.Null("failed_offset");
        }
        const std::string text = BoardText(outcome);
        text.empty() ? event.Null("board_text") : event.String("board_text", text);
        if (outcome.end == DownloadEnd::FileNotFound ||
            outcome.end == DownloadEnd::FileUnreadable) {
            // The attempt and elapsed time are fixed at 1 and 0 because a file that could not be
            // read led to no transfer.
            event.String("reason", OutcomeDetail(outcome, 1, 0))
                .Number("os_error", outcome.fileError);
        }
        event.WriteLine(stdout);
    }

private:
    records::JsonObject Event(std::string_view name) const {
        records::JsonObject event;
        event.String("event", name);
        if (!m_boardPort.empty()) {
            event.String("port", m_boardPort);
        }
        if (!m_slot.empty()) {
            event.String("slot", m_slot);
        }
        return event;
    }

    const std::string m_boardPort;
    const std::string m_slot;
    std::string m_port;  // as given to Started()
    // Starts below 0 so that the first call at 0 percent is reported too.
    int m_shownPercent = -1;
    bool m_finished = false;
};

}  // namespace

std::unique_ptr<FlashReport> MakeTextReport(ProgressStyle style, Clock& clock) {
    return std::make_unique<TextReport>(style, clock);
}

std::unique_ptr<FlashReport> MakeJsonReport(std::string boardPort, std::string slot) {
    return std::make_unique<JsonReport>(std::move(boardPort), std::move(slot));
}

}  // namespace tamberlow::cli
