// DatabaseRecords: what tamberlow-cli does with a postgresql:// record destination or
// source. Linux reads and writes the database (station/RecordDatabase.h); elsewhere these
// say that the database is not available and the record stays a local file.
#pragma once

#include <string>
#include <vector>

#include "station/AttemptRecord.h"
#include "station/RecordSummary.h"

namespace tamberlow::cli {

// False where this build has no database sink (Windows).
extern const bool kHasRecordDatabase;

// The records of the database at `uri` that `filter` lets through (RecordSummary.h applies
// the filter again; the query only spares the transfer). False with `error` (the URI's
// password masked) when the server cannot be read.
bool ReadDatabaseRecords(const std::string& uri, const station::RecordFilter& filter,
                         std::vector<station::AttemptRecord>& records, std::string& error);

}  // namespace tamberlow::cli
