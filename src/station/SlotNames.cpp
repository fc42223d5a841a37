/*
 * Converts between the text of a slot names file and a list of location and name pairs, and builds
 * such a list from adapters as they are plugged in. A lookup answers "" for "not there", so the
 * parser refuses an empty name before it stores one. The check before a write runs that same
 * parser on whatever file the path already holds. Naming walks a list of positions with one index,
 * which moves on only when a new location takes a name.
 */
#include "station/SlotNames.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "download/FilePath.h"
#include "messages/Messages.h"
#include "records/OutputFile.h"
#include "records/TextFile.h"

namespace tamberlow::station {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A '\r' is dropped at the back only, where a CR LF line end leaves it. The result is a view into
// `text`, which lets ParseSlotNames work out a column from the distance between the two data
// pointers.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Uses SameLocation, as Set does, so that a lookup and a rename agree on what counts as one slot.
std::string SlotNames::NameOf(std::string_view location) const {
    for (const auto& [where, name] : m_entries) {
        if (SameLocation(where, location)) {
            return name;
        }
    }
    return {};
}

// Names are compared byte for byte: "Position 3" and "position 3" are two names.
std::string SlotNames::LocationOf(std::string_view name) const {
    for (const auto& [where, named] : m_entries) {
        if (named == name) {
            return where;
        }
    }
    return {};
}

// Keeps one entry per location: a rename leaves the entry in its place in the list, with the
// location spelled as it was first given. Whether another location has the name already is not
// checked here; ParseSlotNames asks LocationOf first.
void SlotNames::Set(const std::string& location, const std::string& name) {
    for (auto& [where, named] : m_entries) {
        if (SameLocation(where, location)) {
            named = name;
            return;
        }
    }
    m_entries.emplace_back(location, name);
}

std::optional<SlotNames> ParseSlotNames(std::string_view text, std::string& error) {
    if (text.size() > kSlotNamesFileLimit) {
        error = "longer than " + std::to_string(kSlotNamesFileLimit / 1024) +
                " KiB, more than any fixture's names need";
        return std::nullopt;
    }
    if (const std::string bad = records::CheckPlainText(text); !bad.empty()) {
        error = bad;
        return std::nullopt;
    }
    SlotNames names;
    int number = 0;
    for (const std::string_view raw : records::SplitLines(text)) {
        // Counted before blank lines and comments are skipped, so that an error gives the line
        // number an editor shows.
        ++number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        // The location ends at the first blank: "1-1.4   Position 3" gives end = 5, the location
        // "1-1.4" and, once trimmed, the name "Position 3" with its inner space kept.
        std::size_t end = 0;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        const std::string location(line.substr(0, end));
        const std::string_view nameText = Trim(line.substr(end));
        const std::string name(nameText);
        // What an editor does not show would make another slot of the same name, or hide the
        // blank between the location and the name.
        const auto failAt = [&](const std::string& columnAndWhy) {
            error = "line " + std::to_string(number) + ", " + columnAndWhy;
            return std::nullopt;
        };
        if (const std::optional<records::Unseen> unseen =
                records::FindUnseen(line.substr(0, end), records::UnseenWhere::Anywhere)) {
            // The offset found counts from the trimmed line, but the column must count from the
            // raw one. With two leading spaces and an offset of 3, `at` is 5.
            const std::size_t at = std::size_t(line.data() - raw.data()) + unseen->offset;
            return failAt("column " + std::to_string(records::ColumnAt(raw, at)) +
                          ": the location has " + unseen->name +
                          " in it: separate the location and the name with a space or a tab");
        }
        if (const std::string unseen = records::CheckFieldEnds(raw, nameText, "the name");
            !unseen.empty()) {
            return failAt(unseen);
        }
        if (name.empty()) {
            return fail("\"" + location + "\" has no name (LOCATION NAME)");
        }
        // An empty answer can only mean "not named yet", since the check above keeps empty names
        // out of the list.
        if (!names.NameOf(location).empty()) {
            return fail("the location " + location + " is named twice");
        }
        if (!names.LocationOf(name).empty()) {
            return fail("the name \"" + name + "\" is given to two locations");
        }
        names.Set(location, name);
    }
    return names;
}

// The heading begins with '#', so the parser skips it. Each location must be free of blanks: the
// parser would take what follows the first one as part of the name.
std::string FormatSlotNames(const SlotNames& names) {
    std::string text =
        "# tamberlow slot names: the USB location of each fixture position, then its name\n";
    for (const auto& [location, name] : names.Entries()) {
        text += location + "\t" + name + "\n";
    }
    return text;
}

std::optional<SlotNames> ReadSlotNamesFile(const std::string& path, std::string& error) {
    std::string text;
    if (!records::ReadSmallTextFile(path, kSlotNamesFileLimit, text, error)) {
        error = path + ": " + error;
        return std::nullopt;
    }
    std::optional<SlotNames> names = ParseSlotNames(text, error);
    if (!names) {
        error = path + ": " + error;
    }
    return names;
}

bool MayWriteSlotNamesFile(const std::string& text, std::string& error) {
    const std::filesystem::path path = PathFromUtf8(text);
    const std::string& shown = text;
    // Only the kinds that are refused whatever their text end here; the other two go on to the
    // check of the contents below.
    switch (records::CheckOutput(path, {})) {
        case records::OutputConflict::None:
        case records::OutputConflict::IsAnInput:
            break;
        case records::OutputConflict::RecordFile:
            error = shown + " holds attempt records: slot names never replace them";
            return false;
        case records::OutputConflict::Spool:
            error = shown + " is a spool of records or its bookmark: slot names never replace it";
            return false;
        case records::OutputConflict::Folder:
            error = shown + " is a folder";
            return false;
    }
    // A file that is there is replaced only when it is slot names: `--name-slots line3.job`
    // (for `--job line3.job`) must not cost the job, nor an image its flash data.
    std::error_code code;
    // With an error_code this gives false instead of throwing, also for a path that does not
    // exist, so a new file needs no further check.
    if (!std::filesystem::is_regular_file(path, code)) {
        return true;
    }
    // One byte more than the limit is asked for, to tell a file of exactly 64 KiB from a longer
    // one whose beginning happens to parse.
    const std::string start = records::ReadFileStart(path, kSlotNamesFileLimit + 1);
    const auto refuse = [&](const std::string& why) {
        error = shown + " " + why +
                ": naming mode replaces only a slot names file (name another file, or remove "
                "this one first)";
        return false;
    };
    std::string why;
    // A file that is too long is not parsed, so `why` stays empty; the message below relies on
    // that to choose its reason.
    const std::optional<SlotNames> names = start.size() > kSlotNamesFileLimit
                                               ? std::nullopt
                                               : ParseSlotNames(start, why);
    if (!names) {
        return refuse("is no slot names file (" +
                      (why.empty() ? "longer than " + std::to_string(kSlotNamesFileLimit / 1024) +
                                         " KiB"
                                   : why) +
                      ")");
    }
    // A job reads as names too ("image" named "= firmware.hex"): no name begins with '='.
    for (const auto& entry : names->Entries()) {
        if (entry.second.starts_with('=')) {
            return refuse("is a job file");
        }
    }
    return true;
}

// Naming waits on an operator, so what is at the path may have changed since the first check.
// After a refusal the && skips the write and `error` keeps the reason.
bool WriteSlotNamesFile(const std::string& path, const SlotNames& names, std::string& error) {
    return MayWriteSlotNamesFile(path, error) &&
           records::WriteTextFileWhole(path, FormatSlotNames(names), error);
}

// A count of 0 or less gives no positions, and naming is then done from the start.
SlotNaming::SlotNaming(int count) {
    for (int k = 1; k <= count; ++k) {
        m_positions.push_back(std::to_string(k));
    }
}

SlotNaming::SlotNaming(std::vector<std::string> positions) : m_positions(std::move(positions)) {}

// Done() is tested first because m_positions[m_next] is out of range once the last name is given.
// With two positions, the first new location returns Named, the second Done; plugging in at the
// first again between them returns AlreadyNamed and leaves the index alone.
SlotNaming::Step SlotNaming::OnAdapterEvent(const AdapterEvent& event) {
    if (Done()) {
        return Step::Done;
    }
    if (event.change != AdapterChange::Appeared || event.atStart) {
        return Step::Ignored;
    }
    if (const std::string name = m_names.NameOf(event.adapter.location); !name.empty()) {
        m_last = {event.adapter.location, name};
        return Step::AlreadyNamed;
    }
    // Set before the index moves, so that LastNamed() gives the final slot even when the step
    // returned is Done.
    m_last = {event.adapter.location, m_positions[m_next]};
    m_names.Set(event.adapter.location, m_positions[m_next]);
    ++m_next;
    return Done() ? Step::Done : Step::Named;
}

std::string SlotNaming::Current() const {
    return Done() ? std::string() : m_positions[m_next];
}

std::string SlotNaming::Prompt() const {
    if (Done()) {
        return std::string(StationMessage(StationText::NamingDone));
    }
    std::string text(StationMessage(StationText::NamingPrompt));
    // Replaced as plain text, not through a format function, so a '%' in a position's name has no
    // effect.
    if (const std::size_t at = text.find("%s"); at != std::string::npos) {
        text.replace(at, 2, Current());
    }
    return text;
}

}  // namespace tamberlow::station
