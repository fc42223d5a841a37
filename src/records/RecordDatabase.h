// RecordDatabase: the table of attempt records on a PostgreSQL server, through libpq.
//
// The records live in `tamberlow_record`, one row per record id (the primary key), with the
// record's keys as columns (docs/station.md, "Records in PostgreSQL"). `tamberlow_schema`
// holds the version of that layout (kSchemaVersion); Connect creates both tables when they
// are missing, and brings an older layout up to this one (layout 2 added the columns
// late_reply_ms, slot_name and label; layout 3 the columns job_line and job_revision and the
// line's job: tamberlow_job, tamberlow_job_revision, tamberlow_job_unit and their functions,
// docs/station.md), so that every field of a record is kept.
// Rows are inserted with ON CONFLICT (id) DO NOTHING: a record sent twice is stored once.
// Every value travels as a parameter (PQexecParams, PQexecPrepared); no SQL is ever built
// from a record's text.
//
// Every statement is bounded: the session's statement_timeout (kStatementTimeoutMs) ends one
// that waits too long (a table locked by another connection), and Cancel() ends the one under
// way at once, from another thread, so that a run's close keeps its time.
//
// An older layout (1 or 2) is upgraded by the first connection whose user may alter the
// tables (their owner), each step whole or not at all; a station's user, which may only
// insert, meets an older layout with an error naming the owner's step, and its records wait
// in the spool; a reader reads an older layout as it is (the new fields read as none).
//
// Messages are the server's or libpq's own, with the URI's password scrubbed out.
// One object is used by one thread at a time, but for Cancel().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/AttemptRecord.h"

struct pg_conn;  // libpq's PGconn

namespace tamberlow::os {
class StopSignal;
}  // namespace tamberlow::os

namespace tamberlow::records {

inline constexpr int kSchemaVersion = 3;
inline constexpr int kStatementTimeoutMs = 20000;

// What InsertRecords did with a batch.
struct InsertResult {
    bool ok = false;  // false: nothing is known to be stored (the connection is gone,
                      // or the server refused); `error` says why
    std::string error;
    int stored = 0;        // rows new to the table
    int alreadyThere = 0;  // records the table had already (sent before)
    // Records the server refuses whatever is tried (a value it cannot take); they are left
    // in the spool and skipped, each with the server's reason.
    std::vector<std::string> refused;
};

// Which records a report reads (RecordSummary.h applies the same filter to a file).
struct DatabaseQuery {
    std::optional<std::int64_t> sinceUnixMs;  // start at or after this instant
    std::string imagePrefix;                  // lower-case hex; empty: every image
    std::string jobLine = {};                 // the job's line, exactly; empty: all
    // With jobLine: only the records of this revision of it; nullopt: every revision.
    std::optional<int> jobRevision = std::nullopt;
};

// The first layout whose records name the line's job (job_line, job_revision): the insert
// and the select carry them to tables of this layout or later, and leave them out of an
// older one (its records read as no line's job; a line asked for matches none of them).
inline constexpr int kJobLayout = 3;

class RecordDatabase {
public:
    // `writes`: records are inserted (a layout that cannot take them is refused at Connect);
    // else they are only read.
    explicit RecordDatabase(std::string uri, bool writes = true);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    // Connects and makes sure the tables are there (creating them when missing). `stop`,
    // when not null, is watched while connecting: once it is raised, Connect gives up at
    // once (error "stopped"). False with `error` when the server cannot be reached, refuses
    // the user (wrong password, missing database), or holds a layout newer than this
    // program's.
    // `onReached`, when set, is called once the server has taken the login, before the
    // statements that check the tables.
    bool Connect(std::string& error, const os::StopSignal* stop = nullptr,
                 const std::function<void()>& onReached = {});
    bool Connected() const;
    void Disconnect();

    // Stores `records` in one transaction, in their order. On a connection failure the
    // connection is dropped (Connected() is false afterwards).
    InsertResult InsertRecords(const std::vector<AttemptRecord>& records);

    // Every record matching `query`, in the order the table received them.
    bool SelectRecords(const DatabaseQuery& query, std::vector<AttemptRecord>& records,
                       std::string& error);

    // Ends the statement under way (PQcancel) and every later one of this object: they
    // fail with "cancelled". Any thread; returns false when no statement could be cancelled.
    bool Cancel();

    // The same, each record given to `onRecord` as its row arrives (libpq's single-row
    // mode): a report of a million records never holds them all.
    bool ForEachRecord(const DatabaseQuery& query,
                       const std::function<void(AttemptRecord&&)>& onRecord, std::string& error);

    // The URI with its password masked, for messages.
    const std::string& Shown() const { return m_shown; }

    // The tables' layout found at Connect: kSchemaVersion, or an older one that a reader
    // (`writes` false) could not upgrade and reads as it is.
    int Layout() const { return m_layout; }

    // The open connection, for the statements of the line's job in the same database
    // (src/line, through os/Libpq.h); null when not connected. Used under this object's
    // rule: one thread at a time.
    pg_conn* Handle() const;

    // `text`, a server's or libpq's message, on one line with the URI's secrets scrubbed.
    std::string Scrub(std::string text) const;

private:
    struct Connection;
    bool EnsureSchema(std::string& error);

    const std::string m_uri;
    const bool m_writes;
    std::string m_shown;
    std::vector<std::string> m_secrets;
    bool m_misread = false;         // ConnInfo::misread: never handed to libpq
    int m_layout = kSchemaVersion;  // of the tables connected to
    std::unique_ptr<Connection> m_connection;
    std::mutex m_cancelMutex;  // m_cancel, m_cancelled
    void* m_cancel = nullptr;  // the connection's PGcancel
    std::atomic<bool> m_cancelled{false};
};

}  // namespace tamberlow::records
