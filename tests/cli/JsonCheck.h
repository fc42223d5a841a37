// JsonCheck: a strict JSON reader for checking what tamberlow-cli prints.
//
// Accepts exactly RFC 8259 text: one value, valid UTF-8, no raw control characters in
// strings, escapes and surrogate pairs checked, no duplicate keys. Anything else is refused,
// so a line that a production line's parser could choke on fails the test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::test {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;  // UTF-8, escapes resolved
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;

    bool IsNull() const { return kind == Kind::Null; }
    // The member `key` of an object; nullptr when this is no object or has no such member.
    const JsonValue* Get(const std::string& key) const;
    // Shorthands for tests: the member's string or number, or a marker that fails comparisons.
    std::string Str(const std::string& key) const;
    double Num(const std::string& key) const;
};

std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace tamberlow::test
