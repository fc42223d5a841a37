/*
 * Writes text as JSON string literals and reads one-line flat JSON objects back into a map.
 * Utf8SequenceLength is the shared judge of valid UTF-8, but the two directions use it
 * differently: JsonString replaces a bad byte and goes on, while Reader::ReadString fails.
 * ParseFlatObject drives a Reader from left to right with one character of lookahead to choose the
 * kind of value. The first failure ends the parse, so no partly filled map is returned.
 */
#include "station/JsonText.h"

#include <cstdio>
#include <limits>

namespace tamberlow::station {

std::size_t Utf8SequenceLength(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    // The ranges leave out leads that cannot begin a valid sequence: 0xC0 and 0xC1 could only
    // spell values below 0x80 in overlong form, and 0xF5 upwards would pass U+10FFFF. Continuation
    // bytes (0x80 to 0xBF) are no leads either.
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. EA B0 80 starts as 0xA, becomes 0x2B0, then
        // 0xAC00.
        value = value << 6 | (byte(i) & 0x3F);
    }
    // Two-byte forms need no test, as leads start at 0xC2. Caught here are E0 80 80 (overlong), ED
    // A0 80 (0xD800, a surrogate) and F4 90 80 80 (0x110000, too large).
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF) {
        return 0;
    }
    return length;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const char c = text.front();
        const std::size_t length = Utf8SequenceLength(text);
        // One byte is dropped at a time, so reading resumes at the next possible lead. E2 82 at
        // the end of the text gives two replacement characters, one for each byte.
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        // Taken first, so that the branches below deal with single ASCII bytes only.
        if (length > 1) {
            out.append(text.substr(0, length));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

namespace {

// Expects a value that is no surrogate and at most U+10FFFF, which ReadString sees to before it
// calls. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A cursor over one line; every Read* leaves it after what it read, or returns failure.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    void SkipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\r' || m_text[m_pos] == '\n')) {
            ++m_pos;
        }
    }
    bool AtEnd() const { return m_pos == m_text.size(); }
    // Moves only on a match, so a caller can try one character and then another at the same place.
    bool Take(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool Peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

    // Returns the text with its escapes resolved and the cursor past the closing quote. On failure
    // the cursor may stand midway, so the caller has to give up rather than try another kind of
    // value.
    std::optional<std::string> ReadString() {
        if (!Take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;  // control characters are always escaped
            }
            if (c != '\\') {
                // Whole sequences are copied, so the cursor never stops inside a character.
                const std::size_t length = Utf8SequenceLength(m_text.substr(m_pos));
                if (length == 0) {
                    return std::nullopt;
                }
                out.append(m_text.substr(m_pos, length));
                m_pos += length;
                continue;
            }
            ++m_pos;
            if (m_pos >= m_text.size()) {
                return std::nullopt;
            }
            const char escaped = m_text[m_pos++];
            switch (escaped) {
                case '"':
                case '\\':
                case '/':
                    out += escaped;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::optional<char32_t> unit = ReadHex4();
                    if (!unit) {
                        return std::nullopt;
                    }
                    char32_t code = *unit;
                    if (code >= 0xDC00 && code <= 0xDFFF) {
                        return std::nullopt;  // a low surrogate without its high one
                    }
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (!Take('\\') || !Take('u')) {
                            return std::nullopt;
                        }
                        const std::optional<char32_t> low = ReadHex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                            return std::nullopt;
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;  // cut off inside the string
    }

    // An integer: an optional minus and digits, no leading zero, no fraction or exponent.
    std::optional<std::int64_t> ReadInteger() {
        const bool negative = Take('-');
        const std::size_t first = m_pos;
        std::uint64_t magnitude = 0;
        // The negative range reaches one further: 9223372036854775808 is allowed after a minus and
        // refused without it.
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
            (negative ? 1 : 0);
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            const auto digit = static_cast<std::uint64_t>(m_text[m_pos] - '0');
            // Tests before multiplying, so that magnitude never passes the limit or wraps. Without
            // a minus, after 922337203685477580 a 7 still fits, but for an 8 the quotient is
            // 922337203685477579 and the number is refused.
            if (magnitude > (limit - digit) / 10) {
                return std::nullopt;
            }
            magnitude = magnitude * 10 + digit;
            ++m_pos;
        }
        const std::size_t digits = m_pos - first;
        // Refuses a bare minus and "007"; "0" and "-0" both read as 0.
        if (digits == 0 || (digits > 1 && m_text[first] == '0')) {
            return std::nullopt;
        }
        if (Peek('.') || Peek('e') || Peek('E')) {
            return std::nullopt;
        }
        if (negative) {
            // The smallest value has no positive counterpart in int64_t, so it is returned
            // directly rather than by negating.
            return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
        }
        return static_cast<std::int64_t>(magnitude);
    }

    // Leaves the cursor alone when the word is not there; ParseFlatObject depends on that, for it
    // tries ReadInteger next at the same place.
    bool ReadNull() {
        if (m_text.substr(m_pos, 4) == "null") {
            m_pos += 4;
            return true;
        }
        return false;
    }

private:
    std::optional<char32_t> ReadHex4() {
        // Checked once for all four digits, so the loop can index freely.
        if (m_text.size() - m_pos < 4) {
            return std::nullopt;
        }
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return std::nullopt;
            }
            value = value << 4 | static_cast<char32_t>(digit);
        }
        return value;
    }

    // A view only: the line must outlive the Reader.
    std::string_view m_text;
    // Never passes m_text.size(), which keeps the subtraction in ReadHex4 from wrapping and the
    // substr calls from throwing.
    std::size_t m_pos = 0;
};

}  // namespace

std::optional<std::map<std::string, FlatValue, std::less<>>> ParseFlatObject(
    std::string_view line) {
    Reader in(line);
    std::map<std::string, FlatValue, std::less<>> members;
    in.SkipSpace();
    if (!in.Take('{')) {
        return std::nullopt;
    }
    in.SkipSpace();
    // The empty object is settled before the loop. Inside it a key is required after each comma,
    // so {"a":1,} is refused.
    if (!in.Take('}')) {
        while (true) {
            in.SkipSpace();
            std::optional<std::string> key = in.ReadString();
            in.SkipSpace();
            if (!key || !in.Take(':')) {
                return std::nullopt;
            }
            in.SkipSpace();
            FlatValue value;
            // An opening quote commits to a string: if that fails, the other kinds are not tried.
            // Whatever is neither a string, null nor an integer, such as true or a nested object,
            // ends in the last branch.
            if (in.Peek('"')) {
                std::optional<std::string> text = in.ReadString();
                if (!text) {
                    return std::nullopt;
                }
                value = std::move(*text);
            } else if (in.ReadNull()) {
                value = std::monostate{};
            } else if (const std::optional<std::int64_t> number = in.ReadInteger()) {
                value = *number;
            } else {
                return std::nullopt;
            }
            if (!members.emplace(std::move(*key), std::move(value)).second) {
                return std::nullopt;  // a key given twice: which one holds is anyone's guess
            }
            in.SkipSpace();
            if (in.Take('}')) {
                break;
            }
            if (!in.Take(',')) {
                return std::nullopt;
            }
        }
    }
    in.SkipSpace();
    if (!in.AtEnd()) {
        return std::nullopt;
    }
    return members;
}

}  // namespace tamberlow::station
