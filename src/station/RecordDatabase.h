// RecordDatabase: the table of attempt records on a PostgreSQL server, through libpq.
//
// The records live in `tamberlow_record`, one row per record id (the primary key), with the
// record's keys as columns (docs/station.md, "Records in PostgreSQL"). `tamberlow_schema`
// holds the version of that layout (kSchemaVersion); Connect creates both tables when they
// are missing, so a later version of this program can tell an older layout and migrate it.
// Rows are inserted with ON CONFLICT (id) DO NOTHING: a record sent twice is stored once.
// Every value travels as a parameter (PQexecParams, PQexecPrepared); no SQL is ever built
// from a record's text.
//
// Messages are the server's or libpq's own, with the URI's password scrubbed out.
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/AttemptRecord.h"

namespace tamberlow::station {

class StopSignal;

inline constexpr int kSchemaVersion = 1;

// What InsertRecords did with a batch.
struct InsertResult {
    bool ok = false;          // false: nothing is known to be stored (the connection is gone,
                              // or the server refused); `error` says why
    std::string error;
    int stored = 0;           // rows new to the table
    int alreadyThere = 0;     // records the table had already (sent before)
    // Records the server refuses whatever is tried (a value it cannot take); they are left
    // in the spool and skipped, each with the server's reason.
    std::vector<std::string> refused;
};

// Which records a report reads (RecordSummary.h applies the same filter to a file).
struct DatabaseQuery {
    std::optional<std::int64_t> sinceUnixMs;  // start at or after this instant
    std::string imagePrefix;                  // lower-case hex; empty: every image
};

class RecordDatabase {
public:
    explicit RecordDatabase(std::string uri);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    // Connects and makes sure the tables are there (creating them when missing). `stop`,
    // when not null, is watched while connecting: once it is raised, Connect gives up at
    // once (error "stopped"). False with `error` when the server cannot be reached, refuses
    // the user (wrong password, missing database), or holds a layout newer than this
    // program's.
    bool Connect(std::string& error, const StopSignal* stop = nullptr);
    bool Connected() const;
    void Disconnect();

    // Stores `records` in one transaction, in their order. On a connection failure the
    // connection is dropped (Connected() is false afterwards).
    InsertResult InsertRecords(const std::vector<AttemptRecord>& records);

    // Every record matching `query`, in the order the table received them.
    bool SelectRecords(const DatabaseQuery& query, std::vector<AttemptRecord>& records,
                       std::string& error);

    // The URI with its password masked, for messages.
    const std::string& Shown() const { return m_shown; }

private:
    struct Connection;
    bool EnsureSchema(std::string& error);
    std::string Scrub(std::string text) const;

    const std::string m_uri;
    const std::string m_shown;
    const std::vector<std::string> m_secrets;
    std::unique_ptr<Connection> m_connection;
};

}  // namespace tamberlow::station
