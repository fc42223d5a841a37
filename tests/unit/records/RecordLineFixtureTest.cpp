// Record lines written by earlier versions of the program read back as those versions read
// them. data/records-v1.jsonl holds version-1 lines from three writers: the first one (no
// late_reply_ms), the one that added late_reply_ms (no slot_name or label), and the one that
// added slot_name and label; among them lines written by tamberlow-cli itself against the
// virtual board (written, rejected, hung up, no reply, a port that would not open). The texts
// hold Korean, control characters, DEL, quotes, backslashes, slashes, a character beyond the
// BMP, and file names whose bytes are not UTF-8.
//
// data/records-v1.fields holds, line for line, what the hand-written reader that came before
// the JSON library made of each line: the 24 fields in the order of AttemptRecord, strings as the
// hex of their bytes ("-" for none), numbers in decimal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/AttemptRecord.h"

namespace tamberlow::records {
namespace {

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    return out.empty() ? "-" : out;
}

// The record's fields as the fields file writes them, each with its name.
std::vector<std::pair<const char*, std::string>> Fields(const AttemptRecord& r) {
    return {
        {"id", Hex(r.id)},
        {"station", Hex(r.station)},
        {"operator", Hex(r.operatorName)},
        {"slot", Hex(r.slot)},
        {"port", Hex(r.port)},
        {"serial", Hex(r.serial)},
        {"image", Hex(r.imagePath)},
        {"image_size", std::to_string(r.imageSize)},
        {"image_sha256", Hex(r.imageSha256)},
        {"start", std::to_string(r.startUnixMs)},
        {"end", std::to_string(r.endUnixMs)},
        {"outcome", Hex(r.outcome)},
        {"exit_code", std::to_string(r.exitCode)},
        {"message", Hex(r.message)},
        {"detail", Hex(r.detail)},
        {"blocks", std::to_string(r.blocks)},
        {"bytes_accepted", std::to_string(r.bytesAccepted)},
        {"resends", std::to_string(r.resends)},
        {"failed_offset", std::to_string(r.failedOffset)},
        {"late_reply_ms", std::to_string(r.lateReplyMs)},
        {"duration_ms", std::to_string(r.durationMs)},
        {"version", Hex(r.version)},
        {"slot_name", Hex(r.slotName)},
        {"label", Hex(r.label)},
    };
}

TEST(RecordLineFixture, EveryLineWrittenSoFarReadsBackFieldForField) {
    const std::vector<std::string> lines = FileLines(TAMBERLOW_UNIT_DATA_DIR "/records-v1.jsonl");
    const std::vector<std::string> expected =
        FileLines(TAMBERLOW_UNIT_DATA_DIR "/records-v1.fields");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::optional<AttemptRecord> record = ParseJsonLine(lines[i]);
        ASSERT_TRUE(record) << "line " << i + 1 << ": " << lines[i];
        std::istringstream want(expected[i]);
        for (const auto& [name, value] : Fields(*record)) {
            std::string field;
            want >> field;
            EXPECT_EQ(value, field) << "line " << i + 1 << ", " << name;
        }
        // None of these writers knew a line's job.
        EXPECT_EQ(record->jobLine, "") << "line " << i + 1;
        EXPECT_EQ(record->jobRevision, -1) << "line " << i + 1;
    }
}

// The lines of the latest writer in the fixture come out of today's writer byte for byte but
// for the job's keys, null, added at the end: readers that compare lines, or hold their
// escapes, see no other change. (Lines with "\ufffd" aside: their records held bytes that are
// not UTF-8, which no reader gets back.)
TEST(RecordLineFixture, TheLatestLinesAreWrittenAgainByteForByte) {
    int rewritten = 0;
    for (const std::string& line : FileLines(TAMBERLOW_UNIT_DATA_DIR "/records-v1.jsonl")) {
        if (line.find("\"slot_name\":") == std::string::npos ||
            line.find("\\ufffd") != std::string::npos) {
            continue;
        }
        const std::optional<AttemptRecord> record = ParseJsonLine(line);
        ASSERT_TRUE(record) << line;
        ASSERT_TRUE(line.ends_with("}")) << line;
        EXPECT_EQ(ToJsonLine(*record),
                  line.substr(0, line.size() - 1) + R"(,"job_line":null,"job_revision":null})");
        ++rewritten;
    }
    EXPECT_GE(rewritten, 10);
}

}  // namespace
}  // namespace tamberlow::records
