// Files in folders and with names in Korean, through each of the program's own file calls:
// the job and what it names, the slot names written whole (a temporary file renamed), the
// record appended and read back, the flash file. The folders are made and listed by this test
// through std::filesystem's UTF-8 forms (u8path), which are exact on every OS; a call that
// took the path through the C library's code page (as std::filesystem::path(std::string)
// does on Windows) makes or looks for ê¹ë¯¼ì§ where 김민지 is meant, which shows here as a
// file that is missing, a file of another name, or a .new file left behind. Under Wine the
// suite's prefix has a Korean user too, so the temporary folder itself is Korean there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/FlashFile.h"
#include "os/AppendFile.h"
#include "records/AttemptRecord.h"
#include "records/RecordFile.h"
#include "records/TextFile.h"
#include "station/JobFile.h"

namespace tamberlow {
namespace {

using ::testing::ElementsAre;

namespace fs = std::filesystem;

std::string Text(const std::u8string& text) {
    return std::string(text.begin(), text.end());
}

fs::path PathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A Korean folder with a space in its name, in a fresh folder of this test's own.
class KoreanPath : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_root = fs::temp_directory_path() /
                 (u8"탐벌로 경로-" + std::u8string(test.begin(), test.end()));
        fs::remove_all(m_root);
        m_folder = m_root / u8"펌웨어 폴더";
        fs::create_directories(m_folder);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The path of `name` in the folder, as the program carries paths: UTF-8.
    std::string In(const std::string& name) const {
        return Text((m_folder / PathOf(name)).u8string());
    }

    std::vector<std::string> Listed() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            names.push_back(Text(entry.path().filename().u8string()));
        }
        return names;
    }

    void Make(const std::string& name, const std::string& bytes) const {
        std::ofstream(m_folder / PathOf(name), std::ios::binary) << bytes;
    }

    fs::path m_root;
    fs::path m_folder;
};

TEST_F(KoreanPath, TheJobAndTheFilesItNamesRelativeToItsFolder) {
    const std::string image = ":00000001FF\n";
    Make("보드펌웨어.hex", image);
    Make("작업.txt",
         "image = 보드펌웨어.hex\n"
         "sha256 = " +
             std::string(64, 'a') +
             "\n"
             "slot-names = 고정구.slots\n"
             "record = 기록.jsonl\n");
    std::string error;
    const std::optional<station::Job> job = station::ReadJobFile(In("작업.txt"), error);
    ASSERT_TRUE(job) << error;
    // Joined to the job's folder as the same UTF-8 text that names the folder.
    EXPECT_EQ(job->image, In("보드펌웨어.hex"));
    EXPECT_EQ(job->slotNames, In("고정구.slots"));
    EXPECT_EQ(job->record, In("기록.jsonl"));
    const FlashFile file = ReadFlashFile(job->image);
    ASSERT_TRUE(file.opened) << job->image << ": " << file.openError;
    EXPECT_EQ(file.bytes, image);
}

TEST_F(KoreanPath, SlotNamesWrittenWholeAndReadBack) {
    const std::string names = "0x2131\t왼쪽 1\n";
    std::string error;
    ASSERT_TRUE(records::WriteTextFileWhole(In("라인1.slots"), names, error)) << error;
    EXPECT_THAT(Listed(), ElementsAre("라인1.slots"));  // renamed into place, no .new left
    // Written again over the file that is there now.
    ASSERT_TRUE(records::WriteTextFileWhole(In("라인1.slots"), names + names, error)) << error;
    EXPECT_THAT(Listed(), ElementsAre("라인1.slots"));
    std::string read;
    ASSERT_TRUE(records::ReadSmallTextFile(In("라인1.slots"), 1024, read, error)) << error;
    EXPECT_EQ(read, names + names);
}

TEST_F(KoreanPath, RecordAppendedAndReadBack) {
    records::AttemptRecord record;
    record.id = "fb5b0a80-0000-4000-8000-000000000001";
    record.station = "라인3";
    record.operatorName = "김민지";
    record.outcome = "written";
    record.imagePath = In("보드펌웨어.hex");
    std::string error;
    const std::unique_ptr<os::AppendFile> file = os::AppendFile::Open(In("기록.jsonl"), error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->AppendDurably(records::ToJsonLine(record) + "\n", error)) << error;
    EXPECT_THAT(Listed(), ElementsAre("기록.jsonl"));
    const records::RecordFileContents read = records::ReadRecordFile(In("기록.jsonl"));
    ASSERT_TRUE(read.opened) << read.error;
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].id, record.id);
    EXPECT_EQ(read.records[0].imagePath, record.imagePath);
}

}  // namespace
}  // namespace tamberlow
