// AttemptRecord: what the record keeps of one attempt to write one board.
//
// Every attempt (one board, one download, whatever its end) becomes one record, stored as one
// JSON line ("v": 1) by a RecordSink. The record is the audit trail of a production line: it
// is appended and made durable before the user is shown the attempt's outcome, so a power cut
// loses at most the attempt in flight. docs/station.md documents every field.
//
// JSON keys (one line, in this order):
//   v, id, station, operator, slot, port, serial, image, image_size, image_sha256,
//   start, end, outcome, exit_code, message, detail, blocks, bytes_accepted, resends,
//   failed_offset, late_reply_ms, duration_ms, version, slot_name, label, job_line,
//   job_revision
// Times are UTC, ISO 8601 with milliseconds ("2026-12-16T10:30:12.345Z"); failed_offset,
// late_reply_ms and job_revision are null when there is none (-1 here); slot_name, label and
// job_line are null when there is none ("" here). Lines written before slot_name and label
// came have neither key; lines written before job_line and job_revision came have neither of
// those (read as none, as is every record of a board written by no line's job).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::records {

inline constexpr int kRecordVersion = 1;

struct AttemptRecord {
    std::string id;                // unique: a random (version 4) UUID, made by NewRecordId()
    std::string station;           // the host name of the machine that flashed
    std::string operatorName;      // --operator, else the login name
    std::string slot;              // the adapter's USB location ("1-1.4"); "" when unknown
    std::string port;              // the port as opened ("/dev/ttyUSB0", "rfc2217://host:3001")
    std::string serial;            // the adapter's USB serial number; "" when unknown
    std::string imagePath;         // the flash update file as given
    std::int64_t imageSize = 0;    // bytes loaded from it
    std::string imageSha256;       // 64 lower-case hex digits of the file's SHA-256
    std::int64_t startUnixMs = 0;  // the attempt began (ms since 1970-01-01 UTC)
    std::int64_t endUnixMs = 0;    // the attempt ended
    std::string outcome;  // stable outcome name, as the JSON events give it ("written", ...)
    int exitCode = 0;     // what `flash` would exit with for this board (station/ExitCode.h)
    std::string message;  // the system's text the user saw
    std::string detail;   // the English detail line ("" for none)
    int blocks = 0;       // blocks in the image
    std::int64_t bytesAccepted = 0;
    int resends = 0;        // blocks sent again after a rejection
    int failedOffset = -1;  // offset of the block being sent when it failed; -1: none
    // The median time the replies came beyond the line's, in ms, when they came late (the
    // adapter's latency timer, DownloadOutcome::lateReplies); -1 (null): not late, or not
    // judged.
    int lateReplyMs = -1;
    std::int64_t durationMs = 0;  // end - start
    std::string version;          // the tool's version ("1.0.0.1")
    std::string slotName;         // the fixture's name for the slot ("3"); "" when unnamed
    std::string label;            // the board's scanned label; "" when none was scanned
    // The line's job that wrote the board, as the database publishes it: the line ("L3") and
    // the revision (1 and up) the board was written with; "" and -1 when the board was
    // written by no line's job (`flash`, a station with a job file of its own).
    std::string jobLine = {};
    int jobRevision = -1;
};

// A new random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string NewRecordId();

// `unixMs` as "2026-12-16T10:30:12.345Z".
std::string FormatUtcMs(std::int64_t unixMs);

// The record as one JSON line, keys in the order above, without the line feed.
std::string ToJsonLine(const AttemptRecord& record);

// A record back from its line (read with nlohmann/json's SAX parser); nullopt when the line
// is not one whole record of a version this program reads (a torn last line, another
// program's text): every key above present with its type, none twice, only strings,
// integers and null anywhere. Keys it does not know are ignored (a later addition to v1);
// failed_offset, late_reply_ms and job_revision may be null or any negative number for none
// (-1 here).
std::optional<AttemptRecord> ParseJsonLine(std::string_view line);

// Where records go: a JSON-lines file, a PostgreSQL server through a local spool, or both.
// Append() returns only when the record is durable where the sink keeps it first (for a file:
// written with one write() and fsync'ed); false when that failed, and `error` says why.
// Sinks are called from several boards' threads at once and serialise themselves.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual bool Append(const AttemptRecord& record, std::string& error) = 0;
};

}  // namespace tamberlow::records
