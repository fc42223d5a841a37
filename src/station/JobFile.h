// JobFile: a station's job, fixed before it starts: the image, the SHA-256 it must have, the
// slot names, where the records go and who operates it (docs/station.md).
//
//   # tamberlow station job
//   image = firmware-2.3.hex
//   sha256 = 3f1c...(64 hex digits)
//   slot-names = fixture-a.slots
//   record = /var/lib/line1/records.jsonl
//   record = postgresql://line1@db.example/production
//   operator = Kim Minji
//
// One `key = value` a line; blank lines and lines that begin with '#' are skipped; white
// space around keys and values is dropped. Keys: image (required), sha256 (required: a job
// is locked to one image), slot-names, record (at most one file and one postgresql:// URI),
// operator. A relative path is taken from the job file's folder. Unknown keys, a key given
// twice (record aside), a missing '=', an empty value, text that is not UTF-8, a control
// character or a file over 64 KiB are refused with the line's number (a byte that is not
// allowed with its column too: TextFile.h): a job that does not say what it means must not
// run. A byte order mark and CR LF line ends, as Windows editors save a file, are taken. A
// value is the rest of its line as written: one in quotes, or a key or a value that begins or
// ends with a character an editor does not show (U+00A0, U+3000: TextFile.h, CheckFieldEnds),
// is refused by its column, for it would name another file than the one the user sees.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::station {

inline constexpr std::size_t kJobFileLimit = 64 * 1024;

struct Job {
    std::string image;           // the flash update file (a path)
    std::string sha256;          // 64 lower-case hex digits
    int sha256Line = 0;          // the line of the file that gives it (1 the first)
    std::string slotNames;       // the slot names file; "" when none
    std::string record;          // the JSON-lines record file; "" when none
    std::string recordDatabase;  // a postgresql:// URI; "" when none
    std::string operatorName;    // "" when none
};

// The job in `text`; relative paths are joined to `folder` ("" leaves them as they are).
// nullopt with `error` ("line 3: ...") when it is refused.
std::optional<Job> ParseJob(std::string_view text, const std::string& folder,
                            std::string& error);

// Reads and parses a job file; nullopt with `error` ("PATH: ...").
std::optional<Job> ReadJobFile(const std::string& path, std::string& error);

// True when `text` (a file's beginning, or the whole file) is a job rather than a flash
// update file: its first line that is neither blank nor a '#' comment (after a UTF-8 byte
// order mark) is `KEY = ...`, KEY made of letters, digits, '-' and '_'. A flash file never
// holds '=' (hex digits, white space, Intel HEX's ':'), so a file chosen in a station's
// chooser is taken for what it is whatever its name ends with (job.txt as well as a .job);
// a job with a mistyped key still reads as a job, so that ParseJob names the key.
bool ReadsAsJob(std::string_view text);

}  // namespace tamberlow::station
