// Json: one JSON object, built field by field and written as one line.
//
// Strings are written as the attempt record writes them (records/JsonText.h, whose JsonString()
// this includes): UTF-8 passes through unchanged, quotes, backslashes and control characters are
// escaped, and bytes that are not valid UTF-8 become U+FFFD, so that every line is valid JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "records/JsonText.h"

namespace tamberlow::records {

class JsonObject {
public:
    JsonObject& String(std::string_view key, std::string_view value);
    JsonObject& Number(std::string_view key, std::int64_t value);
    // `value` with `decimals` digits after the point (87.5, 0.875).
    JsonObject& Fixed(std::string_view key, double value, int decimals);
    JsonObject& Bool(std::string_view key, bool value);
    JsonObject& Null(std::string_view key);
    JsonObject& Object(std::string_view key, const JsonObject& value);
    JsonObject& Array(std::string_view key, const std::vector<JsonObject>& values);

    // The object as text, e.g. {"event":"started","port":"/dev/ttyUSB0"}.
    std::string Text() const { return "{" + m_fields + "}"; }

    // Writes the object and a line feed to `stream`, and flushes it, so that a reader at the
    // other end of a pipe sees each event as it happens.
    void WriteLine(std::FILE* stream) const;

private:
    JsonObject& Field(std::string_view key, std::string_view valueText);
    std::string m_fields;
};

}  // namespace tamberlow::records
