/*
 * Turns an attempt record into one line of JSON and back, and makes the ids and UTC timestamps
 * that go into it. ToJsonLine writes the members in a fixed order; ParseJsonLine finds them by
 * name, so their order does not matter when reading. The two must agree on names, types and the
 * version number, and on how "none" is written: null in the line, -1 or an empty string in the
 * record. Times are milliseconds since 1970 in the record and text in the line.
 */
#include "station/AttemptRecord.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <type_traits>

#include "station/JsonText.h"
#include "station/SystemRandom.h"

namespace tamberlow::station {

std::string NewRecordId() {
    std::array<std::uint8_t, 16> bytes{};
    if (!FillSystemRandom(bytes.data(), bytes.size())) {
        // The OS source failing is next to unheard of; random_device still draws from the
        // OS, so the id stays unpredictable rather than the record being lost.
        std::random_device device;
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>(device());
        }
    }
    // The fixed bits replace random ones, which leaves 122 random bits. A byte of 0xFF becomes
    // 0x4F here and 0xBF in the next step, so the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    std::string id;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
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
    // floor rounds towards the past, also before 1970, so the time of day is never negative: -1
    // gives 1969-12-31T23:59:59.999Z, where a plain cast would round to the wrong day.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    // Years 0000 to 9999 give exactly 24 characters, the one length ParseUtcMs accepts.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text;
}

namespace {

// The inverse of FormatUtcMs. Length and separators are checked first, so the fixed positions read
// afterwards are all inside the text.
std::optional<std::int64_t> ParseUtcMs(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS.mmmZ", exactly as FormatUtcMs writes it.
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    // Reads `count` digits starting at `from`. Signs and spaces are refused, which is why no field
    // can come out negative.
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
    // Catches what the digits alone allow, such as month 13 or 30 February.
    if (!date.ok()) {
        return std::nullopt;
    }
    // Adds the parts up in milliseconds: 1970-01-02T00:00:01.500Z is 86400000 + 1500 = 86401500.
    const sys_time<milliseconds> time = sys_days(date) + hours(*h) + minutes(*mi) +
                                        seconds(*s) + milliseconds(*ms);
    return time.time_since_epoch().count();
}

}  // namespace

std::string ToJsonLine(const AttemptRecord& r) {
    std::string line = "{";
    // Starts a member. The line holds just the opening brace before the first one, so a longer
    // line means a comma is due.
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
    // A negative offset means that there is none. It is written as null, which ParseJsonLine turns
    // back into -1; the late reply below works the same way.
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
    // Keeps the member in the line even when it has no value; ParseJsonLine leaves the string
    // empty on null.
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
    line += '}';
    return line;
}

// The lambdas below do not return errors: each clears `complete` when a member is missing or of
// the wrong type, and the flag is tested after the version and again at the end. A new required
// member therefore needs no check of its own, but makes lines without it unreadable.
std::optional<AttemptRecord> ParseJsonLine(std::string_view line) {
    const auto members = ParseFlatObject(line);
    if (!members) {
        return std::nullopt;
    }
    bool complete = true;
    const auto text = [&](std::string_view name, std::string& out) {
        const auto found = members->find(name);
        if (found == members->end() || !std::holds_alternative<std::string>(found->second)) {
            complete = false;
            return;
        }
        out = std::get<std::string>(found->second);
    };
    // Fills an integer of whatever type the record's field has. With `nullMeansNone` a null gives
    // -1; without it, null counts as a wrong type.
    const auto number = [&](std::string_view name, auto& out, bool nullMeansNone = false) {
        const auto found = members->find(name);
        if (found != members->end() && nullMeansNone &&
            std::holds_alternative<std::monostate>(found->second)) {
            out = -1;
            return;
        }
        if (found == members->end() || !std::holds_alternative<std::int64_t>(found->second)) {
            complete = false;
            return;
        }
        const std::int64_t value = std::get<std::int64_t>(found->second);
        using Out = std::remove_reference_t<decltype(out)>;
        // The range is checked before the cast, because narrowing would change the number
        // silently: with a 32-bit int, a version of 4294967297 would become 1.
        if (value < std::numeric_limits<Out>::min() || value > std::numeric_limits<Out>::max()) {
            complete = false;
            return;
        }
        out = static_cast<Out>(value);
    };
    // If the member is missing, `value` stays empty and fails to parse as well, so the line is
    // refused either way.
    const auto time = [&](std::string_view name, std::int64_t& out) {
        std::string value;
        text(name, value);
        const std::optional<std::int64_t> ms = ParseUtcMs(value);
        complete = complete && ms.has_value();
        out = ms.value_or(0);
    };

    int version = 0;
    // The version comes first, so that a line of another version is refused before its members are
    // read by this version's rules.
    number("v", version);
    if (!complete || version != kRecordVersion) {
        return std::nullopt;
    }
    AttemptRecord r;
    text("id", r.id);
    text("station", r.station);
    text("operator", r.operatorName);
    text("slot", r.slot);
    text("port", r.port);
    text("serial", r.serial);
    text("image", r.imagePath);
    number("image_size", r.imageSize);
    text("image_sha256", r.imageSha256);
    time("start", r.startUnixMs);
    time("end", r.endUnixMs);
    text("outcome", r.outcome);
    number("exit_code", r.exitCode);
    text("message", r.message);
    text("detail", r.detail);
    number("blocks", r.blocks);
    number("bytes_accepted", r.bytesAccepted);
    number("resends", r.resends);
    number("failed_offset", r.failedOffset, true);
    // Lines written before the field was added have none: not late, as far as they say.
    if (members->find("late_reply_ms") != members->end()) {
        number("late_reply_ms", r.lateReplyMs, true);
    }
    number("duration_ms", r.durationMs);
    text("version", r.version);
    // Lines written before these were added have neither; null means none.
    const auto optionalText = [&](std::string_view name, std::string& out) {
        const auto found = members->find(name);
        if (found == members->end() || std::holds_alternative<std::monostate>(found->second)) {
            return;
        }
        text(name, out);
    };
    optionalText("slot_name", r.slotName);
    optionalText("label", r.label);
    // Other strings may be empty, but a record without an id is refused.
    if (!complete || r.id.empty()) {
        return std::nullopt;
    }
    return r;
}

}  // namespace tamberlow::station
