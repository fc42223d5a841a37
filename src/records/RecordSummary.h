// RecordSummary: what `tamberlow-cli records` tells of a list of attempt records.
//
// The records may come from a record file or from the database; they are summed up here and
// only here, so that both sources, and the text, JSON and HTML reports, give the same figures.
// A record is one attempt; it is "written" when its outcome is "written" and failed otherwise
// (an interrupted attempt included). Records with the same id count once (the first one
// given), as the database keeps them.
//
// SummaryBuilder takes the records one at a time, in any order, and keeps only what the
// figures need: the counts, one duration per written attempt (for the medians and the
// distribution of a board's time), the last few boards of each failure message, and, when
// asked, every failed record. A million attempts are summed up without holding them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/AttemptRecord.h"

namespace tamberlow::records {

struct RecordFilter {
    std::optional<std::int64_t> sinceUnixMs;  // attempts that started at or after this
    std::string imagePrefix;  // lower-case hex: images whose SHA-256 starts so; empty: all
    // The boards of one line's job (AttemptRecord::jobLine, exactly); empty: every record,
    // those of no line's job included.
    std::string jobLine = {};
    // With jobLine: only the boards of this revision of it; nullopt: every revision.
    std::optional<int> jobRevision = std::nullopt;
};

// "YYYY-MM-DD" as the instant that day begins in UTC (ms since 1970); nullopt when `text`
// is no such date.
std::optional<std::int64_t> ParseDay(std::string_view text);

// `text` lower-cased when it is 1 to 64 hex digits (a SHA-256 or its first digits).
std::optional<std::string> ParseImagePrefix(std::string_view text);

bool Matches(const RecordFilter& filter, const AttemptRecord& record);

// A record's slot as the reports group and show it: the fixture's name for it (slot_name)
// when the record has one, else the adapter's USB location ("" when unknown).
const std::string& SlotShown(const AttemptRecord& record);

// A slot as every report (text, JSON's failures aside, page) names it: the fixture's name
// with the USB location in brackets when it has a name ("왼쪽 1 (1-1.4)"), else the location;
// "" when neither is known.
std::string SlotLabel(const AttemptRecord& record);
struct SummaryRow;
std::string SlotLabel(const SummaryRow& slot);  // a row of RecordSummary::slots

// A line's job as the reports name it: "L3 revision 2", "L3" for a record of the line that
// names no revision, "" for a board of no line's job.
std::string JobLabel(const AttemptRecord& record);
std::string JobLabel(const SummaryRow& job);  // a row of RecordSummary::jobs

// One row of a summary: the attempts of one image, one slot, one day, or one revision of a
// line's job.
struct SummaryRow {
    std::string key;   // the image's SHA-256, the slot (SlotShown; "" when unknown),
                       // "YYYY-MM-DD", or the job's line ("" for boards of no line's job)
    std::string name;  // images: the file name (without folders) of its latest attempt;
                       // slots known by name: the USB location of its latest attempt
    int attempts = 0;
    int written = 0;
    int failed = 0;
    std::optional<std::int64_t> medianMs;  // the median duration of the written attempts
    // Slots: far below the other slots (LowYield below); false for the unknown slot.
    bool lowYield = false;
    // Jobs: the revision of the line (-1: the records of the line that name none, and the
    // row of the boards of no line's job).
    int revision = -1;
};

// A slot is marked low when, had it written boards at the rate of the other known slots
// together, a count of written boards as small as its own would come by chance with a
// probability below kLowYieldAlpha divided by the number of known slots (the one-sided exact
// binomial tail; the others' rate taken as (written + 0.5) / (attempts + 1), so that other
// slots without a failure do not make one failure decisive), and its yield is at least
// kLowYieldGap below the others'. Dividing by the number of slots keeps the chance that a
// sound fixture shows any marked slot under 1 %, however many slots it has.
inline constexpr double kLowYieldAlpha = 0.01;
inline constexpr double kLowYieldGap = 0.05;

// P(X <= k) for X binomial with `n` trials of probability `p` (0 < p < 1).
double BinomialAtMost(int k, int n, double p);

// One bar of the distribution of a board's time: the written attempts whose duration is in
// [fromMs, toMs); the last bar has no end (toMs nullopt) when it gathers the slowest.
struct DurationBin {
    std::int64_t fromMs = 0;
    std::optional<std::int64_t> toMs;
    int count = 0;
};

// A failed board as the failures by message list it.
struct FailedBoard {
    std::int64_t startUnixMs = 0;
    std::string station;
    std::string slot;  // SlotLabel
    std::string serial;
    std::string job = {};  // JobLabel; "" for a board of no line's job
};

// The failed attempts that showed one message.
struct FailureGroup {
    std::string message;
    int count = 0;
    std::vector<FailedBoard> latest;  // its last kLatestFailedBoards boards, newest first
};

inline constexpr std::size_t kLatestFailedBoards = 5;

struct RecordSummary {
    SummaryRow total;  // every attempt (key "")
    std::optional<std::int64_t> firstStartMs;
    std::optional<std::int64_t> lastStartMs;
    std::vector<SummaryRow> images;           // by SHA-256
    std::vector<SummaryRow> slots;            // by slot (SlotShown), the low ones marked
    std::vector<SummaryRow> days;             // by the UTC day the attempt started
    std::vector<AttemptRecord> failures;      // the failed attempts, oldest first (when kept)
    std::vector<FailureGroup> failureGroups;  // by message, the most frequent first
    // The written attempts' durations: bars of one round width (1, 2 or 5 times a power of
    // ten, at least 100 ms), at most about 20 of them up to the 99th percentile, the slower
    // rest in one last open bar. Empty when nothing was written.
    std::vector<DurationBin> durations;
    // By line and revision (JobLabel): the lines in the order a person counts them ("L2"
    // before "L10"), each line's revisions by number, the boards of no line's job first.
    // Empty when no record names a line, so that a report of such records is as before.
    std::vector<SummaryRow> jobs;
};

// The records a report takes: those `filter` lets through, each id once (the first given).
// Ids in the record's own form (a UUID) cost 16 bytes each to remember; others their text.
class RecordSelector {
public:
    explicit RecordSelector(RecordFilter filter);
    ~RecordSelector();
    RecordSelector(const RecordSelector&) = delete;
    RecordSelector& operator=(const RecordSelector&) = delete;

    // True when `record` is taken: it matches and its id was not taken before.
    bool Take(const AttemptRecord& record);

private:
    struct Ids;
    RecordFilter m_filter;
    std::unique_ptr<Ids> m_ids;
};

class SummaryBuilder {
public:
    // `keepFailures`: keep every failed record for RecordSummary::failures (the text and
    // JSON reports list them); without it that list stays empty.
    explicit SummaryBuilder(RecordFilter filter, bool keepFailures = true);
    ~SummaryBuilder();
    SummaryBuilder(const SummaryBuilder&) = delete;
    SummaryBuilder& operator=(const SummaryBuilder&) = delete;

    // Counts `record` when the filter lets it through and its id was not given before;
    // false when it is not counted.
    bool Add(const AttemptRecord& record);

    // The summary of what was added (once).
    RecordSummary Finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The summary of the records matching `filter`.
RecordSummary Summarise(const std::vector<AttemptRecord>& records, const RecordFilter& filter);

// written / attempts, 0 for no attempts.
double Yield(const SummaryRow& row);

}  // namespace tamberlow::records
