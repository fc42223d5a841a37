// TextFile: the small hand-written text files of a station (slot names, the job), read and
// written safely.
//
// Reading: the whole file at once, refused when it is longer than a limit (so a wrong path
// to a large file cannot fill memory) or is not plain UTF-8 text. Writing: the whole text to
// a temporary file beside the target, flushed, then renamed over it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::station {

// Reads `path` into `text`; false with `error` (the OS's reason, or "longer than N KiB").
bool ReadSmallTextFile(const std::string& path, std::size_t limit, std::string& text,
                       std::string& error);

// "" when `text` is UTF-8 without control characters other than tab, CR and LF; else what
// is wrong and on which line ("line 4: not UTF-8 text").
std::string CheckPlainText(std::string_view text);

// `text` without the UTF-8 byte order mark that Notepad's "UTF-8 with BOM" puts before it.
std::string_view WithoutByteOrderMark(std::string_view text);

// The lines of `text` without their line feeds (a last line without one counts).
std::vector<std::string_view> SplitLines(std::string_view text);

// Writes `text` as the whole file at `path` (a temporary file, then renamed over it).
bool WriteTextFileWhole(const std::string& path, const std::string& text, std::string& error);

}  // namespace tamberlow::station
