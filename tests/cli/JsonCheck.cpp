/*
 * Parses one JSON text by recursive descent into a tree of JsonValue and gives tests lookups into
 * that tree. ParseJson makes a new Reader for each call; Document reads the outermost value, and
 * Value picks a method by the next character, with Object and Array calling Value again one level
 * deeper. They share one position in the text, which only moves forward. A failure is passed up as
 * false or nullopt through every caller, so no partial tree comes out. Get, Str and Num then look
 * up members of a finished object.
 */
#include "JsonCheck.h"

#include <cmath>
#include <cstdlib>

namespace tamberlow::test {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // The whole text must be used up: after the value only white space may follow, so "{} {}" or
    // "1 x" is refused although its first value is good.
    std::optional<JsonValue> Document() {
        std::optional<JsonValue> value = Value(0);
        SkipSpace();
        if (!value || m_pos != m_text.size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    // Bounds the recursion, so that deeply nested input is refused instead of exhausting the
    // stack. The outermost value has depth 0, so 65 arrays inside one another still parse and a
    // value inside the 65th does not.
    static constexpr int kMaxDepth = 64;

    // Only these four characters are white space in JSON; std::isspace would also let form feed
    // and vertical tab through.
    void SkipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
            ++m_pos;
        }
    }
    // Moves on only when the character matches, so a caller can try one character after another.
    bool Take(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool Literal(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) == word) {
            m_pos += word.size();
            return true;
        }
        return false;
    }

    // The position is still on the value's first character when Object, Array or String is called,
    // as each takes its own opening character.
    std::optional<JsonValue> Value(int depth) {
        if (depth > kMaxDepth) {
            return std::nullopt;
        }
        SkipSpace();
        JsonValue value;
        if (m_pos >= m_text.size()) {
            return std::nullopt;
        }
        const char c = m_text[m_pos];
        if (c == '{') {
            return Object(depth);
        }
        if (c == '[') {
            return Array(depth);
        }
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            if (!String(value.string)) {
                return std::nullopt;
            }
            return value;
        }
        // A new JsonValue already has Kind::Null, so nothing needs setting. In "nullx" the word
        // matches here, and the left-over x makes the caller fail.
        if (Literal("null")) {
            return value;
        }
        if (Literal("true")) {
            value.kind = JsonValue::Kind::Bool;
            value.boolean = true;
            return value;
        }
        if (Literal("false")) {
            value.kind = JsonValue::Kind::Bool;
            return value;
        }
        // Anything not recognised above ends here too; Number refuses it for want of a digit.
        return Number();
    }

    std::optional<JsonValue> Object(int depth) {
        JsonValue value;
        value.kind = JsonValue::Kind::Object;
        Take('{');
        SkipSpace();
        if (Take('}')) {
            return value;
        }
        // A comma always leads to another key, so in {"a":1,} the String call meets the brace and
        // refuses the trailing comma.
        do {
            SkipSpace();
            std::string key;
            if (!String(key)) {
                return std::nullopt;
            }
            SkipSpace();
            if (!Take(':')) {
                return std::nullopt;
            }
            std::optional<JsonValue> member = Value(depth + 1);
            if (!member || !value.object.emplace(key, std::move(*member)).second) {
                return std::nullopt;  // bad value, or a duplicate key
            }
            SkipSpace();
        } while (Take(','));
        if (!Take('}')) {
            return std::nullopt;
        }
        return value;
    }

    std::optional<JsonValue> Array(int depth) {
        JsonValue value;
        value.kind = JsonValue::Kind::Array;
        Take('[');
        SkipSpace();
        if (Take(']')) {
            return value;
        }
        // As in Object, a trailing comma is refused: in [1,] Value meets the bracket and passes it
        // to Number, which finds no digit.
        do {
            std::optional<JsonValue> element = Value(depth + 1);
            if (!element) {
                return std::nullopt;
            }
            value.array.push_back(std::move(*element));
            SkipSpace();
        } while (Take(','));
        if (!Take(']')) {
            return std::nullopt;
        }
        return value;
    }

    std::optional<JsonValue> Number() {
        const std::size_t start = m_pos;
        const auto digits = [&] {
            const std::size_t from = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
                ++m_pos;
            }
            return m_pos - from;
        };
        Take('-');
        // In "01" the number ends after the zero, and the 1 left over is refused by whichever
        // caller expects a comma, a closing bracket or the end.
        if (Take('0')) {
            // no more digits may follow a leading zero
        } else if (digits() == 0) {
            return std::nullopt;
        }
        if (Take('.') && digits() == 0) {
            return std::nullopt;
        }
        if (Take('e') || Take('E')) {
            Take('+') || Take('-');
            if (digits() == 0) {
                return std::nullopt;
            }
        }
        JsonValue value;
        value.kind = JsonValue::Kind::Number;
        // strtod needs a terminating null, which a string_view does not promise, hence the copy.
        // The grammar is already checked here; a number too large for a double, such as 1e999,
        // becomes infinity and is not refused.
        value.number =
            std::strtod(std::string(m_text.substr(start, m_pos - start)).c_str(), nullptr);
        return value;
    }

    // Reads exactly four hex digits in either case: "00e9" gives 0xE9. After a bad digit the
    // position stays advanced, which does no harm because the whole parse then fails.
    bool Hex4(char32_t& out) {
        if (m_pos + 4 > m_text.size()) {
            return false;
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Expects a code point up to 0x10FFFF that is no surrogate; String sees to both. For 0xE9 the
    // two-byte branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    static void AppendUtf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // One raw UTF-8 sequence of two to four bytes, checked byte by byte against the table of
    // well-formed sequences in the Unicode standard (chapter 3, table 3-7): the ranges leave
    // out overlong forms, surrogates and everything past U+10FFFF.
    bool RawUtf8(std::string& out) {
        struct Range {
            unsigned char low, high;
        };
        struct Form {
            Range lead;
            std::vector<Range> rest;
        };
        constexpr Range kTail{0x80, 0xBF};
        static const Form kForms[] = {
            {{0xC2, 0xDF}, {kTail}},
            {{0xE0, 0xE0}, {{0xA0, 0xBF}, kTail}},
            {{0xE1, 0xEC}, {kTail, kTail}},
            {{0xED, 0xED}, {{0x80, 0x9F}, kTail}},
            {{0xEE, 0xEF}, {kTail, kTail}},
            {{0xF0, 0xF0}, {{0x90, 0xBF}, kTail, kTail}},
            {{0xF1, 0xF3}, {kTail, kTail, kTail}},
            {{0xF4, 0xF4}, {{0x80, 0x8F}, kTail, kTail}},
        };
        const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(m_text[i]); };
        const auto within = [](unsigned char b, Range r) { return b >= r.low && b <= r.high; };
        // The lead ranges do not overlap, so the first form that fits decides, and a bad later
        // byte means refusal, not a try at the next form. E2 82 AC fits the E1-EC form: two bytes
        // follow, so three are copied.
        for (const Form& form : kForms) {
            if (!within(byteAt(m_pos), form.lead)) {
                continue;
            }
            const std::size_t length = 1 + form.rest.size();
            // Must come before the loop below, which reads the following bytes without a bounds
            // check of its own.
            if (m_pos + length > m_text.size()) {
                return false;
            }
            for (std::size_t i = 0; i < form.rest.size(); ++i) {
                if (!within(byteAt(m_pos + 1 + i), form.rest[i])) {
                    return false;
                }
            }
            out.append(m_text.substr(m_pos, length));
            m_pos += length;
            return true;
        }
        return false;
    }

    // Appends to out, so callers pass an empty string. After a failure out may hold the part read
    // so far, and the callers drop it.
    bool String(std::string& out) {
        if (!Take('"')) {
            return false;
        }
        while (m_pos < m_text.size()) {
            // Unsigned, because where char is signed a byte from 0x80 up would be negative and be
            // taken for a control character below.
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c >= 0x80) {
                // RawUtf8 moves the position past the whole sequence itself, so the loop continues
                // without the step below.
                if (!RawUtf8(out)) {
                    return false;
                }
                continue;
            }
            ++m_pos;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (m_pos >= m_text.size()) {
                return false;
            }
            const char e = m_text[m_pos++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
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
                    char32_t unit = 0;
                    if (!Hex4(unit)) {
                        return false;
                    }
                    if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        return false;  // a low surrogate alone
                    }
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        char32_t low = 0;
                        // The second escape must follow at once, and Hex4 has to fill low before
                        // its range is tested, so the order of these conditions matters.
                        if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 ||
                            low > 0xDFFF) {
                            return false;
                        }
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, unit);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // Not owned: the text must outlive the Reader. The resulting JsonValue holds its own copies
    // and does not depend on it.
    std::string_view m_text;
    // The next unread character; it never passes the end of the text, which Literal relies on,
    // since substr throws beyond it.
    std::size_t m_pos = 0;
};

}  // namespace

// The pointer leads into this object's own map, so it is valid only while this JsonValue lives and
// keeps that member.
const JsonValue* JsonValue::Get(const std::string& key) const {
    if (kind != Kind::Object) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

std::string JsonValue::Str(const std::string& key) const {
    const JsonValue* value = Get(key);
    return value != nullptr && value->kind == Kind::String ? value->string : "<not a string>";
}

// NaN is unequal to everything, itself included, and every ordering test with it is false, so a
// missing number fails EXPECT_EQ, EXPECT_GE and EXPECT_LT alike.
double JsonValue::Num(const std::string& key) const {
    const JsonValue* value = Get(key);
    return value != nullptr && value->kind == Kind::Number ? value->number : std::nan("");
}

// Empty or blank text gives nullopt. The text "null" gives a value of Kind::Null, so callers can
// tell it from a refusal.
std::optional<JsonValue> ParseJson(std::string_view text) {
    return Reader(text).Document();
}

}  // namespace tamberlow::test
