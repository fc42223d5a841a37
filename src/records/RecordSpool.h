// RecordSpool: the local JSON-lines record that a database sink writes first, and how far
// its forwarders have got.
//
// The spool is an ordinary record file (one JSON line per attempt, AttemptRecord.h): each
// line is appended with one write() and fsync'ed before Append returns, so it is the durable
// truth; the database is a copy that may lag behind. A spool is one database's: beside it,
// "<spool>.forwarded" (SpoolBookmark.h) names that database and notes how far its records
// were confirmed, in which file, up to which record's id. Open refuses a spool whose
// bookmark names another database, or cannot be read (a newer program's layout, a damaged
// file: it may name another), so a record only ever goes to the database it was made for;
// such a bookmark is never overwritten.
//
// Several processes may append to one spool and forward it at once (every run of a user
// shares the default spool). Appends are single O_APPEND writes and need no lock. A
// forwarder reads and moves the bookmark only while it holds the bookmark file's exclusive
// lock (Lock/Unlock), reads to the file's current end, whoever appended, and counts what
// waits from the file. A bookmark that does not fit the file (lost, a rotated or
// replaced spool) sends the spool from its start: that costs time but stores nothing twice
// (the server keeps each record id once). When the spool is rotated (renamed, a new file
// made at its path), a process that has the old file open sends the rest of it first, then
// follows the path; its next append goes to the new file.
//
// Append may be called from any thread; Lock, ReadWaiting, Confirm and Unlock are the
// forwarder's and are called from its thread only. The OS calls are SpoolFile.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/AppendFile.h"
#include "records/AttemptRecord.h"
#include "records/SpoolBookmark.h"

namespace tamberlow::records {

class SpoolReader;
class SpoolBookmarkFile;

// A spool line that is no record this program reads.
struct UnreadableLine {
    std::int64_t number = 0;  // its line number in the file, from 1
    std::string why;          // "version 2, newer than this program's", "not a whole record"
};

// Records read from the spool beyond the forwarded offset.
struct SpoolBatch {
    std::vector<AttemptRecord> records;      // in the spool's order
    std::size_t lines = 0;                   // whole lines read, unreadable ones included
    std::vector<UnreadableLine> unreadable;  // lines that were no record (not sent)
    std::int64_t endOffset = 0;              // the offset just past the last line read
    // Set when the batch starts the spool again from its top although a bookmark was there:
    // why the bookmark did not fit.
    std::string restarted;
    bool rotatedRest = false;  // the rest of a file no longer at the spool's path
    // for Confirm:
    FileIdentity file;
    std::int64_t startOffset = 0;
    std::int64_t endLines = 0;
    std::optional<std::string> lastId;
};

class RecordSpool {
public:
    // `path`: the spool file; `destination`: the database it is forwarded to
    // (postgresql://user@host:port/database, never with a password).
    RecordSpool(std::string path, std::string destination);
    ~RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // Opens (creating it and its folder when missing) the spool and its bookmark. A spool
    // whose last line was torn (a power cut in the middle of a write) gets a line feed
    // first, so the next record starts a line of its own. False with `error` when the file
    // cannot be opened or created, when the spool belongs to another database, or when its
    // bookmark cannot be read (`error` then says why, and what to do). A bookmark that does
    // not read at first is read again under the forwarders' lock (one may be rewriting it),
    // which is waited for up to 2 s.
    bool Open(std::string& error);

    // Appends `line` and a line feed with one write() and fsync's the file.
    bool Append(const std::string& line, std::string& error);

    // The forwarders' lock, without waiting; false while another process holds it.
    bool Lock();
    void Unlock();

    // Up to `maxLines` whole lines after the bookmark, to the file's current end (a line
    // still being written is left for the next call). Under the lock.
    SpoolBatch ReadWaiting(std::size_t maxLines);

    // The server has the records of `batch`: moves the bookmark past them. Under the lock.
    void Confirm(const SpoolBatch& batch);

    // The lines waiting in the file after the bookmark as last counted under the lock, and
    // those this process appended since.
    std::size_t Waiting() const;

    // Set, with why, when the spool's records must not go to this database: its bookmark
    // names another, or can no longer be read. ReadWaiting then reads nothing.
    const std::string& Withheld() const { return m_withheld; }

    const std::string& Path() const { return m_path; }
    std::string BookmarkPath() const { return m_path + ".forwarded"; }

private:
    std::size_t CountLines(std::int64_t from, std::int64_t to);
    bool OpenAppend(std::string& error);
    std::string SettledBookmark(std::string text);

    const std::string m_path;
    const std::string m_destination;
    std::unique_ptr<SpoolBookmarkFile> m_bookmark;

    mutable std::mutex m_mutex;  // Append's file and counts
    std::unique_ptr<os::AppendFile> m_file;
    std::optional<FileIdentity> m_fileIdentity;  // of m_file
    bool m_torn = false;                         // the last append failed and may have left a part
    std::size_t m_waiting = 0;                   // counted from the file under the lock
    std::size_t m_appended = 0;                  // appended by this process since

    // The forwarder's (its thread only):
    std::unique_ptr<SpoolReader> m_reader;  // the file being forwarded
    std::int64_t m_readerOffset = -1;       // how far it is known forwarded (-1: unknown)
    std::int64_t m_readerLines = 0;
    std::optional<FileIdentity> m_noticedMismatch;  // told once per file
    struct Count {
        FileIdentity file;
        std::int64_t from = -1;
        std::int64_t to = -1;
        std::size_t lines = 0;
    } m_count;
    std::string m_withheld;
};

// Where a database sink keeps the spool of `destination` when no record file is named:
// $XDG_STATE_HOME/tamberlow/spool/<16 hex digits>.jsonl, else under
// ~/.local/state/tamberlow/spool/ (Windows: %LOCALAPPDATA%\Tamberlow\spool\); the digits are the
// start of the SHA-256 of `destination`, so that each database has a spool of its own. Empty when
// neither variable is set.
std::string DefaultSpoolPath(const std::string& destination);

}  // namespace tamberlow::records
