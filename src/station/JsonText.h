// JsonText: JSON strings written and read, the one home of the escaping rule.
//
// Written strings are UTF-8 and pass through unchanged (Korean messages stay readable);
// quotes, backslashes and control characters are escaped, and bytes that are not valid UTF-8
// (a file name on Linux may hold any bytes) become U+FFFD, so that every line is valid JSON.
// The command line's JSON events (cli/Json.h) and the attempt record both write through it.
//
// JsonLineReader reads one flat JSON object (string, integer and null values only), the
// form of an attempt record's line. It is strict: anything else, a line cut short among it,
// is a failure, never a guess.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamberlow::station {

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are not valid).
std::size_t Utf8SequenceLength(std::string_view text);

// One value of a flat object: a string (UTF-8, escapes resolved), an integer, or null.
using FlatValue = std::variant<std::monostate, std::string, std::int64_t>;

// The members of the one JSON object that `line` holds, by key; nullopt when `line` is not
// exactly one such object (whitespace around it aside): a nested value, a fraction, true or
// false, a key given twice, invalid UTF-8, a bad escape or a lone surrogate, text after it.
std::optional<std::map<std::string, FlatValue, std::less<>>> ParseFlatObject(
    std::string_view line);

}  // namespace tamberlow::station
