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

#include "download/FilePath.h"
#include "records/AttemptRecord.h"
#include "records/RecordFile.h"
#include "station/JobFile.h"
#include "station/SlotNames.h"

namespace tamberlow::station {
namespace {

const std::string kSha = std::string(60, '0') + "0abc";

// Each file kind's text, three lines with LF line ends; the job's and the slot names' third
// line ends in Korean, so that a column counted in bytes rather than characters shows.
const std::string kJob =
    "image = images/fw.hex\n"
    "sha256 = " +
    kSha +
    "\n"
    "operator = 김민지\n";
const std::string kSlotNames =
    "1-1.1\t왼쪽 1\n"
    "1-1.2\t2\n"
    "1-1.4\t오른쪽\n";

std::string RecordLine(const std::string& id) {
    records::AttemptRecord record;
    record.id = id;
    record.station = "line1";
    record.slot = "1-1.1";
    record.port = "/dev/ttyUSB0";
    record.imagePath = "fw.hex";
    record.outcome = "written";
    record.message = "Flash Writing이 완료되었습니다.";
    record.version = "1.0.0.1";
    return records::ToJsonLine(record);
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

std::string WithBom(std::string text) {
    return "\xEF\xBB\xBF" + text;
}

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
         "line 1, column 11: a carriage return (CR) without a line feed",
         {"id-3"},
         1},
        {"a NUL byte",
         EndOfThirdLine(std::string(1, '\0')),
         "line 3, column 15: a control character (0x00)",
         "line 3, column 10: a control character (0x00)",
         {"id-1", "id-2"},
         1},
        {"an escape byte after the byte order mark",
         [](std::string t) { return WithBom(EndOfThirdLine("\x1B[2J")(t)); },
         "line 3, column 15: a control character (0x1B)",
         "line 3, column 10: a control character (0x1B)",
         {"id-1", "id-2"},
         1},
        {"a C1 control (NEL, pasted from a web page)",
         EndOfThirdLine("\xC2\x85"),
         "line 3, column 15: a control character (U+0085)",
         "line 3, column 10: a control character (U+0085)",
         {"id-1", "id-2"},
         1},
        {"a byte that is not UTF-8",
         EndOfThirdLine("\xC0\xAF"),
         "line 3, column 15: not UTF-8 text (byte 0xC0)",
         "line 3, column 10: not UTF-8 text (byte 0xC0)",
         {"id-1", "id-2"},
         1},
        {"a second file's byte order mark, CR LF",
         [](std::string t) { return WithCrLf(EndOfThirdLine("\xEF\xBB\xBF")(t)); },
         "line 3, column 15: a byte order mark (U+FEFF) inside the text",
         "line 3, column 10: a byte order mark (U+FEFF) inside the text",
         {"id-1", "id-2"},
         1},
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
        std::ofstream(m_dir / name, std::ios::binary | std::ios::trunc) << bytes;
        return Utf8FromPath(m_dir / name);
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
            EXPECT_EQ(PathFromUtf8(job->image), m_dir / "images/fw.hex");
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
        const records::RecordFileContents read = records::ReadRecordFile(
            path, [&streamed](records::AttemptRecord&& r) { streamed.push_back(r.id); });
        ASSERT_TRUE(read.opened) << read.error;
        EXPECT_EQ(streamed, c.recordIds);
        EXPECT_EQ(read.damagedLines, c.damagedRecordLines);
        EXPECT_FALSE(read.tornLastLine);

        const records::RecordFileContents whole = records::ReadRecordText(text);
        std::vector<std::string> ids;
        for (const records::AttemptRecord& r : whole.records) {
            ids.push_back(r.id);
        }
        EXPECT_EQ(ids, c.recordIds);
        EXPECT_EQ(whole.damagedLines, c.damagedRecordLines);
    }
}

// Notepad's "Unicode" is UTF-16: every second byte a NUL. Refused as what it is, with what to
// do, rather than as a stray byte the user cannot see.
TEST_F(EditorTextFileTest, NotepadsUnicodeIsRefusedAsUtf16) {
    const auto utf16 = [](const std::string& text, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (const char c : text) {  // as if ASCII: a NUL byte beside each byte
            out += little ? std::string{c, '\0'} : std::string{'\0', c};
        }
        return out;
    };
    const std::string why =
        "line 1, column 1: UTF-16 text (Notepad's \"Unicode\"): save the file as UTF-8";
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "UTF-16 LE" : "UTF-16 BE");
        std::string error;
        const std::string job =
            Write("line1.job", utf16("image = fw.hex\r\nsha256 = " + kSha + "\r\n", little));
        EXPECT_FALSE(ReadJobFile(job, error));
        EXPECT_EQ(error, job + ": " + why);
        const std::string slots = Write("fixture.slots", utf16("1-1.1\t1\r\n", little));
        EXPECT_FALSE(ReadSlotNamesFile(slots, error));
        EXPECT_EQ(error, slots + ": " + why);
        // A record file so saved is no file of no attempts: `records` says why it cannot
        // read it (exit 4) instead of reporting none.
        const std::string records = Write("records.jsonl", utf16(kRecords, little));
        int streamed = 0;
        const records::RecordFileContents read =
            records::ReadRecordFile(records, [&streamed](records::AttemptRecord&&) { ++streamed; });
        EXPECT_FALSE(read.opened);
        EXPECT_EQ(read.error,
                  records + ": UTF-16 text (Notepad's \"Unicode\"): save the file as UTF-8");
        EXPECT_EQ(streamed, 0);
    }
}

// A value is the rest of its line as written. What an editor does not show at its ends (a
// no-break space, the ideographic space a Korean input method types, a zero-width space) or
// quotes around it (Explorer's "Copy as path") would make it name another file: a record
// kept where no one looks, an operator or a slot no report groups with the others.
TEST_F(EditorTextFileTest, AJobValueThatWouldNameAnotherFileIsRefusedByColumn) {
    struct Case {
        const char* name;
        std::string line;   // the job's third line
        std::string error;  // "": read, and `record` or `operator` is `taken`
        std::string taken;
    };
    const std::vector<Case> cases = {
        {"quotes around a path", "record = \"out.jsonl\"",
         "line 3, column 10: record is in quotes: the value is the rest of the line as written, "
         "spaces included; write it without them",
         ""},
        {"single quotes around a URI", "record = 'postgresql://db/line1'",
         "line 3, column 10: record is in quotes: the value is the rest of the line as written, "
         "spaces included; write it without them",
         ""},
        {"quotes around the operator", "operator = \"김민지\"",
         "line 3, column 12: operator is in quotes: the value is the rest of the line as "
         "written, spaces included; write it without them",
         ""},
        {"a no-break space after a path", "record = out.jsonl\xC2\xA0",
         "line 3, column 19: record ends with U+00A0 (a no-break space), which an editor does "
         "not show",
         ""},
        {"an ideographic space after a path, then a tab", "record = out.jsonl\xE3\x80\x80\t",
         "line 3, column 19: record ends with U+3000 (an ideographic space), which an editor "
         "does not show",
         ""},
        {"a zero-width space before the operator", "operator =\t\xE2\x80\x8B김민지",
         "line 3, column 12: operator begins with U+200B (a zero-width space), which an editor "
         "does not show",
         ""},
        {"a no-break space after a key", "record\xC2\xA0= out.jsonl",
         "line 3, column 7: the key ends with U+00A0 (a no-break space), which an editor does "
         "not show",
         ""},
        {"spaces inside a path are its own", "record = line 1 records.jsonl", "",
         "line 1 records.jsonl"},
        {"an ideographic space inside a name is its own", "operator = 김\xE3\x80\x80민지", "",
         "김\xE3\x80\x80민지"},
        {"a quote inside a name is its own", "operator = Kim \"MJ\" Lee", "", "Kim \"MJ\" Lee"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            Write("line1.job", "image = fw.hex\nsha256 = " + kSha + "\n" + c.line + "\n");
        std::string error;
        const std::optional<Job> job = ReadJobFile(path, error);
        if (c.error.empty()) {
            ASSERT_TRUE(job) << error;
            const std::string taken = c.line.starts_with("record")
                                          ? Utf8FromPath(PathFromUtf8(job->record).filename())
                                          : job->operatorName;
            EXPECT_EQ(taken, c.taken);
        } else {
            EXPECT_FALSE(job);
            EXPECT_EQ(error, path + ": " + c.error);
        }
    }
}

// The same for a slot's name, and for a location cut from its name by a space that is not
// one (an ideographic space typed with a Korean input method on).
TEST_F(EditorTextFileTest, ASlotNameThatWouldNameAnotherSlotIsRefusedByColumn) {
    struct Case {
        const char* name;
        std::string line;
        std::string error;  // "": read, and 1-1.2 is named `taken`
        std::string taken;
    };
    const std::vector<Case> cases = {
        {"an ideographic space after the name", "1-1.2\t왼쪽\xE3\x80\x80",
         "line 2, column 9: the name ends with U+3000 (an ideographic space), which an editor "
         "does not show",
         ""},
        {"a no-break space before the name", "1-1.2 \xC2\xA0왼쪽",
         "line 2, column 7: the name begins with U+00A0 (a no-break space), which an editor "
         "does not show",
         ""},
        {"an ideographic space between the location and the name", "1-1.2\xE3\x80\x80왼쪽",
         "line 2, column 6: the location has U+3000 (an ideographic space) in it: separate the "
         "location and the name with a space or a tab",
         ""},
        {"an ideographic space inside the name is its own",
         "1-1.2\t왼쪽\xE3\x80\x80"
         "1",
         "",
         "왼쪽\xE3\x80\x80"
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("fixture.slots", "1-1.1\t1\n" + c.line + "\n");
        std::string error;
        const std::optional<SlotNames> names = ReadSlotNamesFile(path, error);
        if (c.error.empty()) {
            ASSERT_TRUE(names) << error;
            EXPECT_EQ(names->NameOf("1-1.2"), c.taken);
        } else {
            EXPECT_FALSE(names);
            EXPECT_EQ(error, path + ": " + c.error);
        }
    }
}

#ifndef _WIN32
// A folder given for a job or slot names (a tab completion one step short): the system's
// reason, not a bare "cannot read it".
TEST_F(EditorTextFileTest, AFolderGivenForAFileIsNamedAsOne) {
    std::string error;
    EXPECT_FALSE(ReadJobFile(m_dir.string(), error));
    EXPECT_EQ(error, m_dir.string() + ": cannot read it: Is a directory");
    EXPECT_FALSE(ReadSlotNamesFile(m_dir.string(), error));
    EXPECT_EQ(error, m_dir.string() + ": cannot read it: Is a directory");
}
#endif

}  // namespace
}  // namespace tamberlow::station
