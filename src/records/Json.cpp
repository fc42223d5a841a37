/*
 * Builds an object as a growing text of members: the typed methods turn a value into JSON text and
 * pass it to Field(), which adds the comma and the key. The braces come only with Text(), so an
 * object can still grow after it was written. Nested objects are copied in as text, so later
 * changes to them don't show.
 */
#include "records/Json.h"

namespace tamberlow::records {

// `valueText` is appended unescaped, so it must already be valid JSON. A repeated key is written
// twice, not replaced.
JsonObject& JsonObject::Field(std::string_view key, std::string_view valueText) {
    if (!m_fields.empty()) {
        m_fields += ',';
    }
    m_fields += JsonString(key);
    m_fields += ':';
    m_fields += valueText;
    return *this;
}

JsonObject& JsonObject::String(std::string_view key, std::string_view value) {
    return Field(key, JsonString(value));
}

JsonObject& JsonObject::Number(std::string_view key, std::int64_t value) {
    return Field(key, std::to_string(value));
}

JsonObject& JsonObject::Fixed(std::string_view key, double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return Field(key, text);
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
    return Field(key, value ? "true" : "false");
}

JsonObject& JsonObject::Null(std::string_view key) {
    return Field(key, "null");
}

JsonObject& JsonObject::Object(std::string_view key, const JsonObject& value) {
    return Field(key, value.Text());
}

JsonObject& JsonObject::Array(std::string_view key, const std::vector<JsonObject>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ",") + values[i].Text();
    }
    text += ']';
    return Field(key, text);
}

void JsonObject::WriteLine(std::FILE* stream) const {
    const std::string line = Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace tamberlow::records
