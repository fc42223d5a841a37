/*
 * Turns the text of a spool's bookmark into a SpoolBookmark and back, and sorts any other text by
 * what it seems to be. ReadSpoolBookmark tries the forms in turn and, when none fits, words a
 * reason from the same JSON. Nothing here opens a file or keeps state between calls.
 * FormatSpoolBookmark writes the very keys ParseSpoolBookmark demands, so a change to one needs
 * the same change in the other.
 */
#include "records/SpoolBookmark.h"

#include <nlohmann/json.hpp>

namespace tamberlow::records {
namespace {

// Written, demanded and compared from this one constant: once it is raised, ParseSpoolBookmark
// refuses texts of form 2 unless it is taught to take them as well.
constexpr int kBookmarkForm = 2;  // the first form was three lines of text
constexpr std::string_view kFirstFormHeader = "tamberlow-spool 1\n";

// The first form's database line, when `text` is a whole bookmark of that form.
std::optional<std::string> FirstFormDatabase(std::string_view text) {
    // substr clamps, so a text shorter than the header just compares unequal.
    if (text.substr(0, kFirstFormHeader.size()) != kFirstFormHeader) {
        return std::nullopt;
    }
    text.remove_prefix(kFirstFormHeader.size());
    const std::size_t offsetEnd = text.find('\n');
    // The second line must be digits alone and end in a line feed: in "8812\n…" offsetEnd is 4.
    // The number is checked as a sign of the form, but not returned.
    if (offsetEnd == 0 || offsetEnd == std::string_view::npos ||
        text.substr(0, offsetEnd).find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(offsetEnd + 1);
    // The last line feed may be absent, but just one is removed: "db\n\n" still holds a line feed
    // below and is refused.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (text.empty() || text.find('\n') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

std::optional<SpoolBookmark> ParseSpoolBookmark(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    const auto form = json.find("tamberlow_spool");
    const auto destination = json.find("destination");
    const auto file = json.find("file");
    const auto offset = json.find("offset");
    const auto lines = json.find("lines");
    const auto lastId = json.find("last_id");
    // Each end() test must stay ahead of the dereference of the same iterator. Keys not looked up
    // here are ignored.
    if (form == json.end() || !form->is_number_integer() || *form != kBookmarkForm ||
        destination == json.end() || !destination->is_string() || file == json.end() ||
        !file->is_object() || offset == json.end() || !offset->is_number_integer() ||
        lines == json.end() || !lines->is_number_integer() || lastId == json.end() ||
        !(lastId->is_string() || lastId->is_null())) {
        return std::nullopt;
    }
    const auto device = file->find("device");
    const auto inode = file->find("inode");
    // The library parses a negative integer as signed, so this refuses it while leaving device and
    // inode the full 64 bits.
    if (device == file->end() || !device->is_number_unsigned() || inode == file->end() ||
        !inode->is_number_unsigned()) {
        return std::nullopt;
    }
    SpoolBookmark bookmark;
    bookmark.destination = destination->get<std::string>();
    bookmark.file = {device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
    // Integers beyond int64 parse as unsigned: is_number_integer holds, but not as offsets.
    if (offset->is_number_unsigned() &&
        offset->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    if (lines->is_number_unsigned() &&
        lines->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    bookmark.offset = offset->get<std::int64_t>();
    bookmark.lines = lines->get<std::int64_t>();
    // A value such as -1 is stored signed, so it passes the range checks above and is caught here.
    if (bookmark.offset < 0 || bookmark.lines < 0) {
        return std::nullopt;
    }
    if (lastId->is_string()) {
        bookmark.lastId = lastId->get<std::string>();
    }
    return bookmark;
}

std::string FormatSpoolBookmark(const SpoolBookmark& bookmark) {
    // The ordered variant keeps the keys as inserted; the plain one would sort them by name.
    nlohmann::ordered_json json;
    json["tamberlow_spool"] = kBookmarkForm;
    json["destination"] = bookmark.destination;
    json["file"] = {{"device", bookmark.file.device}, {"inode", bookmark.file.inode}};
    json["offset"] = bookmark.offset;
    json["lines"] = bookmark.lines;
    // A missing id is written as an explicit null, since the parser refuses a bookmark without the
    // key.
    json["last_id"] = bookmark.lastId ? nlohmann::ordered_json(*bookmark.lastId)
                                      : nlohmann::ordered_json(nullptr);
    // Invalid UTF-8 (an id read from a damaged line) is written replaced, never thrown on.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The order matters: the empty text is settled first, as both parsers would refuse it and it would
// end as Unreadable.
BookmarkReading ReadSpoolBookmark(std::string_view text) {
    BookmarkReading reading;
    if (text.empty()) {
        return reading;
    }
    if ((reading.bookmark = ParseSpoolBookmark(text))) {
        reading.form = BookmarkForm::Current;
        return reading;
    }
    if (std::optional<std::string> database = FirstFormDatabase(text)) {
        reading.form = BookmarkForm::First;
        reading.database = std::move(*database);
        return reading;
    }
    reading.form = BookmarkForm::Unreadable;
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    const auto form = json.is_object() ? json.find("tamberlow_spool") : json.end();
    // With "tamberlow_spool":3 this holds, as 3 > 2, and the reason names both numbers.
    if (json.is_object() && form != json.end() && form->is_number_integer() &&
        *form > kBookmarkForm) {
        reading.why = "its layout " + form->dump() + " is newer than this program's (" +
                      std::to_string(kBookmarkForm) + ")";
        const auto destination = json.find("destination");
        if (destination != json.end() && destination->is_string()) {
            reading.database = destination->get<std::string>();
        }
    } else if (json.is_object() && form != json.end() && *form == kBookmarkForm) {
        reading.why = "a key of it is missing or of the wrong type";
    } else {
        reading.why =
            "it is no bookmark of a layout this program knows: damaged, cut short, "
            "or another program's";
    }
    return reading;
}

}  // namespace tamberlow::records
