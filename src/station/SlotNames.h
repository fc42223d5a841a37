// SlotNames: the fixture's names for the station's slots, and the file that keeps them.
//
// A slot is an adapter's physical USB location ("1-1.4"); a fixture numbers its positions
// 1, 2, 3... A slot names file maps one to the other, one slot a line (docs/station.md):
//
//   # tamberlow slot names
//   1-1.1   1
//   1-1.2   2
//   1-1.4   Position 3
//
// The location first (it has no white space), then white space, then the name: the rest of
// the line without its surrounding blanks. Blank lines and lines that begin with '#' are
// skipped. A location or a name given twice, a line with no name, a control character, text
// that is not UTF-8 or a file over 64 KiB are refused with the line's number (a byte that is
// not allowed with its column too: TextFile.h): a fixture with two positions of one name
// would record boards against the wrong position. A byte order mark and CR LF line ends, as
// Windows editors save a file, are taken: Notepad's mark must not hide the first location. A
// name that begins or ends with a character an editor does not show, or a location with one
// in it, is refused by its column: it would be another slot than the one of the same name.
//
// The file is made by naming mode (SlotNaming below): the operator plugs an adapter into
// each position in turn, and the location it appears at takes that position's name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/AdapterWatcher.h"

namespace tamberlow::station {

inline constexpr std::size_t kSlotNamesFileLimit = 64 * 1024;

class SlotNames {
public:
    // The name of the slot at `location`; "" when it has none.
    std::string NameOf(std::string_view location) const;
    // The location named `name`; "" when none is.
    std::string LocationOf(std::string_view name) const;
    // Names `location` (a later Set() of the same location renames it).
    void Set(const std::string& location, const std::string& name);
    bool Empty() const { return m_entries.empty(); }
    // (location, name) in the order they were set or read.
    const std::vector<std::pair<std::string, std::string>>& Entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// The names from a file's text; nullopt with `error` ("line 3: ...") when it is refused.
std::optional<SlotNames> ParseSlotNames(std::string_view text, std::string& error);

// The file's text for `names` (ParseSlotNames reads it back to the same names).
std::string FormatSlotNames(const SlotNames& names);

// Reads and parses a slot names file; nullopt with `error` ("PATH: ...") when it cannot be
// read or is refused.
std::optional<SlotNames> ReadSlotNamesFile(const std::string& path, std::string& error);

// `path` is UTF-8 text (download/FilePath.h), as the program holds every path.
// False with `error` ("PATH holds attempt records: ...") when `path` is a file that slot names
// may never replace: a record file or a spool (records/OutputFile.h), a folder, or a file
// that is there and is no slot names file (a job, an image, a report). Naming mode
// asks before it begins; WriteSlotNamesFile asks again.
bool MayWriteSlotNamesFile(const std::string& path, std::string& error);

// Writes the file whole: a temporary file beside it, flushed, then renamed over it, so that
// a crash leaves the old file or the new one. False with `error` when it cannot, or may not
// (MayWriteSlotNamesFile).
bool WriteSlotNamesFile(const std::string& path, const SlotNames& names, std::string& error);

// Naming mode: asks for each position in turn; each adapter that appears at a location not
// yet named takes the name asked for, and the next position is asked for.
//   positions: the names to give, in order ("1", "2", ... by default)
// Toolkit-free: the window and `tamberlow-cli station --name-slots` feed it the watcher's
// events and show Prompt().
class SlotNaming {
public:
    // `count` positions named "1" to "count".
    explicit SlotNaming(int count);
    explicit SlotNaming(std::vector<std::string> positions);

    // What an adapter event did.
    enum class Step {
        Ignored,        // not an appearance, or appeared before naming began
        Named,          // its location took the position's name (LastNamed())
        AlreadyNamed,   // its location was named in this run already (it keeps that name)
        Done,           // every position is named (also returned once the last is named)
    };
    Step OnAdapterEvent(const AdapterEvent& event);

    bool Done() const { return m_next >= m_positions.size(); }
    // The name asked for now; "" once Done().
    std::string Current() const;
    // The prompt for the position asked for now ("슬롯 3에 어댑터를 꽂으십시오").
    std::string Prompt() const;
    // The location and name of the last Named step, and, for AlreadyNamed, the name the
    // location already has.
    const std::pair<std::string, std::string>& LastNamed() const { return m_last; }
    const SlotNames& Names() const { return m_names; }
    int Position() const { return static_cast<int>(m_next); }  // 0-based
    int Count() const { return static_cast<int>(m_positions.size()); }

private:
    std::vector<std::string> m_positions;
    std::size_t m_next = 0;
    SlotNames m_names;
    std::pair<std::string, std::string> m_last;
};

}  // namespace tamberlow::station
