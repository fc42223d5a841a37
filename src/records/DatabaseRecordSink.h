// DatabaseRecordSink: records to a PostgreSQL server, through a local spool, so that a
// server that is away loses nothing and stops no flashing.
//
// Append writes the record to the spool (RecordSpool.h: one fsync'ed JSON line) and returns;
// the server plays no part in it. A forwarder thread sends what the spool holds, oldest
// first, in batches of one transaction each (RecordDatabase.h), and moves the spool's
// bookmark only once the server has committed them. While the server cannot be reached (or
// refuses the user) the forwarder tries again after 0.5 s, doubling up to 30 s; records
// wait in the spool meanwhile, and WaitingCount() tells how many. A process killed with
// records waiting leaves them in the spool: the next start sends them. A record sent twice
// (the bookmark lost, a commit whose answer never came) is stored once: the table keeps each
// record id once.
//
// The spool is the database's own (RecordSpool.h): the default one is named for the database
// (DefaultSpoolPath), and a record file named as the spool is refused by Start when it is
// another database's, or when its bookmark cannot be read (whose it is is then not known).
// Several processes may share a spool; one forwards at a time, to the file's end (a
// forwarder that cannot take the spool's lock reads nothing of it). Close waits up to its
// limit, then cancels a statement under way (a table locked by another connection) and says
// so in Status().closeNote.
//
// Threads: Append and the queries (WaitingCount, Status) may be called from any thread.
// `onNotice` is called on the forwarder's thread, once per change of state (reached,
// lost, a record refused), with texts that never hold the URI's password.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/AttemptRecord.h"

namespace tamberlow::os {
class StopSignal;
}  // namespace tamberlow::os

namespace tamberlow::records {

class RecordDatabase;
class RecordSpool;

struct DatabaseSinkOptions {
    std::string uri;        // postgresql://...
    std::string spoolPath;  // the spool; empty: DefaultSpoolPath()
    std::chrono::milliseconds firstRetry{500};
    std::chrono::milliseconds lastRetry{30000};
    std::size_t batchSize = 256;  // records per transaction at most
    std::function<void(const std::string&)> onNotice;
};

struct ForwarderStatus {
    std::size_t waiting = 0;  // records in the spool the server has not confirmed
    bool connected = false;
    std::string lastError;          // why the server was last not reached ("" once it is)
    std::int64_t stored = 0;        // records stored by this process
    std::int64_t alreadyThere = 0;  // records sent again that the server already had
    std::int64_t refused = 0;       // records the server refuses for good (left in the spool)
    std::string closeNote;          // why Close left records waiting, when it knows
};

class DatabaseRecordSink : public RecordSink {
public:
    explicit DatabaseRecordSink(DatabaseSinkOptions options);
    // Stops the forwarder without waiting for the spool (Close first to wait for it).
    ~DatabaseRecordSink() override;
    DatabaseRecordSink(const DatabaseRecordSink&) = delete;
    DatabaseRecordSink& operator=(const DatabaseRecordSink&) = delete;

    // Opens the spool and starts the forwarder, then waits up to `firstContact` for its
    // first try to reach the server. False when PostgreSQL's client library cannot be
    // loaded (os/Libpq.h: a fault of the installation, which waiting does not mend) or
    // the spool cannot be opened (`error`): without it no record could be kept. A server not
    // reached is no failure: `notice`
    // then says why ("cannot reach postgresql://station:***@db/records: ..."), and the
    // forwarder keeps trying.
    bool Start(std::string& error, std::string& notice,
               std::chrono::milliseconds firstContact = std::chrono::seconds(6));

    bool Append(const AttemptRecord& record, std::string& error) override;

    std::size_t WaitingCount() const;
    ForwarderStatus Status() const;

    // Waits up to `limit` for the forwarder to empty the spool (not at all while the server
    // is known to be away), then stops it; what still waits is sent by the next start. True
    // when nothing waits.
    bool Close(std::chrono::milliseconds limit = std::chrono::seconds(3));

    const std::string& SpoolPath() const { return m_spoolPath; }
    const std::string& ShownUri() const { return m_shownUri; }
    // Which database: "postgresql://user@host:port/dbname" (DatabaseConnInfo.h).
    const std::string& Destination() const { return m_destination; }

private:
    void Forward();
    void Notice(const std::string& text);
    void Stop();

    DatabaseSinkOptions m_options;
    std::string m_spoolPath;
    std::string m_shownUri;
    std::string m_destination;
    std::unique_ptr<RecordSpool> m_spool;
    std::unique_ptr<RecordDatabase> m_database;

    mutable std::mutex m_mutex;  // everything below
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_appended = false;  // a record came since the forwarder last looked
    bool m_firstTryDone = false;
    bool m_reached = false;      // the server took the login (its statements may wait yet)
    bool m_inStatement = false;  // the forwarder waits for the server's answer
    ForwarderStatus m_status;
    std::unique_ptr<os::StopSignal> m_stopSignal;  // ends a connect under way when stopping
    std::thread m_thread;
};

}  // namespace tamberlow::records
