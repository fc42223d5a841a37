// The records report shows text that came from a record file or a database: whatever bytes
// those hold, nothing reaches the terminal that it would take as a control.
#include "cli/RecordsReport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tamberlow::cli {
namespace {

using ::testing::HasSubstr;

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
    station::AttemptRecord r;
    r.id = "a";
    r.startUnixMs = 1'781'049'600'000;
    r.outcome = "no_reply\x1b[2J"s;
    r.station = "host\x1b]0;pwned\x07"s;
    r.slot = "1-1\x7f"s;
    r.serial = "FT\0AB"s;
    r.port = "/dev/ttyUSB0\xc2\x9b" "31m"s;  // CSI as a UTF-8 C1 character
    r.imagePath = "dir/\x9b" "1;1H.hex"s;     // CSI as one 8-bit byte
    r.imageSha256 = std::string(64, 'a');
    r.message = "응답이 없습니다\x1b[H"s;
    r.detail = "line one\nline two\x08"s;
    const station::RecordSummary summary = station::Summarise({r}, {});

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

}  // namespace
}  // namespace tamberlow::cli
