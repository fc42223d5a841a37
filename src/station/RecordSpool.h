// RecordSpool: the local JSON-lines record that a database sink writes first, and how far
// its forwarder has got.
//
// The spool is an ordinary record file (one JSON line per attempt, AttemptRecord.h): each
// line is appended with one write() and fsync'ed before Append returns, so it is the durable
// truth; the database is a copy that may lag behind. Beside it, "<spool>.forwarded" keeps the
// byte offset up to which the server has confirmed the records, and for which server. That
// file is only a bookmark: losing it, or finding it belongs to another server or to an
// older, shorter spool, makes the forwarder start again from the top, which costs time but
// stores nothing twice (the server keeps each record id once).
//
// One process uses a spool at a time. Append may be called from any thread; ReadWaiting and
// Confirm are the forwarder's and are called from its thread only. POSIX only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/AppendFile.h"
#include "station/AttemptRecord.h"

namespace tamberlow::station {

// Records read from the spool beyond the forwarded offset.
struct SpoolBatch {
    std::vector<AttemptRecord> records;  // in the spool's order
    std::size_t lines = 0;               // whole lines read, unreadable ones included
    std::size_t unreadable = 0;          // lines that were no record (skipped)
    std::int64_t endOffset = 0;          // the offset just past the last line read
};

class RecordSpool {
public:
    // `path`: the spool file; `destination`: names the server it is forwarded to (the URI
    // without its password), so that a bookmark left for another server is not taken.
    RecordSpool(std::string path, std::string destination);
    ~RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // Opens (creating it and its folder when missing) the spool and reads the bookmark;
    // counts the records waiting. A spool whose last line was torn (a power cut in the middle
    // of a write) gets a line feed first, so the next record starts a line of its own.
    // False when the file cannot be opened or created; `error` says why.
    bool Open(std::string& error);

    // Appends `line` and a line feed with one write() and fsync's the file.
    bool Append(const std::string& line, std::string& error);

    // Up to `maxLines` whole lines after the bookmark (a line still being written is left
    // for the next call).
    SpoolBatch ReadWaiting(std::size_t maxLines);

    // The server has the records of `batch`: moves the bookmark past them.
    void Confirm(const SpoolBatch& batch);

    // Records appended and not yet confirmed.
    std::size_t Waiting() const;

    const std::string& Path() const { return m_path; }
    std::string BookmarkPath() const { return m_path + ".forwarded"; }

private:
    void WriteBookmark();

    const std::string m_path;
    const std::string m_destination;
    std::unique_ptr<AppendFile> m_file;  // the appends
    int m_fd = -1;                       // the reads
    mutable std::mutex m_mutex;  // Append's writes, m_waiting, m_end
    std::size_t m_waiting = 0;
    std::int64_t m_end = 0;      // the end of the last whole line appended
    bool m_torn = false;         // the last append failed and may have left a part
    std::int64_t m_offset = 0;   // the bookmark (forwarder's thread only after Open)
};

// Where a database sink keeps its spool when no record file is named:
// $XDG_STATE_HOME/tamberlow/record.jsonl, else ~/.local/state/tamberlow/record.jsonl;
// empty when neither variable is set.
std::string DefaultSpoolPath();

}  // namespace tamberlow::station
