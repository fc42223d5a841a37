// RecordSummary: what `tamberlow-cli records` tells of a list of attempt records.
//
// The records may come from a record file or from the database; they are summed up here and
// only here, so that both sources give the same figures. A record is one attempt; it is
// "written" when its outcome is "written" and failed otherwise (an interrupted attempt
// included). Records with the same id count once (the first one given), as the database
// keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/AttemptRecord.h"

namespace tamberlow::station {

struct RecordFilter {
    std::optional<std::int64_t> sinceUnixMs;  // attempts that started at or after this
    std::string imagePrefix;  // lower-case hex: images whose SHA-256 starts so; empty: all
};

// "YYYY-MM-DD" as the instant that day begins in UTC (ms since 1970); nullopt when `text`
// is no such date.
std::optional<std::int64_t> ParseDay(std::string_view text);

// `text` lower-cased when it is 1 to 64 hex digits (a SHA-256 or its first digits).
std::optional<std::string> ParseImagePrefix(std::string_view text);

bool Matches(const RecordFilter& filter, const AttemptRecord& record);

// One row of a summary: the attempts of one image, one slot or one day.
struct SummaryRow {
    std::string key;   // the image's SHA-256, the slot ("" when unknown), or "YYYY-MM-DD"
    std::string name;  // images: the file name (without folders) of its latest attempt
    int attempts = 0;
    int written = 0;
    int failed = 0;
    std::optional<std::int64_t> medianMs;  // the median duration of the written attempts
};

struct RecordSummary {
    SummaryRow total;  // every attempt (key "")
    std::optional<std::int64_t> firstStartMs;
    std::optional<std::int64_t> lastStartMs;
    std::vector<SummaryRow> images;  // by SHA-256
    std::vector<SummaryRow> slots;   // by slot
    std::vector<SummaryRow> days;    // by the UTC day the attempt started
    std::vector<AttemptRecord> failures;  // the failed attempts, oldest first
};

// The summary of the records matching `filter`.
RecordSummary Summarise(const std::vector<AttemptRecord>& records, const RecordFilter& filter);

// written / attempts, 0 for no attempts.
double Yield(const SummaryRow& row);

}  // namespace tamberlow::station
