#include "records/RecordSpool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "download/FilePath.h"
#include "os/AppendFile.h"
#include "os/Sha256.h"
#include "records/DatabaseConnInfo.h"
#include "records/DatabaseUri.h"
#include "records/RecordFile.h"
#include "records/SpoolFile.h"

namespace tamberlow::records {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::int64_t kLongestLine = 1 << 20;  // a bookmark's line longer than this: no fit

// Why `line` is no record this program reads, for the notice that names it.
std::string WhyUnreadable(std::string_view line) {
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return "not a whole record";
    }
    const auto version = json.find("v");
    if (version != json.end() && version->is_number() && *version != kRecordVersion) {
        return "version " + version->dump() + ", which this program does not read";
    }
    return "a record with a key missing or of the wrong type";
}

// The lines of [start, end) of `reader`, at most `maxLines`, appended to `batch`.
void ReadLines(SpoolReader& reader, std::int64_t start, std::int64_t startLines, std::int64_t end,
               std::size_t maxLines, SpoolBatch& batch) {
    batch.file = reader.Identity();
    batch.startOffset = start;
    batch.endOffset = start;
    batch.endLines = startLines;
    std::string pending;
    // A line longer than any record (a region of zeros a power cut left) is passed over as it
    // is read, not held: its bytes so far.
    std::int64_t passedOver = 0;
    std::vector<char> buffer(kChunk);
    for (std::int64_t at = start; at < end && batch.lines < maxLines;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, end - at));
        const std::int64_t n = reader.ReadAt(at, buffer.data(), want);
        if (n <= 0) {
            break;
        }
        at += n;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t lf;
             batch.lines < maxLines && (lf = pending.find('\n', from)) != std::string::npos;
             from = lf + 1) {
            const std::string_view line(pending.data() + from, lf - from);
            ++batch.lines;
            ++batch.endLines;
            batch.endOffset += passedOver + static_cast<std::int64_t>(line.size()) + 1;
            if (passedOver > 0 || line.size() > kRecordLineLimit) {
                passedOver = 0;
                batch.lastId.reset();
                batch.unreadable.push_back({batch.endLines, "longer than any record"});
            } else if (std::optional<AttemptRecord> record = ParseJsonLine(line)) {
                batch.lastId = record->id;
                batch.records.push_back(std::move(*record));
            } else {
                batch.lastId.reset();
                batch.unreadable.push_back({batch.endLines, WhyUnreadable(line)});
            }
        }
        pending.erase(0, from);
        if (batch.lines < maxLines && pending.size() > kRecordLineLimit) {
            passedOver += static_cast<std::int64_t>(pending.size());  // no line feed in it
            pending.clear();
        }
    }
}

// The line that ends just before `offset` (its line feed at offset - 1), without the line
// feed; nullopt when the byte there is no line feed or the line cannot be read.
std::optional<std::string> LineBefore(SpoolReader& reader, std::int64_t offset) {
    std::string tail;  // the bytes [offset - tail.size(), offset)
    std::vector<char> buffer(kChunk);
    while (static_cast<std::int64_t>(tail.size()) < std::min(offset, kLongestLine + 1)) {
        const std::int64_t end = offset - static_cast<std::int64_t>(tail.size());
        const std::int64_t from =
            std::max<std::int64_t>(0, end - static_cast<std::int64_t>(kChunk));
        const std::int64_t n =
            reader.ReadAt(from, buffer.data(), static_cast<std::size_t>(end - from));
        if (n != end - from) {
            return std::nullopt;
        }
        tail.insert(0, buffer.data(), static_cast<std::size_t>(n));
        if (tail.back() != '\n') {
            return std::nullopt;
        }
        const std::size_t lf = tail.rfind('\n', tail.size() - 2);
        if (tail.size() >= 2 && lf != std::string::npos) {
            return tail.substr(lf + 1, tail.size() - lf - 2);
        }
        if (from == 0) {
            return tail.substr(0, tail.size() - 1);
        }
    }
    return std::nullopt;
}

// What the bookmark's text means for sending the spool to `destination`.
struct Verdict {
    std::optional<SpoolBookmark> bookmark;  // this form's, for `destination`
    std::string otherDatabase;              // the bookmark names another database (shown)
    std::string unreadable;  // why it cannot be read: whose the records are is not known
    bool firstForm = false;  // the first form's, for `destination`: it kept no place
};

Verdict Judge(std::string_view text, const std::string& destination) {
    Verdict verdict;
    BookmarkReading reading = ReadSpoolBookmark(text);
    switch (reading.form) {
        case BookmarkForm::Empty:
            break;
        case BookmarkForm::Current:
            if (reading.bookmark->destination != destination) {
                verdict.otherDatabase = reading.bookmark->destination;
            } else {
                verdict.bookmark = std::move(reading.bookmark);
            }
            break;
        case BookmarkForm::First:
            // It named the database as then shown, parameters and masked password included.
            if (ReadConnInfo(reading.database).destination != destination) {
                verdict.otherDatabase = MaskPassword(reading.database);
            } else {
                verdict.firstForm = true;
            }
            break;
        case BookmarkForm::Unreadable:
            verdict.unreadable = reading.why;
            if (!reading.database.empty()) {
                verdict.unreadable += "; it names " + MaskPassword(reading.database);
            }
            break;
    }
    return verdict;
}

}  // namespace

RecordSpool::RecordSpool(std::string path, std::string destination)
    : m_path(std::move(path)), m_destination(std::move(destination)) {}

RecordSpool::~RecordSpool() = default;

bool RecordSpool::OpenAppend(std::string& error) {
    std::string why;
    m_file = os::AppendFile::Open(m_path, why);
    if (!m_file) {
        error = "cannot open the spool " + m_path + ": " + why;
        return false;
    }
    m_fileIdentity = IdentityOfPath(m_path);
    return true;
}

bool RecordSpool::Open(std::string& error) {
    const std::string folder = Utf8FromPath(PathFromUtf8(m_path).parent_path());
    if (!MakePrivateFolders(folder, error)) {
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        if (!OpenAppend(error)) {
            return false;
        }
        if (!m_file->EmptyOrEndsWith('\n') && !m_file->AppendDurably("\n", error)) {
            return false;  // a torn last line that cannot be ended
        }
    }
    m_reader = SpoolReader::Open(m_path, error);
    if (!m_reader) {
        return false;
    }
    m_bookmark = SpoolBookmarkFile::Open(BookmarkPath(), error);
    if (!m_bookmark) {
        return false;
    }
    std::string text = m_bookmark->Read();
    Verdict verdict = Judge(text, m_destination);
    if (!verdict.unreadable.empty()) {
        // Perhaps a forwarder rewriting it this moment: read once none is.
        text = SettledBookmark(text);
        verdict = Judge(text, m_destination);
    }
    if (!verdict.otherDatabase.empty()) {
        error = m_path + " is the spool of " + verdict.otherDatabase + " (so says " +
                BookmarkPath() + "), and its records are not for " + m_destination +
                ": name another record file for this database";
        return false;
    }
    if (!verdict.unreadable.empty()) {
        error = m_path + ": its bookmark " + BookmarkPath() + " cannot be read (" +
                verdict.unreadable +
                "), so which database the spool's records are for is not known: they are "
                "sent nowhere, and the bookmark is left as it is. If they are for " +
                m_destination +
                ", remove the bookmark (the whole spool is then sent there, and the table "
                "keeps each record once); else name another record file for this database";
        return false;
    }
    std::optional<SpoolBookmark> bookmark = verdict.bookmark;
    if (text.empty() && m_bookmark->TryLock()) {
        // A new spool (or one whose bookmark was lost): from now on it is this database's.
        if (m_bookmark->Read().empty()) {
            SpoolBookmark fresh;
            fresh.destination = m_destination;
            fresh.file = m_reader->Identity();
            m_bookmark->Write(FormatSpoolBookmark(fresh));
        }
        m_bookmark->Unlock();
    }
    // What waits, counted without the lock: the forwarder counts again under it.
    std::int64_t start = 0;
    if (bookmark && bookmark->file == m_reader->Identity() &&
        bookmark->offset <= m_reader->Size()) {
        start = bookmark->offset;
        m_readerLines = bookmark->lines;
    }
    // Where this file's rest starts should it be rotated before the forwarder first looks.
    m_readerOffset = start;
    const std::size_t waiting = CountLines(start, m_reader->Size());
    std::lock_guard lock(m_mutex);
    m_waiting = waiting;
    m_appended = 0;
    return true;
}

bool RecordSpool::Append(const std::string& line, std::string& error) {
    std::lock_guard lock(m_mutex);
    if (!m_file) {
        error = "the spool " + m_path + " is not open";
        return false;
    }
    // The spool was rotated (renamed away, a new file at its path, or none): this record
    // goes to the file at the path.
    if (IdentityOfPath(m_path) != m_fileIdentity) {
        if (!OpenAppend(error)) {
            return false;
        }
        m_torn = !m_file->EmptyOrEndsWith('\n');
    }
    // One write per line: a reader (or a power cut) sees the line whole or not at all but
    // for its torn end, which the readers leave aside. After a failed append the file may
    // end in a torn line: end it first, so that this record starts a line of its own.
    if (m_torn) {
        if (!m_file->EmptyOrEndsWith('\n') && !m_file->AppendDurably("\n", error)) {
            return false;
        }
        m_torn = false;
    }
    if (!m_file->AppendDurably(line + "\n", error)) {
        m_torn = true;
        return false;
    }
    ++m_appended;
    return true;
}

bool RecordSpool::Lock() {
    return m_bookmark && m_bookmark->TryLock();
}

void RecordSpool::Unlock() {
    if (m_bookmark) {
        m_bookmark->Unlock();
    }
}

SpoolBatch RecordSpool::ReadWaiting(std::size_t maxLines) {
    SpoolBatch batch;
    if (!m_reader) {
        return batch;
    }
    // Rotated: the rest of the file this process has open, from where it knows the server
    // has it, then the file now at the path.
    const std::optional<FileIdentity> atPath = IdentityOfPath(m_path);
    if (atPath != m_reader->Identity()) {
        const std::int64_t size = m_reader->Size();
        if (m_readerOffset >= 0 && m_readerOffset < size) {
            ReadLines(*m_reader, m_readerOffset, m_readerLines, size, maxLines, batch);
            if (batch.lines > 0) {
                batch.rotatedRest = true;
                std::lock_guard lock(m_mutex);
                m_waiting = std::max(m_waiting, batch.lines);
                return batch;
            }
            batch = SpoolBatch{};
        }
        std::string error;
        std::unique_ptr<SpoolReader> next = atPath ? SpoolReader::Open(m_path, error) : nullptr;
        if (!next) {
            std::lock_guard lock(m_mutex);
            m_waiting = 0;
            m_appended = 0;
            return batch;
        }
        m_reader = std::move(next);
        m_readerOffset = -1;
    }

    const Verdict verdict = Judge(m_bookmark->Read(), m_destination);
    if (!verdict.otherDatabase.empty()) {
        m_withheld = m_path + " is now the spool of " + verdict.otherDatabase + " (so says " +
                     BookmarkPath() + "): its records are not sent to " + m_destination;
        return batch;
    }
    if (!verdict.unreadable.empty()) {
        m_withheld = m_path + ": its bookmark " + BookmarkPath() + " can no longer be read (" +
                     verdict.unreadable + "): its records are not sent to " + m_destination +
                     " and wait; if they are for it, remove the bookmark";
        return batch;
    }
    m_withheld.clear();
    const std::optional<SpoolBookmark>& bookmark = verdict.bookmark;
    std::int64_t size = 0;
    {
        std::lock_guard lock(m_mutex);
        size = m_reader->Size();
        m_appended = 0;
    }
    std::int64_t start = 0;
    std::int64_t startLines = 0;
    std::string why;
    if (bookmark) {
        if (bookmark->file != m_reader->Identity()) {
            why = "it was left for another file: was the spool rotated or replaced?";
        } else if (bookmark->offset > size) {
            why = "it points beyond the file's end";
        } else if (bookmark->offset > 0) {
            const std::optional<std::string> line = LineBefore(*m_reader, bookmark->offset);
            std::optional<AttemptRecord> record;
            if (line) {
                record = ParseJsonLine(*line);
            }
            const std::optional<std::string> id =
                record ? std::optional<std::string>(record->id) : std::nullopt;
            if (!line || id != bookmark->lastId) {
                why = "the record before its offset is not the last one forwarded";
            }
        }
        if (why.empty()) {
            start = bookmark->offset;
            startLines = bookmark->lines;
        }
    } else if (verdict.firstForm) {
        why = "it is of an earlier program's form, which kept no place in the file";
    }
    if (!why.empty() && size > 0 && m_noticedMismatch != m_reader->Identity()) {
        batch.restarted = why;
        m_noticedMismatch = m_reader->Identity();
    }
    m_readerOffset = start;
    m_readerLines = startLines;
    ReadLines(*m_reader, start, startLines, size, maxLines, batch);
    const std::size_t waiting = CountLines(start, size);
    std::lock_guard lock(m_mutex);
    m_waiting = waiting;
    return batch;
}

void RecordSpool::Confirm(const SpoolBatch& batch) {
    if (batch.lines == 0) {
        return;
    }
    if (!batch.rotatedRest) {
        SpoolBookmark bookmark;
        bookmark.destination = m_destination;
        bookmark.file = batch.file;
        bookmark.offset = batch.endOffset;
        bookmark.lines = batch.endLines;
        bookmark.lastId = batch.lastId;
        m_bookmark->Write(FormatSpoolBookmark(bookmark));
    }
    m_readerOffset = batch.endOffset;
    m_readerLines = batch.endLines;
    if (m_count.file == batch.file && m_count.from == batch.startOffset) {
        m_count.from = batch.endOffset;
        m_count.lines -= std::min(m_count.lines, batch.lines);
    }
    std::lock_guard lock(m_mutex);
    m_waiting -= std::min(m_waiting, batch.lines);
}

std::string RecordSpool::SettledBookmark(std::string text) {
    // A forwarder writes the bookmark in place, under the lock: read it under the lock too.
    // A forwarder holds the lock while its server answers, so it is waited for a while only;
    // meanwhile the file is read again, as what a forwarder writes is whole once written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (m_bookmark->TryLock()) {
            text = m_bookmark->Read();
            m_bookmark->Unlock();
            return text;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = m_bookmark->Read();
        if (ReadSpoolBookmark(text).form != BookmarkForm::Unreadable) {
            return text;
        }
    }
}

std::size_t RecordSpool::Waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting + m_appended;
}

std::size_t RecordSpool::CountLines(std::int64_t from, std::int64_t to) {
    const FileIdentity file = m_reader->Identity();
    std::size_t lines = 0;
    std::int64_t at = from;
    if (m_count.file == file && m_count.from == from && m_count.to <= to && m_count.to >= from) {
        lines = m_count.lines;
        at = m_count.to;
    }
    std::vector<char> buffer(kChunk);
    while (at < to) {
        const std::int64_t n = m_reader->ReadAt(
            at, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(kChunk, to - at)));
        if (n <= 0) {
            break;
        }
        lines += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
        at += n;
    }
    m_count = {file, from, at, lines};
    return lines;
}

std::string DefaultSpoolPath(const std::string& destination) {
    const std::string folder = SpoolFolder();
    if (folder.empty()) {
        return {};
    }
    return folder + os::Sha256Hex(destination).substr(0, 16) + ".jsonl";
}

}  // namespace tamberlow::records
