// Stand-in for the record's line form until AttemptRecord.cpp lands on this branch: enough
// of ToJsonLine and ParseJsonLine for the database sink and the report to be built and
// tested. Removed when the real one is merged (CMakeLists.txt picks whichever exists).
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "station/AttemptRecord.h"

namespace tamberlow::station {
namespace {

// Puts `text` in quotes as a JSON string. Quotes, backslashes and control characters are escaped,
// so the result has no raw line break and a record stays on one line.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// Builds the id from two 64-bit random numbers. The generator is static, so it is seeded once and
// later calls continue its sequence.
std::string NewRecordId() {
    static std::mt19937_64 random{std::random_device{}()};
    char text[40];
    const std::uint64_t a = random(), b = random();
    // The literal 4 in the format is the version digit, followed by the 12 low bits of `a`. `b >>
    // 50` leaves 14 bits, and with 0x8000 set the fourth group lies between 8000 and bfff, which
    // is the variant. The last group takes the 48 low bits of `b`, so the two uses of `b` do not
    // overlap.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xffff),
                  static_cast<unsigned>(a & 0xfff), static_cast<unsigned>(0x8000 | (b >> 50)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

std::string FormatUtcMs(std::int64_t unixMs) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(unixMs)};
    // Rounding down keeps the time of day between 0 and 24 hours for times before 1970 too.
    const sys_days day = floor<days>(t);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> time(t - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(time.subseconds().count()));
    return text;
}

// Each helper returns a whole member with a comma after it, so members can be chained in any
// order. Times are written as plain milliseconds under start_ms and end_ms, the names
// ParseJsonLine looks up.
std::string ToJsonLine(const AttemptRecord& r) {
    auto s = [](std::string_view key, std::string_view value) {
        return "\"" + std::string(key) + "\":" + Quoted(value) + ",";
    };
    auto n = [](std::string_view key, std::int64_t value) {
        return "\"" + std::string(key) + "\":" + std::to_string(value) + ",";
    };
    std::string line = "{" + n("v", kRecordVersion) + s("id", r.id) + s("station", r.station) +
                       s("operator", r.operatorName) + s("slot", r.slot) + s("port", r.port) +
                       s("serial", r.serial) + s("image", r.imagePath) +
                       n("image_size", r.imageSize) + s("image_sha256", r.imageSha256) +
                       n("start_ms", r.startUnixMs) + n("end_ms", r.endUnixMs) +
                       s("outcome", r.outcome) + n("exit_code", r.exitCode) +
                       s("message", r.message) + s("detail", r.detail) + n("blocks", r.blocks) +
                       n("bytes_accepted", r.bytesAccepted) + n("resends", r.resends) +
                       n("failed_offset", r.failedOffset) + n("duration_ms", r.durationMs) +
                       s("version", r.version);
    // The last member's comma becomes the closing brace. This relies on at least one member having
    // been written.
    line.back() = '}';
    return line;
}

// Reads one flat object in a single pass, with `at` as the shared position that the lambdas move
// forward. Values are first collected by name into one map for strings and one for integers, and
// the record is filled from them at the end, so the order of members does not matter and unknown
// names are ignored.
std::optional<AttemptRecord> ParseJsonLine(std::string_view line) {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::int64_t> numbers;
    std::size_t at = 0;
    auto skip = [&] { while (at < line.size() && line[at] == ' ') ++at; };
    // Expects `at` on an opening quote and leaves it just past the closing one, with the unescaped
    // text appended to `out`. False means there was no quote or the line ended inside the string.
    auto string = [&](std::string& out) {
        if (at >= line.size() || line[at] != '"') return false;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] != '\\') { out += line[at]; continue; }
            if (++at >= line.size()) return false;
            switch (line[at]) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'u':
                    // `at` is on the u, so the fourth digit is at `at + 4` and must still be
                    // inside the line.
                    if (at + 4 >= line.size()) return false;
                    out += static_cast<char>(std::stoi(std::string(line.substr(at + 1, 4)), nullptr, 16));
                    at += 4;
                    break;
                // An escaped quote, backslash or slash stands for itself.
                default: out += line[at];
            }
        }
        if (at >= line.size()) return false;
        ++at;
        return true;
    };
    skip();
    if (at >= line.size() || line[at++] != '{') return std::nullopt;
    for (;;) {
        skip();
        std::string key;
        if (!string(key)) return std::nullopt;
        skip();
        if (at >= line.size() || line[at++] != ':') return std::nullopt;
        skip();
        // A quote decides for a string; anything else must be an integer. null, true and nested
        // values have no digit or minus to start with and end the parse, and 1.5 fails at the
        // point, where a comma or brace is due.
        if (at < line.size() && line[at] == '"') {
            std::string value;
            if (!string(value)) return std::nullopt;
            // If a name comes twice with the same kind of value, the later one replaces the
            // earlier.
            strings[key] = value;
        } else {
            std::size_t end = at;
            while (end < line.size() && (line[end] == '-' || std::isdigit(static_cast<unsigned char>(line[end])))) ++end;
            if (end == at) return std::nullopt;
            numbers[key] = std::stoll(std::string(line.substr(at, end - at)));
            at = end;
        }
        skip();
        if (at >= line.size()) return std::nullopt;
        if (line[at] == '}') break;
        // A comma must be followed by another member: the next round starts with string(), which
        // fails on a brace. An empty object fails there too.
        if (line[at++] != ',') return std::nullopt;
    }
    // The version and the id are the only members checked for. operator[] creates missing entries,
    // so an absent version compares as 0.
    if (numbers["v"] != kRecordVersion || !strings.count("id")) return std::nullopt;
    AttemptRecord r;
    // Any other member the line lacks, or holds as the other kind, comes out as an empty string or
    // 0.
    r.id = strings["id"]; r.station = strings["station"]; r.operatorName = strings["operator"];
    r.slot = strings["slot"]; r.port = strings["port"]; r.serial = strings["serial"];
    r.imagePath = strings["image"]; r.imageSize = numbers["image_size"];
    r.imageSha256 = strings["image_sha256"]; r.startUnixMs = numbers["start_ms"];
    r.endUnixMs = numbers["end_ms"]; r.outcome = strings["outcome"];
    r.exitCode = static_cast<int>(numbers["exit_code"]); r.message = strings["message"];
    r.detail = strings["detail"]; r.blocks = static_cast<int>(numbers["blocks"]);
    r.bytesAccepted = numbers["bytes_accepted"]; r.resends = static_cast<int>(numbers["resends"]);
    r.failedOffset = static_cast<int>(numbers["failed_offset"]);
    r.durationMs = numbers["duration_ms"]; r.version = strings["version"];
    return r;
}

}  // namespace tamberlow::station
