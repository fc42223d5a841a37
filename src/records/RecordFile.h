// RecordFile: the attempt records as a JSON-lines file, one record per line (AttemptRecord.h),
// and the reader that gives them back.
//
// Writing: each record is one line, written with one write() on a file opened for appending
// and flushed to the disk (fsync) before Append() returns; only then is the attempt's outcome
// shown. A power cut or a killed program therefore loses at most the attempt in flight, and
// leaves at worst a torn last line. Several boards' threads append at once: the file
// serialises them. Several programs may append to one file too (each line is one write).
//
// Reading: a torn last line (one that does not end with a line feed and is not a whole
// record) is what a cut-off write leaves: it is skipped and reported as torn, not as damage.
// Any other line that is not a whole record of a version this program reads is counted as
// damaged and skipped; the records around it are still returned. Empty lines are ignored; a
// byte order mark at the start of the file and CR LF line ends (a file that passed through a
// Windows editor) are no damage. A file saved as UTF-16 (Notepad's "Unicode") cannot be read,
// and says so, rather than read as a file of damaged lines.
// A line longer than kRecordLineLimit is no record (ended or not): it is counted as damaged
// and passed over without being held, so that a file of no line end (a disk's zeros) costs
// no more memory than a file of records. An input that is no regular file (a device, a pipe)
// need not end: it is read only while it gives records, and given up with an error when
// kStreamWithoutRecordLimit bytes in a row hold none (`records /dev/zero`).
// When a sink opens a file whose last line is torn, or finds one before an append (its own
// write, or another program's, cut short by a full disk), it ends that line first, so its
// own records start on a line of their own (the torn text then reads as one damaged line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/AppendFile.h"
#include "records/AttemptRecord.h"

namespace tamberlow::records {

// A record's line is a few hundred bytes; its longest texts (a path, a message, a label) keep
// it far below this.
inline constexpr std::size_t kRecordLineLimit = 1024 * 1024;
inline constexpr std::uint64_t kStreamWithoutRecordLimit = 16 * 1024 * 1024;

class RecordFile final : public RecordSink {
public:
    // Opens (or creates) the record file at `path`; its folder must exist. Null with `error`
    // saying why when the file cannot be opened for appending, or a torn last line cannot be
    // ended. The station and `flash` open it before any board is touched.
    static std::unique_ptr<RecordFile> Open(const std::string& path, std::string& error);

    // One line, written and fsync'ed; false with `error` ("cannot write: No space left on
    // device") when the record may not be on the disk.
    bool Append(const AttemptRecord& record, std::string& error) override;

    const std::string& Path() const { return m_path; }

private:
    RecordFile(std::string path, std::unique_ptr<os::AppendFile> file);

    const std::string m_path;
    std::mutex m_mutex;
    std::unique_ptr<os::AppendFile> m_file;
};

// What a record file holds.
struct RecordFileContents {
    // false: the file cannot be read, or is an input that does not end (`error`)
    bool opened = false;
    std::string error;
    std::vector<AttemptRecord> records;  // in the file's order
    int damagedLines = 0;       // lines that are not a whole record, the torn last line aside
    bool tornLastLine = false;  // the last line was cut off (and skipped)
};

RecordFileContents ReadRecordFile(const std::string& path);

// The same, each record given to `onRecord` as it is read and the file never held whole
// (`records` stays empty): a report of a file of a million attempts.
RecordFileContents ReadRecordFile(const std::string& path,
                                  const std::function<void(AttemptRecord&&)>& onRecord);

// The same for a file's text, for readers that have it already.
RecordFileContents ReadRecordText(std::string_view text);

}  // namespace tamberlow::records
