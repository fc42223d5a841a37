/*
 * Reads attempt records from PostgreSQL by connecting, turning the filter into a query and
 * selecting into the caller's vector.
 */
#include "cli/DatabaseRecords.h"

#include "station/RecordDatabase.h"

namespace tamberlow::cli {

const bool kHasRecordDatabase = true;

bool ReadDatabaseRecords(const std::string& uri, const station::RecordFilter& filter,
                         std::vector<station::AttemptRecord>& records, std::string& error) {
    station::RecordDatabase database(uri);
    if (!database.Connect(error)) {
        // The right side is built first, so the cause already in error is kept at its end.
        error = "cannot read " + database.Shown() + ": " + error;
        return false;
    }
    // Only these two fields of the filter narrow the query.
    const station::DatabaseQuery query{filter.sinceUnixMs, filter.imagePrefix};
    if (!database.SelectRecords(query, records, error)) {
        error = "cannot read " + database.Shown() + ": " + error;
        return false;
    }
    return true;
}

}  // namespace tamberlow::cli
