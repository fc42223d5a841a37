// DatabaseRecords: what tamberlow-cli does with a postgresql:// record destination or
// source. Linux reads and writes the database (records/RecordDatabase.h); elsewhere these
// say that the database is not available and the record stays a local file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/AttemptRecord.h"
#include "records/RecordSummary.h"

namespace tamberlow::records {

// False where this build has no database sink (Windows).
extern const bool kHasRecordDatabase;

// `uri` fit for a message: its password masked as libpq finds it (on Linux,
// records/DatabaseConnInfo.h), or conservatively where libpq is not (records/DatabaseUri.h).
std::string ShownDatabase(const std::string& uri);

// `--record postgresql://...` for one run: the sink that spools each record and forwards it
// (records/DatabaseRecordSink.h). Going away, it waits up to 3 s for the forwarder to empty
// the spool and says what it leaves for the next start.
class DatabaseRecordDestination {
public:
    virtual ~DatabaseRecordDestination() = default;
    virtual records::RecordSink& Sink() = 0;
    virtual const std::string& SpoolPath() const = 0;
    // Records the server has not confirmed yet, for a station's display.
    virtual std::size_t WaitingCount() const = 0;
};

// Opens the spool (`spoolPath`, empty: the user's state folder) and starts forwarding to
// `uri`. `say` gets every notice for the user (one line each, the password masked): a server
// not reached at the start, lost and back later, a record it refuses. Null with `error` when
// the spool cannot be opened, or where this build has no database sink.
std::unique_ptr<DatabaseRecordDestination> OpenDatabaseRecords(
    const std::string& uri, const std::string& spoolPath,
    std::function<void(const std::string&)> say, std::string& error);

// The records of the database at `uri` that `filter` lets through, each given to `onRecord`
// as it arrives, in the order the table received them (RecordSummary.h applies the filter
// again; the query spares the transfer, and the rows stream, never all held at once). False
// with `error` (the URI's password masked) when the server cannot be read.
bool ReadDatabaseRecords(const std::string& uri, const records::RecordFilter& filter,
                         const std::function<void(records::AttemptRecord&&)>& onRecord,
                         std::string& error);

}  // namespace tamberlow::records
