#include "records/AttemptRecord.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/SystemRandom.h"
#include "records/JsonText.h"

namespace tamberlow::records {

std::string NewRecordId() {
    std::array<std::uint8_t, 16> bytes{};
    if (!os::FillSystemRandom(bytes.data(), bytes.size())) {
        // The OS source failing is next to unheard of; random_device still draws from the
        // OS, so the id stays unpredictable rather than the record being lost.
        std::random_device device;
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>(device());
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    std::string id;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        id += kHex[bytes[i] >> 4];
        id += kHex[bytes[i] & 0x0F];
    }
    return id;
}

std::string FormatUtcMs(std::int64_t unixMs) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds(unixMs)};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

namespace {

std::optional<std::int64_t> ParseUtcMs(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS.mmmZ", exactly as FormatUtcMs writes it.
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    const auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2),
               mi = number(14, 2), s = number(17, 2), ms = number(20, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms || *h > 23 || *mi > 59 || *s > 59) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                              day(static_cast<unsigned>(*d))};
    if (!date.ok()) {
        return std::nullopt;
    }
    const sys_time<milliseconds> time =
        sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(*ms);
    return time.time_since_epoch().count();
}

}  // namespace

std::string ToJsonLine(const AttemptRecord& r) {
    std::string line = "{";
    const auto key = [&line](std::string_view name) {
        if (line.size() > 1) {
            line += ',';
        }
        line += JsonString(name);
        line += ':';
    };
    const auto text = [&](std::string_view name, std::string_view value) {
        key(name);
        line += JsonString(value);
    };
    const auto number = [&](std::string_view name, std::int64_t value) {
        key(name);
        line += std::to_string(value);
    };
    number("v", kRecordVersion);
    text("id", r.id);
    text("station", r.station);
    text("operator", r.operatorName);
    text("slot", r.slot);
    text("port", r.port);
    text("serial", r.serial);
    text("image", r.imagePath);
    number("image_size", r.imageSize);
    text("image_sha256", r.imageSha256);
    text("start", FormatUtcMs(r.startUnixMs));
    text("end", FormatUtcMs(r.endUnixMs));
    text("outcome", r.outcome);
    number("exit_code", r.exitCode);
    text("message", r.message);
    text("detail", r.detail);
    number("blocks", r.blocks);
    number("bytes_accepted", r.bytesAccepted);
    number("resends", r.resends);
    if (r.failedOffset >= 0) {
        number("failed_offset", r.failedOffset);
    } else {
        key("failed_offset");
        line += "null";
    }
    if (r.lateReplyMs >= 0) {
        number("late_reply_ms", r.lateReplyMs);
    } else {
        key("late_reply_ms");
        line += "null";
    }
    number("duration_ms", r.durationMs);
    text("version", r.version);
    const auto textOrNull = [&](std::string_view name, std::string_view value) {
        if (value.empty()) {
            key(name);
            line += "null";
        } else {
            text(name, value);
        }
    };
    textOrNull("slot_name", r.slotName);
    textOrNull("label", r.label);
    textOrNull("job_line", r.jobLine);
    if (r.jobRevision >= 0) {
        number("job_revision", r.jobRevision);
    } else {
        key("job_revision");
        line += "null";
    }
    line += '}';
    return line;
}

namespace {

// How a key's value is read. Every value of a line is a string, an integer or null; anything
// else (true, a fraction, an array, an object) refuses the line, under a known key or not.
enum class Kind {
    Text,        // a string
    TextOrNull,  // a string, or null for none ("")
    Time,        // a string as FormatUtcMs writes it
    Int,         // an integer that fits an int
    IntOrNull,   // the same, or null for none (-1)
    Int64,       // an integer that fits an int64_t
};

struct Key {
    std::string_view name;
    Kind kind;
    bool required;  // false: lines written before the key came have none
    // Where the value goes: the member for its kind (none for "v", which is checked).
    std::string AttemptRecord::*text = nullptr;
    int AttemptRecord::*integer = nullptr;
    std::int64_t AttemptRecord::*integer64 = nullptr;
};

using R = AttemptRecord;

// In the order the line writes them, which is the order the reader looks for them first.
constexpr std::array<Key, 27> kKeys = {{
    {"v", Kind::Int, true},
    {"id", Kind::Text, true, &R::id},
    {"station", Kind::Text, true, &R::station},
    {"operator", Kind::Text, true, &R::operatorName},
    {"slot", Kind::Text, true, &R::slot},
    {"port", Kind::Text, true, &R::port},
    {"serial", Kind::Text, true, &R::serial},
    {"image", Kind::Text, true, &R::imagePath},
    {"image_size", Kind::Int64, true, nullptr, nullptr, &R::imageSize},
    {"image_sha256", Kind::Text, true, &R::imageSha256},
    {"start", Kind::Time, true, nullptr, nullptr, &R::startUnixMs},
    {"end", Kind::Time, true, nullptr, nullptr, &R::endUnixMs},
    {"outcome", Kind::Text, true, &R::outcome},
    {"exit_code", Kind::Int, true, nullptr, &R::exitCode},
    {"message", Kind::Text, true, &R::message},
    {"detail", Kind::Text, true, &R::detail},
    {"blocks", Kind::Int, true, nullptr, &R::blocks},
    {"bytes_accepted", Kind::Int64, true, nullptr, nullptr, &R::bytesAccepted},
    {"resends", Kind::Int, true, nullptr, &R::resends},
    {"failed_offset", Kind::IntOrNull, true, nullptr, &R::failedOffset},
    {"late_reply_ms", Kind::IntOrNull, false, nullptr, &R::lateReplyMs},
    {"duration_ms", Kind::Int64, true, nullptr, nullptr, &R::durationMs},
    {"version", Kind::Text, true, &R::version},
    {"slot_name", Kind::TextOrNull, false, &R::slotName},
    {"label", Kind::TextOrNull, false, &R::label},
    {"job_line", Kind::TextOrNull, false, &R::jobLine},
    {"job_revision", Kind::IntOrNull, false, nullptr, &R::jobRevision},
}};

constexpr std::size_t kUnknownKey = kKeys.size();
constexpr std::size_t kNoKey = kKeys.size() + 1;

using Json = nlohmann::json;

// Fills a record from the parser's events, in one pass and without a document in between.
// Each event answers whether the line may still be a record; the first "no" ends the parse.
class RecordReader {
public:
    // The record, once the parse has succeeded: nullopt when a required key is missing, the
    // version is not this program's or the id is empty.
    std::optional<AttemptRecord> Take() {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i].required && !m_seen[i]) {
                return std::nullopt;
            }
        }
        if (!m_ended || m_version != kRecordVersion || m_record.id.empty()) {
            return std::nullopt;
        }
        return std::move(m_record);
    }

    bool start_object(std::size_t) {
        if (m_started) {
            return false;  // a value that is an object: the line is flat
        }
        m_started = true;
        return true;
    }
    bool end_object() {
        m_ended = true;
        return true;
    }

    bool key(Json::string_t& name) {
        m_key = Find(name);
        if (m_key == kUnknownKey) {
            // A key of a later addition is ignored, but not twice: which one would hold?
            for (const std::string& seen : m_unknown) {
                if (seen == name) {
                    return false;
                }
            }
            m_unknown.push_back(std::move(name));
            return true;
        }
        if (m_seen[m_key]) {
            return false;
        }
        m_seen[m_key] = true;
        return true;
    }

    bool string(Json::string_t& value) {
        if (m_key == kUnknownKey) {
            return true;
        }
        if (m_key == kNoKey) {
            return false;
        }
        switch (kKeys[m_key].kind) {
            case Kind::Text:
            case Kind::TextOrNull:
                // A copy, not a move: the parser's buffer keeps its room for the next string,
                // and the field takes one allocation of the right size.
                m_record.*kKeys[m_key].text = value;
                return true;
            case Kind::Time: {
                const std::optional<std::int64_t> ms = ParseUtcMs(value);
                m_record.*kKeys[m_key].integer64 = ms.value_or(0);
                return ms.has_value();
            }
            default:
                return false;
        }
    }

    bool number_integer(Json::number_integer_t value) {
        if (m_key == kUnknownKey) {
            return true;
        }
        if (m_key == kNoKey) {
            return false;
        }
        switch (kKeys[m_key].kind) {
            case Kind::Int64:
                m_record.*kKeys[m_key].integer64 = value;
                return true;
            case Kind::Int:
            case Kind::IntOrNull:
                if (value < std::numeric_limits<int>::min() ||
                    value > std::numeric_limits<int>::max()) {
                    return false;
                }
                // Any negative offset, lateness or revision is none, as a writer writes it
                // (null).
                Int() = kKeys[m_key].kind == Kind::IntOrNull && value < 0 ? -1
                                                                          : static_cast<int>(value);
                return true;
            default:
                return false;
        }
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;  // too big for any field, known or not
        }
        return number_integer(static_cast<std::int64_t>(value));
    }

    bool null() {
        if (m_key == kUnknownKey) {
            return true;
        }
        if (m_key == kNoKey) {
            return false;
        }
        switch (kKeys[m_key].kind) {
            case Kind::TextOrNull:
                (m_record.*kKeys[m_key].text).clear();
                return true;
            case Kind::IntOrNull:
                Int() = -1;
                return true;
            default:
                return false;
        }
    }

    // None of these is in a record's line.
    bool boolean(bool) { return false; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return false; }
    bool binary(Json::binary_t&) { return false; }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    std::size_t Find(std::string_view name) {
        // Lines come in the writer's order: the key after the last one is the likely one.
        if (m_next < kKeys.size() && kKeys[m_next].name == name) {
            return m_next++;
        }
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kKeys[i].name == name) {
                m_next = i + 1;
                return i;
            }
        }
        return kUnknownKey;
    }

    int& Int() { return kKeys[m_key].integer ? m_record.*kKeys[m_key].integer : m_version; }

    AttemptRecord m_record;
    int m_version = 0;
    std::array<bool, kKeys.size()> m_seen{};
    std::vector<std::string> m_unknown;
    std::size_t m_key = kNoKey;
    std::size_t m_next = 0;
    bool m_started = false;
    bool m_ended = false;
};

}  // namespace

std::optional<AttemptRecord> ParseJsonLine(std::string_view line) {
    // The parser passes over a byte order mark at the start; a record's line has none.
    if (line.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // The parser takes a NUL byte for the end of its input, so that a line with one after its
    // object would read as whole, whatever follows the NUL. A record's line has none: the
    // writer escapes it (\u0000).
    if (line.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    RecordReader reader;
    // Strict: nothing but white space after the object. No comments.
    if (!Json::sax_parse(line.data(), line.data() + line.size(), &reader,
                         nlohmann::json::input_format_t::json, true, false)) {
        return std::nullopt;
    }
    return reader.Take();
}

}  // namespace tamberlow::records
