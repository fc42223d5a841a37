/*
 * Stores a spool bookmark as one JSON object and reads it back. Reading is all or nothing: a
 * missing field, a wrong type or a number out of range gives nullopt, not a bookmark filled in
 * part. The two functions share the field names and the form number, so a change to one needs the
 * same change in the other.
 */
#include "station/SpoolBookmark.h"

#include <nlohmann/json.hpp>

namespace tamberlow::station {
namespace {

// The parser accepts this number alone, so raising it makes bookmarks already on disk unreadable.
constexpr int kBookmarkForm = 2;  // the first form was three lines of text

}  // namespace

std::optional<SpoolBookmark> ParseSpoolBookmark(std::string_view text) {
    // The `false` turns exceptions off: text that is not JSON comes back as a discarded value.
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
    // The order matters: || stops at the first failure, so no missing field is dereferenced.
    // last_id may be null, but its key must be there.
    if (form == json.end() || !form->is_number_integer() || *form != kBookmarkForm ||
        destination == json.end() || !destination->is_string() || file == json.end() ||
        !file->is_object() || offset == json.end() || !offset->is_number_integer() ||
        lines == json.end() || !lines->is_number_integer() || lastId == json.end() ||
        !(lastId->is_string() || lastId->is_null())) {
        return std::nullopt;
    }
    const auto device = file->find("device");
    const auto inode = file->find("inode");
    // The JSON library holds integers without a minus sign as unsigned, so -1 is refused while the
    // full 64-bit range is allowed.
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
    // 9223372036854775808, one more than INT64_MAX, is refused here, before the conversion below
    // could change its value.
    if (lines->is_number_unsigned() &&
        lines->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    bookmark.offset = offset->get<std::int64_t>();
    bookmark.lines = lines->get<std::int64_t>();
    // A number such as -1 is a signed integer and passes the checks above; zero is valid.
    if (bookmark.offset < 0 || bookmark.lines < 0) {
        return std::nullopt;
    }
    if (lastId->is_string()) {
        bookmark.lastId = lastId->get<std::string>();
    }
    return bookmark;
}

std::string FormatSpoolBookmark(const SpoolBookmark& bookmark) {
    nlohmann::ordered_json json;
    json["tamberlow_spool"] = kBookmarkForm;
    json["destination"] = bookmark.destination;
    json["file"] = {{"device", bookmark.file.device}, {"inode", bookmark.file.inode}};
    json["offset"] = bookmark.offset;
    json["lines"] = bookmark.lines;
    // Null is written when there is no id, because the parser refuses an object without the key.
    json["last_id"] = bookmark.lastId ? nlohmann::ordered_json(*bookmark.lastId)
                                      : nlohmann::ordered_json(nullptr);
    // Invalid UTF-8 (an id read from a damaged line) is written replaced, never thrown on.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tamberlow::station
