// AttemptRecorder: turns one board's attempt into its record, and appends the record before
// the attempt's outcome is shown.
//
// It sits between the engine and the observer that shows the download (a report, a slot):
// every event is passed on unchanged, except that OnFinished() first builds the record and
// appends it to the run's sink, and only then passes the outcome on. So the user never sees
// an outcome whose record is not yet durable. A port that would not open never reaches the
// engine: the program calls PortFailed() before it shows that failure.
//
// What the record says of an outcome, the exit code, the message and the detail line, comes
// from the program (RecordRun::describe), so that it is exactly what the program shows.
//
// Threads: one recorder per board, called on that board's thread; the sink serialises the
// boards' appends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "download/Clock.h"
#include "download/Download.h"
#include "records/AttemptRecord.h"

namespace tamberlow::records {

// What the program shows for a download's end.
struct ShownOutcome {
    int exitCode = 0;     // what `flash` would exit with for this board
    std::string message;  // the system's text
    std::string detail;   // the English line after it ("" for none)
};

// What every record of one run shares.
struct RecordRun {
    RecordSink* sink = nullptr;
    std::string station;         // HostName()
    std::string operatorName;    // --operator, else LoginName()
    std::string version;         // the tool's version
    std::string imagePath;       // as given
    std::string imageSha256;     // "" when the file could not be read to hash it
    std::int64_t imageSize = 0;  // bytes loaded before any board ran (0: each board loads)
    // The exit code, message and detail line for a download's end: `lastAttempt` is the
    // attempt of the last block sent, `transferMs` the time since the image was loaded.
    std::function<ShownOutcome(const DownloadOutcome&, int lastAttempt, std::int64_t transferMs)>
        describe;
    // Called (on the board's thread) when a record could not be appended: the program says
    // so loudly. The outcome is still shown after it.
    std::function<void(const AttemptRecord&, const std::string& error)> appendFailed;
    // Milliseconds since 1970-01-01 UTC; the system clock unless a test sets it.
    std::function<std::int64_t()> nowUnixMs;
};

// Where one board is.
struct AttemptTarget {
    std::string slot;    // USB location; "" when unknown
    std::string port;    // as opened
    std::string serial;  // adapter serial number; "" when unknown
};

// The system clock in milliseconds since 1970-01-01 UTC.
std::int64_t SystemUnixMs();

// A run's record facts that come from this machine: station = HostName(), operator =
// `operatorName` or else LoginName(), the tool's version (Version.h), the system clock.
RecordRun LocalRecordRun(const std::string& operatorName);

// The record of one attempt from its parts (tests and the other front ends use it too).
// `download` null: the port did not open and nothing ran.
AttemptRecord MakeAttemptRecord(const RecordRun& run, const AttemptTarget& target,
                                std::int64_t startUnixMs, std::int64_t durationMs,
                                const DownloadOutcome* download, std::string_view outcome,
                                const ShownOutcome& shown, int resends);

class AttemptRecorder final : public DownloadObserver {
public:
    // `clock` times the attempt (the engine's clock); `shown` gets every event.
    AttemptRecorder(const RecordRun& run, Clock& clock, DownloadObserver& shown,
                    AttemptTarget target);

    // The attempt begins: call it before the port is opened.
    void Begin();

    // The port did not open: appends the attempt's record with the outcome name (e.g.
    // "port_open_failed"), exit code and texts that the program is about to show.
    void PortFailed(std::string_view outcome, const ShownOutcome& shown);

    // True once this attempt's record was appended (false also when the append failed).
    bool Recorded() const { return m_recorded; }

    void OnResetDone() override;
    void OnImageLoaded(const LoadResult& load, ImageVerdict verdict) override;
    void OnBlock(const BlockEvent& event) override;
    void OnProgress(int percent, int ackedBytes, int imageSize) override;
    void OnFinished(const DownloadOutcome& outcome) override;

private:
    void Append(const AttemptRecord& record);

    const RecordRun& m_run;
    Clock& m_clock;
    DownloadObserver& m_shown;
    const AttemptTarget m_target;
    std::int64_t m_startUnixMs = 0;
    std::int64_t m_startMs = 0;    // on m_clock
    std::int64_t m_loadedMs = -1;  // on m_clock, when the image was loaded
    int m_lastAttempt = 1;
    int m_resends = 0;
    bool m_recorded = false;
};

}  // namespace tamberlow::records
