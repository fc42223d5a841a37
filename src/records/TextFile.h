// TextFile: the small hand-written text files of a station (slot names, the job), read and
// written safely.
//
// Reading: the whole file at once, refused when it is longer than a limit (so a wrong path
// to a large file cannot fill memory) or is not plain UTF-8 text. The files are typed by hand
// in any editor: Notepad's UTF-8 byte order mark at the start and its CR LF line ends read as
// a file without them would. Writing: the whole text to a temporary file beside the target,
// flushed, then renamed over it (OutputFile.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::records {

// Reads `path` into `text`; false with `error` (the OS's reason, or "longer than N KiB").
bool ReadSmallTextFile(const std::string& path, std::size_t limit, std::string& text,
                       std::string& error);

// The UTF-8 byte order mark that Windows editors put at the start of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `text` without a byte order mark at its start (text without one is returned as it is).
inline std::string_view SkipByteOrderMark(std::string_view text) {
    return text.substr(0, kByteOrderMark.size()) == kByteOrderMark
               ? text.substr(kByteOrderMark.size())
               : text;
}

// Whether `text` starts with a UTF-16 byte order mark, as Notepad's "Unicode" saves a file;
// and what the readers say of such a file, which they cannot read.
inline bool StartsAsUtf16(std::string_view text) {
    return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
}
inline constexpr std::string_view kUtf16Text =
    "UTF-16 text (Notepad's \"Unicode\"): save the file as UTF-8";

// "" when `text` (its byte order mark taken off) is UTF-8 without control characters other
// than tab and the line ends LF and CR LF; else the first byte that is not allowed, by line
// and column (both from 1, the column counted in characters, as an editor counts them) and
// what it is: "line 4, column 7: not UTF-8 text (byte 0xC0)", "line 2, column 5: a control
// character (0x00)" (a C1 control: "(U+0085)"), "line 1, column 14: a carriage return (CR)
// without a line feed", "line 3, column 1: a byte order mark (U+FEFF) inside the text". A CR
// ending the text is taken as a line end cut short. UTF-16 (its byte order mark, as Notepad's
// "Unicode" saves it) is refused as such, with what to do.
std::string CheckPlainText(std::string_view text);

// A character that an editor shows as blank space or as nothing, other than a space or a tab
// (a no-break space, the ideographic space U+3000 that a Korean input method types, a
// zero-width space...): `offset` in bytes, and `name`, "U+3000 (an ideographic space)".
struct Unseen {
    std::size_t offset;
    std::string name;
};
enum class UnseenWhere { First, Last, Anywhere };

// In `text` (checked by CheckPlainText): its first character, its last one, or the first
// such character anywhere, when it is unseen; else nullopt.
std::optional<Unseen> FindUnseen(std::string_view text, UnseenWhere where);

// The column (from 1, in characters) of the byte at `at` in `line`.
int ColumnAt(std::string_view line, std::size_t at);

// "" when `field` (a part of `line`, its spaces and tabs around it taken off) neither begins
// nor ends with an unseen character (FindUnseen); else "column 19: record ends with U+00A0 (a
// no-break space), which an editor does not show", `what` naming the field. Such a character
// at an end of a path or a name would name another file or another slot, where no one sees
// a difference.
std::string CheckFieldEnds(std::string_view line, std::string_view field, std::string_view what);

// The lines of `text` (its byte order mark taken off) without their line ends, LF or CR LF
// (a last line without one counts).
std::vector<std::string_view> SplitLines(std::string_view text);

// Writes `text` as the whole file at `path` (UTF-8 text; records/OutputFile.h: a temporary file
// beside it, then renamed over it); false with `error` ("PATH: cannot write it: ...") when it
// cannot.
bool WriteTextFileWhole(const std::string& path, const std::string& text, std::string& error);

}  // namespace tamberlow::records
