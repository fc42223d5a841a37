// RecordsReport: `tamberlow-cli records` as text or JSON, from a summary of the records
// (records/RecordSummary.h). docs/station.md shows both.
#pragma once

#include <optional>
#include <string>

#include "records/RecordSummary.h"

namespace tamberlow::records {

// What the report was asked for, to say so in its heading.
struct RecordsRequest {
    std::string source;  // the file or the URI (its password masked), as shown
    std::string since;   // "YYYY-MM-DD" or ""
    std::string image;   // the SHA-256 prefix or ""
    // The job's line asked for (--line) or "".
    std::string line = {};
    // Its revision asked for (--revision), or none.
    std::optional<int> revision = std::nullopt;
};

// The text report: totals, a table per image, per slot and per day, then the failed boards.
std::string RecordsText(const records::RecordSummary& summary, const RecordsRequest& request);

// The same as one JSON object (one line). It does not name the source, so the reports of a
// record file and of the database it was forwarded to are the same text.
std::string RecordsJson(const records::RecordSummary& summary, const RecordsRequest& request);

}  // namespace tamberlow::records
