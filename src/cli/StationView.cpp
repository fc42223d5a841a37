/*
 * Presents a running station on stdout as a redrawn table, as plain lines or as JSON objects, one
 * view class serving the two text forms and another the JSON. The station's events arrive through
 * the observer methods: the lines and JSON forms print as each one comes, while the table ignores
 * them and reads slots and totals afresh from the attached station at each Tick(). Attach() and
 * Started() therefore come before the events, because the later calls read the station pointer and
 * the image kept from them. Finished() closes the output with the totals and the reason the run
 * ended.
 */
#include "cli/StationView.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "cli/FlashReport.h"
#include "cli/StationReport.h"
#include "messages/Messages.h"
#include "messages/TextColumns.h"
#include "os/AppendFile.h"
#include "records/Json.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

using station::Attempt;
using station::Slot;
using station::SlotState;
using station::StationEnd;
using station::StationResult;
using station::Totals;

// The buffer holds 255 characters and snprintf cuts off anything beyond. The callers pass only
// numbers through it and append file names, serials and error texts to the result, so keep text of
// open length out of the arguments.
std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The flush after each write lets a reader of a pipe see an event when it happens, not when the C
// library's buffer fills. It also puts a table frame on the screen in one go.
void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Widths are display columns, not bytes, so text outside ASCII still lines up. A text that fills
// or exceeds its column gets one space, which keeps it apart from the next: "12.3 s" in 8 columns
// gets two spaces, a text of 9 columns gets one.
std::string Pad(const std::string& text, std::size_t columns) {
    const std::size_t width = DisplayWidth(text);
    return width >= columns ? text + " " : text + std::string(columns - width, ' ');
}

// The system's message for how an attempt ended.
std::string EndMessage(const station::BoardResult& result) {
    // A failure of the port takes precedence, since its cause is in portError; the download's own
    // end is consulted only when the port did not fail.
    return std::string(result.PortFailed() ? OutcomeMessage(result.portError.what)
                                           : OutcomeMessage(result.download.end));
}

// "written 12  failed 1  yield 92.3 %  143 boards per hour"; "yield —" until a board ended.
std::string Counters(const station::Totals& totals) {
    std::string text = Format("written %d  failed %d", totals.written, totals.failed);
    // Interrupted boards are mentioned only when there are some, so the usual line stays short.
    if (totals.interrupted > 0) {
        text += Format("  interrupted %d", totals.interrupted);
    }
    // An empty optional means there is no yield to give yet. It is dereferenced only in the branch
    // where it holds a value.
    const std::optional<double> yield = station::YieldPercent(totals);
    text += "  yield " + (yield ? Format("%.1f %%", *yield)
                                : std::string(StationMessage(StationText::NoFigure)));
    return text + Format("  %.0f boards per hour", station::BoardsPerHour(totals));
}

std::string Describe(const StationImage& image) {
    std::string text = image.file + Format("  %d bytes", image.size);
    if (!image.sha256.empty()) {
        text += "  sha256 " + image.sha256.substr(0, 12);
    }
    return text;
}

// With the location "1-2" named "A", serial "S1" and device "/dev/ttyUSB0" this gives "slot A 1-2
// S1 (/dev/ttyUSB0)". Without a name it starts at "1-2", and an empty serial is left out.
std::string SlotName(const station::StationPresenter& presenter, const station::Slot& slot) {
    const std::string title = presenter.Names().NameOf(slot.location);
    std::string name = title.empty() ? slot.location : "slot " + title + " " + slot.location;
    if (!slot.adapter.serial.empty()) {
        name += " " + slot.adapter.serial;
    }
    return name + " (" + slot.adapter.device + ")";
}

// The table and the lines: the same events, drawn differently.
class TextStationView final : public StationView {
public:
    explicit TextStationView(StationForm form) : m_form(form) {}

    // The pointer is borrowed: the station has to live until Finished() has returned, because that
    // draws the table once more.
    void Attach(const station::Station& station) override { m_station = &station; }

    void Started(const StationImage& image) override {
        m_image = image;
        if (m_form == StationForm::Lines) {
            Write("station: writing " + Describe(image) + " into each board plugged in\n");
        } else {
            // The whole screen is erased only here. Later frames go home and overwrite in place,
            // which avoids the flicker of clearing each time.
            Write("\033[H\033[2J");  // the table takes the screen, and is redrawn from the top
            Tick();
        }
    }

    void FileFailed(const std::string& file, DownloadEnd end,
                    const std::string& reason) override {
        // Both text forms send this to stderr, so stdout stays empty when the run never began.
        std::string text = file + ": " + std::string(OutcomeMessage(end)) + "\n";
        if (!reason.empty()) {
            text += reason + "\n";
        }
        std::fputs((text + "no board was touched\n").c_str(), stderr);
    }

    void SlotChanged(const station::Slot& slot) override {
        // The table needs nothing here: its next Tick() reads the new state from the station.
        if (m_form != StationForm::Lines) {
            return;
        }
        switch (slot.state) {
            case station::SlotState::Waiting:
                Write(SlotName(Presenter(), slot) + ": plugged in\n");
                break;
            case station::SlotState::Writing:
                Write(SlotName(Presenter(), slot) + ": writing\n");
                break;
            case station::SlotState::Gone:
                Write(SlotName(Presenter(), slot) + ": gone\n");
                break;
            default:
                break;  // told by AttemptEnded, with the record's fate
        }
    }

    void AttemptEnded(const station::Slot& slot, const station::Attempt& attempt,
                      const std::string& recordError) override {
        if (m_form != StationForm::Lines) {
            return;
        }
        const station::BoardResult& result = attempt.result;
        std::string line =
            SlotName(Presenter(), slot) + ": " + std::string(station::SlotStateName(slot.state));
        // A written board needs no explanation, so its line has only the state and the time. Other
        // states add the message and, for a failed port, the detail text in brackets.
        if (slot.state != station::SlotState::Written) {
            line += ": " + EndMessage(result);
            if (result.PortFailed() && !result.portError.text.empty()) {
                line += " (" + result.portError.text + ")";
            }
        }
        // The cast comes before the division so that the tenths survive: 12340 ms prints as "12.3
        // s", where integer division would give 12.
        line += " " + Format("%.1f s", static_cast<double>(result.endMs - result.startMs) / 1000);
        if (!recordError.empty()) {
            line += "; the record could not be written: " + recordError;
        }
        Write(line + "\n");
    }

    void Tick() override {
        if (m_form == StationForm::Lines && CountsWaitingRecords()) {
            const std::size_t waiting = WaitingRecords();
            // Only a change is printed, not each tick. The shown count starts at 0, so a queue
            // that stays empty says nothing, while one that drains from 3 to 0 does report "0
            // records wait".
            if (waiting != m_waitingShown) {
                m_waitingShown = waiting;
                Write(Format(waiting == 1 ? "station: %zu record waits for the database\n"
                                          : "station: %zu records wait for the database\n",
                             waiting));
            }
        }
        // Before Attach() there is nothing to draw, so the table form returns quietly.
        if (m_form != StationForm::Table || m_station == nullptr) {
            return;
        }
        const std::vector<station::Slot> slots = m_station->Slots();
        const station::Totals totals = m_station->GetTotals();
        const station::StationPresenter& presenter = Presenter();
        // The time passed for the rows is the one taken with the totals, so rows and counters in a
        // frame share one clock reading.
        const std::vector<station::SlotView> views = presenter.PresentSlots(slots, totals.nowMs);
        // The frame is collected in one string and written once. As the old frame is not erased
        // first, each line ends with ESC[K to remove what a longer earlier line left to its right;
        // a new line added here needs the same ending.
        std::string text = "\033[H";
        text += "tamberlow station  " + presenter.PresentJob(Job()).line + "\033[K\n";
        // An empty optional says that no records are being counted for a database, which is
        // different from a count of 0.
        text += presenter
                    .PresentCounters(totals, CountsWaitingRecords()
                                                 ? std::optional<std::size_t>(WaitingRecords())
                                                 : std::nullopt)
                    .line;
        text += "\033[K\n\033[K\n";
        // Each column is as wide as its widest entry plus two, but at least 8: a title of 10
        // columns makes it 12. All rows are measured before the heading is drawn, so heading and
        // rows agree.
        std::size_t titleWidth = 8;
        std::size_t serialWidth = 8;
        for (const station::SlotView& view : views) {
            titleWidth = std::max(titleWidth, DisplayWidth(view.title) + 2);
            serialWidth = std::max(serialWidth, DisplayWidth(view.serial) + 2);
        }
        text += Pad("SLOT", titleWidth) + Pad("SERIAL", serialWidth) + Pad("TIME", 8) +
                "STATE\033[K\n";
        for (const station::SlotView& view : views) {
            // The state comes last in the row because its message and label vary in length and
            // nothing has to line up after it.
            std::string state = view.stateText;
            if (!view.message.empty()) {
                state += "  " + view.message;
            }
            if (!view.label.empty()) {
                state += "  [" + view.label + "]";
            }
            text += Pad(view.title, titleWidth) + Pad(view.serial, serialWidth) +
                    Pad(view.time, 8) + state + "\033[K\n";
        }
        if (slots.empty()) {
            text += "(no adapter yet: plug one in)\033[K\n";
        }
        // The closing ESC[J erases everything below the frame, which removes leftover rows when
        // there are fewer slots than before.
        text += "\033[K\nEnter: flash every idle slot again   Ctrl-C: end\033[K\n\033[J";
        Write(text);
    }

    void Finished(const station::StationResult& result, int exitCode) override {
        // A last Tick() shows the final states, or the final count of waiting records in the lines
        // form, before the totals are printed beneath.
        Tick();
        std::string text;
        if (result.end == station::StationEnd::WatcherFailed) {
            std::fputs(("station: cannot watch for adapters: " + result.error + "\n").c_str(),
                       stderr);
        }
        // The two messages are told apart by searching the error text for os::kNotConfirmedOnDisk,
        // so whoever builds that error must keep the phrase in it.
        if (result.end == station::StationEnd::RecordFailed) {
            // A failed flush leaves the line in the file, but perhaps not on the disk.
            const bool inFile = result.error.find(os::kNotConfirmedOnDisk) != std::string::npos;
            std::fputs((std::string(inFile ? "station: stopped: a record may not be on the disk: "
                                           : "station: stopped: the record could not be "
                                             "written: ") +
                        result.error + "\n")
                           .c_str(),
                       stderr);
        }
        // The exit code decides this message, not result.end, so the text agrees with what the
        // process returns.
        if (exitCode == kExitInterrupted) {
            text += std::string(OutcomeMessage(DownloadEnd::Cancelled)) + "\n";
        }
        if (result.end == station::StationEnd::LimitReached) {
            text += Format("limit of %d boards written reached\n", result.totals.written);
        }
        text += "totals: " + Counters(result.totals) + "\n";
        Write(text);
    }

private:
    std::size_t m_waitingShown = 0;  // the lines form: the count last told

    station::JobFacts Job() const {
        return {m_image.file, m_image.size, m_image.sha256, m_image.operatorName, ""};
    }

    const StationForm m_form;
    const station::Station* m_station = nullptr;
    StationImage m_image;
};

// The JSON form: per attempt the single-board JSON report under its port and slot.
class JsonStationView final : public StationView {
public:
    // AttemptEnded() uses this pointer without a check, so it must be set before the first attempt
    // ends.
    void Attach(const station::Station& station) override { m_station = &station; }

    void Started(const StationImage& image) override {
        m_image = image;
        records::JsonObject event;
        event.String("event", "station_started").String("file", image.file).Number("bytes", image.size);
        // An unknown hash is written as null, so a reader need not treat an empty string as a
        // special case.
        image.sha256.empty() ? event.Null("sha256") : event.String("sha256", image.sha256);
        event.WriteLine(stdout);
    }

    void FileFailed(const std::string& file, DownloadEnd end,
                    const std::string& reason) override {
        records::JsonObject event;
        event.String("event", "station")
            .String("file", file)
            .String("outcome", OutcomeName(end))
            .Number("exit_code", ExitCodeFor(end))
            .String("message", OutcomeMessage(end))
            .String("reason", reason)
            .WriteLine(stdout);
    }

    void SlotChanged(const station::Slot& slot) override {
        records::JsonObject event;
        event.String("event", "slot")
            .String("slot", slot.location)
            .String("state", station::SlotStateName(slot.state))
            .Bool("present", slot.present)
            .String("port", slot.adapter.device);
        slot.adapter.serial.empty() ? event.Null("serial")
                                    : event.String("serial", slot.adapter.serial);
        event.WriteLine(stdout);
    }

    // Makes a fresh report for the slot's new attempt, prints its start and hands the station an
    // observer for the board's events. m_boards owns that observer; the next attempt at the same
    // location destroys it, so the returned pointer must not be used beyond that.
    station::BoardObserver* AttemptStarting(const station::Slot& slot) override {
        m_boards[slot.location] =
            std::make_unique<Board>(MakeJsonReport(slot.adapter.device, slot.location));
        m_boards[slot.location]->Report().Started(slot.adapter.device, m_image.file);
        return m_boards[slot.location].get();
    }

    // The attempt's own outcome was reported through its Board, so only the station's new totals
    // and the record's fate are added here.
    void AttemptEnded(const station::Slot& /*slot*/, const station::Attempt& /*attempt*/,
                      const std::string& recordError) override {
        records::JsonObject event = Totals(m_station->GetTotals());
        recordError.empty() ? event.Null("record_error") : event.String("record_error", recordError);
        event.WriteLine(stdout);
    }

    void Finished(const station::StationResult& result, int exitCode) override {
        records::JsonObject event = Totals(result.totals);
        // Any end other than the three named ones is reported as "stopped", so a new StationEnd
        // value needs its own case here to be visible.
        const char* end = result.end == station::StationEnd::LimitReached    ? "limit"
                          : result.end == station::StationEnd::RecordFailed  ? "record_failed"
                          : result.end == station::StationEnd::WatcherFailed ? "watcher_failed"
                                                                             : "stopped";
        event.String("end", end).Number("exit_code", exitCode);
        result.error.empty() ? event.Null("reason") : event.String("reason", result.error);
        event.Bool("final", true).WriteLine(stdout);
    }

private:
    // One attempt: the single-board JSON report; its port failure reported as `flash` does.
    class Board final : public station::BoardObserver {
    public:
        explicit Board(std::unique_ptr<FlashReport> report) : m_report(std::move(report)) {}
        // Turns the port error into the report's form: a fixed code name, the system's message,
        // then the detail text and number as received.
        void OnPortFailed(const PortError& error) override {
            m_report->PortFailed(
                {"port_open_failed", std::string(OutcomeMessage(error.what)), error.text, error.code});
        }
        void OnResetDone() override { m_report->OnResetDone(); }
        void OnImageLoaded(const LoadResult& load, ImageVerdict verdict) override {
            m_report->OnImageLoaded(load, verdict);
        }
        void OnBlock(const BlockEvent& event) override { m_report->OnBlock(event); }
        void OnProgress(int percent, int ackedBytes, int imageSize) override {
            m_report->OnProgress(percent, ackedBytes, imageSize);
        }
        void OnFinished(const DownloadOutcome& outcome) override { m_report->OnFinished(outcome); }
        FlashReport& Report() { return *m_report; }

    private:
        std::unique_ptr<FlashReport> m_report;
    };

    // Returns the event unwritten, so that the callers can append their own fields before writing
    // the line. Inside this class the plain name means this function, which is why the parameter
    // type is qualified.
    static records::JsonObject Totals(const station::Totals& totals) {
        records::JsonObject event;
        event.String("event", "station")
            .Number("written", totals.written)
            .Number("failed", totals.failed)
            .Number("interrupted", totals.interrupted)
            .Number("running", totals.running);
        // null until a board has ended: no yield yet, rather than 100.
        if (const std::optional<double> yield = station::YieldPercent(totals)) {
            // Adding 0.5 before the cast rounds to the nearest whole number: 92.3 becomes 92 and
            // 92.5 becomes 93.
            event.Number("yield_percent", static_cast<std::int64_t>(*yield + 0.5));
        } else {
            event.Null("yield_percent");
        }
        event.Number("boards_per_hour",
                     static_cast<std::int64_t>(station::BoardsPerHour(totals) + 0.5));
        return event;
    }

    const station::Station* m_station = nullptr;
    StationImage m_image;
    // Keyed by slot location, one entry per slot. An entry stays after its attempt ends, until the
    // next attempt in that slot replaces it.
    std::map<std::string, std::unique_ptr<Board>> m_boards;
};

}  // namespace

// The caller owns the view. Any form other than Json goes to the text view, which keeps it to tell
// Table from Lines.
std::unique_ptr<StationView> MakeStationView(StationForm form) {
    if (form == StationForm::Json) {
        return std::make_unique<JsonStationView>();
    }
    return std::make_unique<TextStationView>(form);
}

}  // namespace tamberlow::cli
