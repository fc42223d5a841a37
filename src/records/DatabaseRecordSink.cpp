/*
 * Keeps attempt records in a local spool file and passes them on to a PostgreSQL server from a
 * background thread. Append puts a JSON line into the spool and wakes Forward, which loops over
 * connect, lock the spool, read a batch, insert it, confirm it and unlock. Start has to succeed
 * first, since it creates the spool, the stop signal and the database object that the thread uses
 * without testing them. Flags and counts shared between caller and thread sit behind m_mutex, and
 * m_changed carries wake-ups in both directions. Server calls run with m_mutex released, so a slow
 * server does not hold up Append.
 */
#include "records/DatabaseRecordSink.h"

#include <algorithm>

#include "os/Libpq.h"
#include "os/StopSignal.h"
#include "records/DatabaseConnInfo.h"
#include "records/DatabaseUri.h"
#include "records/RecordDatabase.h"
#include "records/RecordSpool.h"
#include "records/SpoolFile.h"

namespace tamberlow::records {
namespace {

// "1 record waiting", "3 records waiting".
std::string RecordsWaiting(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " record waiting" : " records waiting");
}

// "3 s", "0.5 s".
std::string Seconds(std::chrono::milliseconds time) {
    // Tenths are cut off, not rounded: 1250 ms gives 1250 / 1000 = 1 and 250 / 100 = 2, so "1.2
    // s".
    const auto ms = time.count();
    return std::to_string(ms / 1000) +
           (ms % 1000 == 0 ? "" : "." + std::to_string(ms % 1000 / 100)) + " s";
}

}  // namespace

DatabaseRecordSink::DatabaseRecordSink(DatabaseSinkOptions options)
    : m_options(std::move(options)) {
    const ConnInfo info = ReadConnInfo(m_options.uri);
    m_shownUri = info.shown;
    m_destination = info.destination;
    // DefaultSpoolPath can come back empty too; Start turns an empty path into an error.
    m_spoolPath =
        m_options.spoolPath.empty() ? DefaultSpoolPath(m_destination) : m_options.spoolPath;
}

DatabaseRecordSink::~DatabaseRecordSink() {
    // Destroying a std::thread that is still joinable ends the program, so the thread has to be
    // joined before the members go.
    Stop();
}

bool DatabaseRecordSink::Start(std::string& error, std::string& notice,
                               std::chrono::milliseconds firstContact) {
    if (!os::LoadLibpq(error)) {
        return false;
    }
    if (ReadConnInfo(m_options.uri).misread) {
        error = std::string(kMisreadUri);  // before the spool: no bookmark names a part of it
        return false;
    }
    if (m_spoolPath.empty()) {
        error = std::string("no folder for the record spool: ") + kNoSpoolFolder +
                "; name a record file beside the database";
        return false;
    }
    // The bookmark names the database without the password, so a new password keeps it.
    m_spool = std::make_unique<RecordSpool>(m_spoolPath, m_destination);
    if (!m_spool->Open(error)) {
        return false;
    }
    m_stopSignal = std::make_unique<os::StopSignal>();
    if (!m_stopSignal->Ready()) {
        error = "cannot start the record forwarder";
        return false;
    }
    // Both the stop signal and the database must exist before the thread starts, because Forward
    // dereferences them at once.
    m_database = std::make_unique<RecordDatabase>(m_options.uri);
    {
        std::lock_guard lock(m_mutex);
        // Set before the thread runs, so that records left from an earlier run are counted from
        // the first Status call on.
        m_status.waiting = m_spool->Waiting();
    }
    m_thread = std::thread([this] { Forward(); });

    std::unique_lock lock(m_mutex);
    // Ends early once the first try has succeeded or failed. After a timeout, m_reached separates
    // a server that took the login but has not finished answering from one not reached yet.
    m_changed.wait_for(lock, firstContact, [this] { return m_firstTryDone; });
    if (!m_firstTryDone && m_reached) {
        notice =
            "reached " + m_shownUri + ", which has not answered within " + Seconds(firstContact) +
            " (is its record table locked by another connection?); records wait in " + m_spoolPath;
    } else if (!m_firstTryDone) {
        notice = "still trying to reach " + m_shownUri + "; records wait in " + m_spoolPath;
    } else if (!m_status.connected) {
        notice = "cannot reach " + m_shownUri + ": " + m_status.lastError + "; records wait in " +
                 m_spoolPath + " and are sent once it can be reached";
    }
    return true;
}

bool DatabaseRecordSink::Append(const AttemptRecord& record, std::string& error) {
    if (!m_spool) {
        error = "the record spool is not open";
        return false;
    }
    // The line is in the spool before m_appended is set, so a forwarder woken by the flag finds
    // the record when it reads. The write is made without m_mutex, which leaves WaitingCount and
    // Status free meanwhile.
    if (!m_spool->Append(ToJsonLine(record), error)) {
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_appended = true;
        m_status.waiting = m_spool->Waiting();
    }
    m_changed.notify_all();
    return true;
}

std::size_t DatabaseRecordSink::WaitingCount() const {
    std::lock_guard lock(m_mutex);
    // This is the count last published under the mutex; the spool itself is not asked.
    return m_status.waiting;
}

ForwarderStatus DatabaseRecordSink::Status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

bool DatabaseRecordSink::Close(std::chrono::milliseconds limit) {
    bool empty = true;
    if (m_thread.joinable()) {
        std::unique_lock lock(m_mutex);
        // A server known to be away is not waited for: the run ends as fast as without it.
        m_changed.wait_for(lock, limit, [this] {
            // `connected` is also false before the first try has ended, so m_firstTryDone is
            // needed to tell a server that is away from one not yet known.
            return m_status.waiting == 0 || (m_firstTryDone && !m_status.connected);
        });
        empty = m_status.waiting == 0;
        // Must be looked at before Stop: once the cancelled statement returns, the forwarder
        // clears m_inStatement.
        if (!empty && m_inStatement) {
            m_status.closeNote = "the server did not answer within " + Seconds(limit) +
                                 " (is its record table locked by another connection?); "
                                 "the statement was cancelled";
        }
    }
    Stop();
    return empty;
}

void DatabaseRecordSink::Stop() {
    // Makes a second call harmless, as when Close has already stopped the thread and the
    // destructor calls Stop again.
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so that a forwarder between testing its condition and falling
        // asleep cannot miss the wake-up.
        m_stop = true;
    }
    m_changed.notify_all();
    // Connect watches this signal, not m_changed, so the notify alone would not end a connect
    // under way.
    m_stopSignal->Raise();
    // A statement under way (a locked table, a slow server) is cancelled rather than
    // waited for: the close keeps its time, and what it sent is sent again by the next start.
    if (m_database) {
        m_database->Cancel();
    }
    m_thread.join();
}

void DatabaseRecordSink::Notice(const std::string& text) {
    // Forward calls this with m_mutex released, so a callback may call Status or WaitingCount
    // without a deadlock.
    if (m_options.onNotice) {
        m_options.onNotice(text);
    }
}

void DatabaseRecordSink::Forward() {
    // With the default options the waits run 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
    // Only a confirmed batch sets the wait back; a login alone does not, so a server that takes
    // the login but fails each insert is still tried ever more slowly.
    std::chrono::milliseconds retry = m_options.firstRetry;
    bool everReached = false;
    bool reported = false;  // the present outage has been told
    std::string withheldTold;

    // After a failure: waits for the next try; only a stop cuts the wait short, so records
    // appended meanwhile do not hammer a server that is away.
    auto wait = [&](const std::string& why) {
        std::unique_lock lock(m_mutex);
        m_status.connected = false;
        m_status.lastError = why;
        // Releases Start from its first-contact wait, and lets Close give up at once while the
        // server is away.
        m_firstTryDone = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, retry, [this] { return m_stop; });
        retry = std::min(retry * 2, m_options.lastRetry);
    };
    auto stopping = [&] {
        std::lock_guard lock(m_mutex);
        return m_stop;
    };
    auto statement = [&](bool under) {
        std::lock_guard lock(m_mutex);
        m_inStatement = under;
    };

    for (;;) {
        if (stopping()) {
            break;
        }
        if (!m_database->Connected()) {
            std::string error;
            statement(true);
            // The callback locks m_mutex, which is not recursive, so Connect must not be called
            // with that mutex held.
            const bool connected = m_database->Connect(error, m_stopSignal.get(), [this] {
                std::lock_guard lock(m_mutex);
                m_reached = true;
            });
            statement(false);
            if (!connected) {
                if (error == "stopped" || stopping()) {
                    break;
                }
                // The first try's failure is Start's to tell.
                bool firstTry = false;
                {
                    std::lock_guard lock(m_mutex);
                    firstTry = !m_firstTryDone;
                }
                if (!reported && !firstTry) {
                    Notice("cannot reach " + m_shownUri + ": " + error + "; " +
                           RecordsWaiting(m_spool->Waiting()) + ", trying again");
                }
                // Set even when the notice was left to Start, so that the later success is
                // announced as "reached again".
                reported = true;
                wait(error);
                continue;
            }
            // A first connect that succeeds straight away is silent; a notice comes only after a
            // failure or on a reconnect.
            if (reported || everReached) {
                const std::size_t waiting = m_spool->Waiting();
                Notice("reached " + m_shownUri + " again; " + RecordsWaiting(waiting) +
                       (waiting == 1 ? " is" : " are") + " being sent");
            }
            everReached = true;
            reported = false;
            std::lock_guard lock(m_mutex);
            m_status.connected = true;
            m_status.lastError.clear();
            m_firstTryDone = true;
            m_changed.notify_all();
        }

        // One forwarder at a time over a shared spool; the others look again shortly (the
        // holder sends their records too, as it reads to the file's end).
        if (!m_spool->Lock()) {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; });
            continue;
        }
        {
            std::unique_lock lock(m_mutex);
            // Cleared before the read, not after it: a record appended during the read sets the
            // flag again, and the idle wait below then returns at once instead of sleeping up to 2
            // s.
            m_appended = false;
        }
        const SpoolBatch batch = m_spool->ReadWaiting(m_options.batchSize);
        {
            std::lock_guard lock(m_mutex);
            m_status.waiting = m_spool->Waiting();
            // Wakes a Close that waits for the count to reach zero, even if this round sends
            // nothing.
            m_changed.notify_all();
        }
        // The same text is not told again on each round, only when it differs from the last one
        // told.
        if (!m_spool->Withheld().empty() && m_spool->Withheld() != withheldTold) {
            withheldTold = m_spool->Withheld();
            Notice(withheldTold);
        }
        if (!batch.restarted.empty()) {
            Notice(m_spoolPath +
                   " is sent from its start (the table keeps each record once): "
                   "its bookmark " +
                   m_spool->BookmarkPath() + " does not fit it; " + batch.restarted);
        }
        if (!batch.unreadable.empty()) {
            std::string lines;
            for (std::size_t i = 0; i < batch.unreadable.size(); ++i) {
                // With 7 unreadable lines, five are listed, then the ellipsis; the count in the
                // notice still says 7.
                if (i == 5) {
                    lines += ", …";
                    break;
                }
                lines += (i == 0 ? "" : ", ") + std::string("line ") +
                         std::to_string(batch.unreadable[i].number) + " (" +
                         batch.unreadable[i].why + ")";
            }
            const std::size_t count = batch.unreadable.size();
            Notice(m_spoolPath + ": " + std::to_string(count) +
                   (count == 1 ? " line is" : " lines are") + " no record this program reads and " +
                   (count == 1 ? "is" : "are") + " not sent: " + lines);
        }
        // Tests lines, not records: a batch of unreadable lines alone must go on to Confirm, or it
        // would be read again each round.
        if (batch.lines == 0) {
            m_spool->Unlock();
            // Other processes append to a shared spool too: look at the file now and then.
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(2),
                               [this] { return m_stop || m_appended; });
            continue;
        }
        InsertResult result;
        if (batch.records.empty()) {
            result.ok = true;  // nothing but unreadable lines: only the bookmark moves
        } else {
            statement(true);
            // The spool lock is held during the insert, so another process sharing the spool does
            // not send the same batch meanwhile.
            result = m_database->InsertRecords(batch.records);
            statement(false);
        }
        if (!result.ok) {
            // Unlocked before the retry wait, so another process can forward in the meantime.
            // Without a Confirm the batch still counts as unsent and is read again.
            m_spool->Unlock();
            if (stopping()) {
                break;  // cancelled by Stop: the next start sends them
            }
            if (!reported) {
                Notice("lost " + m_shownUri + ": " + result.error + "; " +
                       RecordsWaiting(m_spool->Waiting()) + ", trying again");
                reported = true;
            }
            m_database->Disconnect();
            wait(result.error);
            continue;
        }
        for (const std::string& refused : result.refused) {
            Notice("the server refuses record " + refused + "; it stays in " + m_spoolPath);
        }
        // Covers the whole batch, refused records included, so one refusal does not block the
        // records behind it. It must come after the insert succeeded and before Unlock; otherwise
        // another process could take the lock and read the same batch from the old bookmark.
        m_spool->Confirm(batch);
        m_spool->Unlock();
        retry = m_options.firstRetry;
        std::lock_guard lock(m_mutex);
        m_status.waiting = m_spool->Waiting();
        m_status.stored += result.stored;
        m_status.alreadyThere += result.alreadyThere;
        m_status.refused += static_cast<std::int64_t>(result.refused.size());
        m_changed.notify_all();
    }
    // Each break above is taken with the spool unlocked, so only the connection is left to close.
    m_database->Disconnect();
}

}  // namespace tamberlow::records
