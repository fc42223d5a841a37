// The records report shows text that came from a record file or a database: whatever bytes
// those hold, nothing reaches the terminal that it would take as a control.
#include "records/RecordsReport.h"

#include "records/RecordsPage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::records {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The first control character in `text` (C0 but the line feed, DEL, C1 encoded in UTF-8, or
// a byte that begins no UTF-8 character, as an 8-bit C1 control does), as its offset; npos
// when there is none.
std::size_t FirstControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || (byte >= 0x80 && byte < 0xC2)) {
            return i;
        }
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        if (byte == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return i;
        }
        i += length;
    }
    return std::string::npos;
}

TEST(RecordsReportTest, ControlCharactersFromARecordAreShownEscaped) {
    using namespace std::string_literals;
    records::AttemptRecord r;
    r.id = "a";
    r.startUnixMs = 1'781'049'600'000;
    r.outcome = "no_reply\x1b[2J"s;
    r.station = "host\x1b]0;pwned\x07"s;
    r.slot = "1-1\x7f"s;
    r.serial = "FT\0AB"s;
    r.port =
        "/dev/ttyUSB0\xc2\x9b"
        "31m"s;  // CSI as a UTF-8 C1 character
    r.imagePath =
        "dir/\x9b"
        "1;1H.hex"s;  // CSI as one 8-bit byte
    r.imageSha256 = std::string(64, 'a');
    r.message = "응답이 없습니다\x1b[H"s;
    r.detail = "line one\nline two\x08"s;
    const records::RecordSummary summary = records::Summarise({r}, {});

    const std::string text = RecordsText(summary, {"records.jsonl", "", ""});
    EXPECT_EQ(FirstControl(text), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("host\\x1b]0;pwned\\x07"));
    EXPECT_THAT(text, HasSubstr("slot 1-1\\x7f"));
    EXPECT_THAT(text, HasSubstr("serial FT\\x00AB"));
    EXPECT_THAT(text, HasSubstr("/dev/ttyUSB0\\u009b31m"));
    EXPECT_THAT(text, HasSubstr("\\x9b1;1H.hex"));
    EXPECT_THAT(text, HasSubstr("no_reply\\x1b[2J"));
    EXPECT_THAT(text, HasSubstr("응답이 없습니다\\x1b[H (line one line two\\x08)"));

    // JSON escapes what JSON must; the text stays each field's own.
    const std::string json = RecordsJson(summary, {"records.jsonl", "", ""});
    EXPECT_THAT(json, HasSubstr("host\\u001b]0;pwned\\u0007"));
    for (const char c : json.substr(0, json.size() - 1)) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << json;
    }
}

// Three slots of a fixture, two known by name (one in Korean), one far below the others, and
// one failed board on it: every form of the report names the slots alike, the fixture's name
// with its USB location, and marks the low one.
records::RecordSummary FixtureSummary() {
    std::vector<records::AttemptRecord> records;
    const auto add = [&records](const char* slot, const char* name, const char* outcome) {
        records::AttemptRecord r;
        r.id = "id-" + std::to_string(records.size());
        r.startUnixMs = 1'781'049'600'000 + static_cast<std::int64_t>(records.size()) * 60'000;
        r.station = "line3";
        r.slot = slot;
        r.slotName = name;
        r.serial = "FT" + std::to_string(records.size());
        r.imageSha256 = std::string(64, 'a');
        r.outcome = outcome;
        r.exitCode = std::string(outcome) == "written" ? 0 : 1;
        r.message = std::string(outcome) == "written" ? "ok" : "응답이 없습니다";
        r.durationMs = 4000;
        records.push_back(r);
    };
    for (int k = 0; k < 40; ++k) {
        add("1-1.2", "오른쪽 2", "written");
        add("1-1.3", "", "written");
    }
    for (int k = 0; k < 12; ++k) {
        add("1-1.1", "왼쪽 1", k == 0 ? "written" : "no_reply");
    }
    return records::Summarise(records, {});
}

// The text of the JSON object that begins with `start` in `json`, to its closing brace.
std::string JsonObjectAt(const std::string& json, const std::string& start) {
    const std::size_t at = json.find(start);
    return at == std::string::npos ? std::string() : json.substr(at, json.find('}', at) - at + 1);
}

TEST(RecordsReportTest, EveryFormNamesTheSlotsAlikeAndMarksTheLowOne) {
    const records::RecordSummary summary = FixtureSummary();
    ASSERT_EQ(summary.slots.size(), 3u);
    const RecordsRequest request{"records.jsonl", "", ""};

    const std::string text = RecordsText(summary, request);
    std::string lowRow;
    for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.starts_with("왼쪽 1 (1-1.1)")) {
            lowRow = line;
        }
        if (line.starts_with("오른쪽 2 (1-1.2)") || line.starts_with("1-1.3 ")) {
            EXPECT_THAT(line, Not(HasSubstr("low"))) << line;
        }
    }
    EXPECT_THAT(lowRow, HasSubstr("\u25BC low")) << text;
    EXPECT_THAT(text, HasSubstr("slot 왼쪽 1 (1-1.1)  serial FT"));  // a failed board
    EXPECT_THAT(text, Not(HasSubstr("slot 1-1.1 ")));

    const std::string json = RecordsJson(summary, request);
    EXPECT_THAT(JsonObjectAt(json, "{\"slot\":\"왼쪽 1\""),
                AllOf(HasSubstr("\"location\":\"1-1.1\""), HasSubstr("\"low\":true")))
        << json;
    EXPECT_THAT(JsonObjectAt(json, "{\"slot\":\"오른쪽 2\""),
                AllOf(HasSubstr("\"location\":\"1-1.2\""), HasSubstr("\"low\":false")));
    EXPECT_THAT(JsonObjectAt(json, "{\"slot\":\"1-1.3\""), HasSubstr("\"low\":false"));
    EXPECT_THAT(JsonObjectAt(json, "{\"id\":\"id-81\""),  // the failed board, as its record has it
                AllOf(HasSubstr("\"slot\":\"1-1.1\""), HasSubstr("\"slot_name\":\"왼쪽 1\"")));

    const std::string page = RecordsPage(summary, request);
    EXPECT_THAT(page, HasSubstr("<g class=\"slot-bar low\" data-slot=\"왼쪽 1\">"));
    EXPECT_THAT(page, HasSubstr("왼쪽 1 (1-1.1)"));
    EXPECT_THAT(page, HasSubstr(", slot 왼쪽 1 (1-1.1), serial FT"));  // a failed board
}

// The columns of the text report stay aligned whatever the slot's name: a Hangul syllable
// takes two columns of a terminal, and is padded so.
TEST(RecordsReportTest, KoreanSlotNamesKeepTheColumnsAligned) {
    const std::string text = RecordsText(FixtureSummary(), {"records.jsonl", "", ""});
    const std::size_t table = text.find("\nSlot ");
    ASSERT_NE(table, std::string::npos) << text;
    const auto columns = [](const std::string& line) {  // UTF-8: Hangul two columns, else one
        std::size_t width = 0;
        for (std::size_t k = 0; k < line.size(); ++k) {
            const auto byte = static_cast<unsigned char>(line[k]);
            if ((byte & 0xC0) != 0x80) {
                width += byte == 0xEA || byte == 0xEB || byte == 0xEC || byte == 0xED ? 2 : 1;
            }
        }
        return width;
    };
    std::vector<std::size_t> yieldColumn;
    for (std::size_t at = text.find('\n', table + 1) + 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string row = text.substr(at, end - at);
        if (row.empty()) {
            break;
        }
        if (const std::size_t yield = row.find(" %"); yield != std::string::npos) {
            yieldColumn.push_back(columns(row.substr(0, yield)));  // the low note has none
        }
        at = end + 1;
    }
    ASSERT_EQ(yieldColumn.size(), 3u) << text;
    EXPECT_EQ(yieldColumn[0], yieldColumn[1]) << text;
    EXPECT_EQ(yieldColumn[1], yieldColumn[2]) << text;
}

// Whatever the names a fixture gives its slots (wider than the column, with combining marks,
// Hangul written as its letters, emoji, a zero-width space), the figures of every row of the
// slot table stand in the columns of its heading. Each name with the columns a terminal
// gives it (as glibc's wcswidth counts them).
TEST(RecordsReportTest, SlotNamesOfAnyWidthKeepTheFiguresUnderTheirHeadings) {
    struct Name {
        const char* what;
        std::string name;
        std::size_t columns;
    };
    const std::vector<Name> names = {
        {"short Korean", "왼쪽 1", 6},
        {"Korean wider than the column with its location", "오른쪽 고정구 12", 16},
        {"very long", std::string(40, 'x'), 40},
        {"combining accents", "Ce\u0301le\u0300ne", 6},
        {"Hangul as its letters (NFD)", "\u1112\u1161\u11AB\u1100\u1173\u11AF", 4},
        {"emoji", "\U0001F600 smile", 8},
        {"zero-width space", "zero\u200Bwidth", 9},
        {"full-width Latin", "\uFF46\uFF55\uFF4C\uFF4C", 8},
    };
    std::vector<records::AttemptRecord> records;
    for (std::size_t k = 0; k < names.size(); ++k) {
        records::AttemptRecord r;
        r.id = "id-" + std::to_string(k);
        r.startUnixMs = 1'781'049'600'000 + static_cast<std::int64_t>(k) * 60'000;
        r.station = "line3";
        r.slot = "1-1." + std::to_string(k + 1);
        r.slotName = names[k].name;
        r.imageSha256 = std::string(64, 'a');
        r.outcome = "written";
        r.durationMs = 4000;
        records.push_back(r);
    }
    const std::string text =
        RecordsText(records::Summarise(records, {}), {"records.jsonl", "", ""});
    const std::size_t table = text.find("\nSlot ");
    ASSERT_NE(table, std::string::npos) << text;
    const std::string heading = text.substr(table + 1, text.find('\n', table + 1) - table - 1);
    const std::size_t yieldEnd = heading.find("yield") + 5;  // the figures are right-aligned
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k].what);
        const std::string location = "1-1." + std::to_string(k + 1);
        const std::string label = names[k].name + " (" + location + ")";
        const std::size_t at = text.find("\n" + label + " ", table);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string rest =
            text.substr(at + 1 + label.size(), text.find('\n', at + 1) - at - 1 - label.size());
        // What follows the label is ASCII: its bytes are its columns.
        EXPECT_EQ(names[k].columns + 3 + location.size() + rest.find('%') + 1, yieldEnd)
            << heading << "\n"
            << label << rest;
    }
}

// Boards of two revisions of a line, one of them failed, and a board of no line's job: every
// form of the report has a table by line and revision and names the failed board's job.
TEST(RecordsReportTest, EveryFormShowsTheJobsWhenARecordNamesALine) {
    std::vector<records::AttemptRecord> records;
    const auto add = [&records](const char* line, int revision, const char* outcome) {
        records::AttemptRecord r;
        r.id = "id-" + std::to_string(records.size());
        r.startUnixMs = 1'781'049'600'000 + static_cast<std::int64_t>(records.size()) * 60'000;
        r.station = "line3";
        r.slot = "1-1.1";
        r.serial = "FT" + std::to_string(records.size());
        r.imageSha256 = std::string(64, 'a');
        r.outcome = outcome;
        r.message = std::string(outcome) == "written" ? "ok" : "응답이 없습니다";
        r.durationMs = 4000;
        r.jobLine = line;
        r.jobRevision = revision;
        records.push_back(r);
    };
    add("L3", 2, "written");
    add("L3", 2, "written");
    add("L3", 3, "no_reply");
    add("", -1, "written");
    const records::RecordSummary summary = records::Summarise(records, {});
    const RecordsRequest request{"records.jsonl", "", ""};

    const std::string text = RecordsText(summary, request);
    const std::size_t table = text.find("\nJob (line, revision) ");
    ASSERT_NE(table, std::string::npos) << text;
    EXPECT_LT(table, text.find("\nSlot ")) << text;
    const auto row = [&text, table](const std::string& key) {
        const std::size_t at = text.find("\n" + key + " ", table);
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    EXPECT_THAT(row("L3 revision 2"), HasSubstr("       2        2        0  100.0 %")) << text;
    EXPECT_THAT(row("L3 revision 3"), HasSubstr("       1        0        1    0.0 %")) << text;
    EXPECT_THAT(row("-"), HasSubstr("       1        1        0  100.0 %")) << text;
    EXPECT_THAT(text, HasSubstr(std::string(12, 'a') + "  job L3 revision 3  no_reply"));

    const std::string json = RecordsJson(summary, request);
    EXPECT_THAT(JsonObjectAt(json, "{\"line\":\"L3\",\"revision\":2,"),
                AllOf(HasSubstr("\"attempts\":2"), HasSubstr("\"written\":2")))
        << json;
    EXPECT_THAT(JsonObjectAt(json, "{\"line\":null,\"revision\":null,"),
                HasSubstr("\"attempts\":1"))
        << json;
    EXPECT_THAT(JsonObjectAt(json, "{\"id\":\"id-2\""),
                HasSubstr("\"job_line\":\"L3\",\"job_revision\":3"))
        << json;

    const std::string page = RecordsPage(summary, request);
    EXPECT_THAT(page, HasSubstr("<h2>Jobs (line, revision)</h2>"));
    EXPECT_THAT(page, HasSubstr("<tr><td>L3</td><td class=\"n\">3</td><td class=\"n\">1</td>"));
    EXPECT_THAT(page, HasSubstr(", serial FT2, job L3 revision 3</li>"));  // the failed board
}

// A report of records that name no line has no trace of the job, whatever the form: it is
// the report these records always had.
TEST(RecordsReportTest, NoLineNoJobInAnyForm) {
    const records::RecordSummary summary = FixtureSummary();
    EXPECT_TRUE(summary.jobs.empty());
    const RecordsRequest request{"records.jsonl", "", ""};
    EXPECT_THAT(RecordsText(summary, request), Not(HasSubstr("Job")));
    EXPECT_THAT(RecordsText(summary, request), Not(HasSubstr("job")));
    EXPECT_THAT(RecordsJson(summary, request), Not(HasSubstr("job")));
    EXPECT_THAT(RecordsJson(summary, request), Not(HasSubstr("\"line\"")));
    EXPECT_THAT(RecordsPage(summary, request), Not(HasSubstr("Jobs")));
}

// The heading says which line and revision were asked for.
TEST(RecordsReportTest, TheHeadingNamesTheLineAsked) {
    const records::RecordSummary summary = FixtureSummary();
    RecordsRequest request{"records.jsonl", "", ""};
    request.line = "L3";
    request.revision = 2;
    EXPECT_THAT(RecordsText(summary, request),
                testing::StartsWith("Records of records.jsonl, line L3, revision 2\n"));
    EXPECT_THAT(RecordsJson(summary, request),
                testing::StartsWith(R"({"since":null,"image":null,"line":"L3","revision":2,)"));
    EXPECT_THAT(RecordsPage(summary, request), HasSubstr("Every attempt, line L3, revision 2"));
    request.revision.reset();
    EXPECT_THAT(RecordsJson(summary, request),
                testing::StartsWith(R"({"since":null,"image":null,"line":"L3","revision":null,)"));
}

}  // namespace
}  // namespace tamberlow::records
