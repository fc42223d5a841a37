// SpoolBookmark: how far a spool's forwarder got, as "<spool>.forwarded" keeps it.
//
// One JSON object on one line:
//   {"tamberlow_spool":2,"destination":"postgresql://station@db/records",
//    "file":{"device":2049,"inode":1835031},"offset":8812,"lines":17,"last_id":"3af4…"}
// `destination` names the database the spool is for (without password: the bookmark is a
// file, and no password is ever written to a file); `file` is the identity of the spool file
// it points into; `offset` is the byte just past the last line the server confirmed,
// `lines` how many lines lie before it, and `last_id` the id of the record on the line that
// ends there (null when that line is no record, or when offset is 0). A bookmark is trusted
// only when all of it fits the file (RecordSpool.cpp): a rotated or replaced spool is sent
// from its start, and the table ignores the ids it has.
//
// The bookmark also says whose the spool's records are. A text that is no bookmark this
// program reads (a newer program's layout, a damaged file) may name another database, so it
// is never taken for none: ReadSpoolBookmark tells it from an empty file, and RecordSpool
// then sends nothing and leaves the file as it is.
//
// The parsers take any bytes (the file may be torn, or another program's) and are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::records {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct SpoolBookmark {
    std::string destination;
    FileIdentity file;
    std::int64_t offset = 0;  // >= 0
    std::int64_t lines = 0;   // >= 0
    std::optional<std::string> lastId;
    bool operator==(const SpoolBookmark&) const = default;
};

// The bookmark in `text`; nullopt when it is not one whole bookmark of this form (empty, torn,
// an older program's text form, a negative offset, a key of the wrong type).
std::optional<SpoolBookmark> ParseSpoolBookmark(std::string_view text);

// The bookmark as its file holds it: one line, with its line feed.
std::string FormatSpoolBookmark(const SpoolBookmark& bookmark);

// What a bookmark file holds.
enum class BookmarkForm {
    Empty,       // nothing: a new spool, or its bookmark lost
    Current,     // a whole bookmark of this form (ParseSpoolBookmark)
    First,       // the first form: "tamberlow-spool 1", an offset, and the database as it
                 // was shown then (password masked), three lines; it kept no file identity
    Unreadable,  // anything else: a newer program's layout, a damaged or torn file
};

struct BookmarkReading {
    BookmarkForm form = BookmarkForm::Empty;
    std::optional<SpoolBookmark> bookmark;  // Current
    std::string database;  // First: its database line; Unreadable: the "destination" a newer
                           // layout names, when it names one (as written: mask it to show)
    std::string why;       // Unreadable: why, e.g. "its layout 3 is newer than this
                           // program's (2)"
};

BookmarkReading ReadSpoolBookmark(std::string_view text);

}  // namespace tamberlow::records
