// The text files a station reads (the job, the slot names, the record file) as editors save
// them: Notepad's byte order mark and CR LF line ends read as the plain file does, and a byte
// that is not allowed is named by its line and column. Each file is written to the disk and
// read through the reader the programs use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "station/AttemptRecord.h"
#include "station/JobFile.h"
#include "station/RecordFile.h"
#include "station/SlotNames.h"

namespace tamberlow::station {
namespace {

const std::string kSha = std::string(60, '0') + "0abc";

// Each file kind's text, three lines with LF line ends; the job's and the slot names' third
// line ends in Korean, so that a column counted in bytes rather than characters shows.
const std::string kJob = "image = images/fw.hex\n"
                         "sha256 = " + kSha + "\n"
                         "operator = 김민지\n";
const std::string kSlotNames = "1-1.1\t왼쪽 1\n"
                               "1-1.2\t2\n"
                               "1-1.4\t오른쪽\n";

std::string RecordLine(const std::string& id) {
    AttemptRecord record;
    record.id = id;
    record.station = "line1";
    record.slot = "1-1.1";
    record.port = "/dev/ttyUSB0";
    record.imagePath = "fw.hex";
    record.outcome = "written";
    record.message = "Flash Writing이 완료되었습니다.";
    record.version = "1.0.0.1";
    return ToJsonLine(record);
}

const std::string kRecords =
    RecordLine("id-1") + "\n" + RecordLine("id-2") + "\n" + RecordLine("id-3") + "\n";

// How a file was saved: what is done to its LF text.
using Saving = std::function<std::string(std::string)>;

std::string WithCrLf(std::string text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return out;
}

std::string WithBom(std::string text) { return "\xEF\xBB\xBF" + text; }

// `bytes` put at the end of the third line (before its line feed).
Saving EndOfThirdLine(std::string bytes) {
    return [bytes](std::string text) {
        const std::size_t third = text.find('\n', text.find('\n', text.find('\n') + 1) + 1);
        text.insert(third, bytes);
        return text;
    };
}

struct SavedCase {
    const char* name;
    Saving save;
    // What the job and the slot names reader say: "" when the file reads as the plain one.
    std::string jobError;
    std::string slotNamesError;
    // The record file: the ids read and the lines counted as damaged.
    std::vector<std::string> recordIds;
    int damagedRecordLines;
};

std::vector<SavedCase> SavedCases() {
    const std::vector<std::string> all = {"id-1", "id-2", "id-3"};
    return {
        {"plain", [](std::string t) { return t; }, "", "", all, 0},
        {"Notepad's byte order mark", WithBom, "", "", all, 0},
        {"CR LF line ends", WithCrLf, "", "", all, 0},
        {"byte order mark and CR LF", [](std::string t) { return WithBom(WithCrLf(t)); }, "", "",
         all, 0},
        {"a lone CR for the first line end",
         [](std::string t) {
             t[t.find('\n')] = '\r';
             return t;
         },
         "line 1, column 22: a carriage return (CR) without a line feed",
         "line 1, column 11: a carriage return (CR) without a line feed", {"id-3"}, 1},
        {"a NUL byte", EndOfThirdLine(std::string(1, '\0')),
         "line 3, column 15: a control character (0x00)",
         "line 3, column 10: a control character (0x00)", {"id-1", "id-2"}, 1},
        {"an escape byte after the byte order mark", [](std::string t) {
             return WithBom(EndOfThirdLine("\x1B[2J")(t));
         },
         "line 3, column 15: a control character (0x1B)",
         "line 3, column 10: a control character (0x1B)", {"id-1", "id-2"}, 1},
        {"a byte that is not UTF-8", EndOfThirdLine("\xC0\xAF"),
         "line 3, column 15: not UTF-8 text (byte 0xC0)",
         "line 3, column 10: not UTF-8 text (byte 0xC0)", {"id-1", "id-2"}, 1},
        {"a second file's byte order mark, CR LF", [](std::string t) {
             return WithCrLf(EndOfThirdLine("\xEF\xBB\xBF")(t));
         },
         "line 3, column 15: a byte order mark (U+FEFF) inside the text",
         "line 3, column 10: a byte order mark (U+FEFF) inside the text", {"id-1", "id-2"}, 1},
    };
}

class EditorTextFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("tamberlow-editor-files-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = (m_dir / name).string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    std::filesystem::path m_dir;
};

TEST_F(EditorTextFileTest, AJobReadsAsSavedOrNamesTheByte) {
    for (const SavedCase& c : SavedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("line1.job", c.save(kJob));
        std::string error;
        const std::optional<Job> job = ReadJobFile(path, error);
        if (c.jobError.empty()) {
            ASSERT_TRUE(job) << error;
            EXPECT_EQ(std::filesystem::path(job->image), m_dir / "images/fw.hex");
            EXPECT_EQ(job->sha256, kSha);
            EXPECT_EQ(job->operatorName, "김민지");
        } else {
            EXPECT_FALSE(job);
            EXPECT_EQ(error, path + ": " + c.jobError);
        }
    }
}

TEST_F(EditorTextFileTest, SlotNamesReadAsSavedOrNameTheByte) {
    for (const SavedCase& c : SavedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("fixture.slots", c.save(kSlotNames));
        std::string error;
        const std::optional<SlotNames> names = ReadSlotNamesFile(path, error);
        if (c.slotNamesError.empty()) {
            ASSERT_TRUE(names) << error;
            // The first position above all: the one a byte order mark would leave unnamed.
            EXPECT_EQ(names->NameOf("1-1.1"), "왼쪽 1");
            EXPECT_EQ(names->NameOf("1-1.2"), "2");
            EXPECT_EQ(names->NameOf("1-1.4"), "오른쪽");
            EXPECT_EQ(names->Entries().size(), 3u);
        } else {
            EXPECT_FALSE(names);
            EXPECT_EQ(error, path + ": " + c.slotNamesError);
        }
    }
}

// A record file skips what it cannot read and counts it, as it always has; a byte order mark
// or CR LF line ends are no damage. Read from the disk (as `records FILE` reads it) and from
// the text.
TEST_F(EditorTextFileTest, ARecordFileReadsAsSavedOrCountsTheLineAsDamaged) {
    for (const SavedCase& c : SavedCases()) {
        SCOPED_TRACE(c.name);
        const std::string text = c.save(kRecords);
        const std::string path = Write("records.jsonl", text);
        std::vector<std::string> streamed;
        const RecordFileContents read =
            ReadRecordFile(path, [&streamed](AttemptRecord&& r) { streamed.push_back(r.id); });
        ASSERT_TRUE(read.opened) << read.error;
        EXPECT_EQ(streamed, c.recordIds);
        EXPECT_EQ(read.damagedLines, c.damagedRecordLines);
        EXPECT_FALSE(read.tornLastLine);

        const RecordFileContents whole = ReadRecordText(text);
        std::vector<std::string> ids;
        for (const AttemptRecord& r : whole.records) {
            ids.push_back(r.id);
        }
        EXPECT_EQ(ids, c.recordIds);
        EXPECT_EQ(whole.damagedLines, c.damagedRecordLines);
    }
}

}  // namespace
}  // namespace tamberlow::station
