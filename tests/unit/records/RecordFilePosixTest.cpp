// The record file on POSIX: what only this OS can show (modes, device files).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "records/RecordFile.h"

namespace tamberlow::records {
namespace {

TEST(RecordFilePosix, ANewFileIsReadableByAllAndWritableByItsOwnerOnly) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "tamberlow_record_mode_test.jsonl";
    std::filesystem::remove(path);
    const mode_t old = ::umask(0);  // the file's own mode, not the caller's umask
    std::string error;
    const bool opened = RecordFile::Open(path.string(), error) != nullptr;
    ::umask(old);
    ASSERT_TRUE(opened) << error;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    std::filesystem::remove(path);
}

TEST(RecordFilePosix, ADeviceThatKeepsNothingIsRefused) {
    std::string error;
    EXPECT_FALSE(RecordFile::Open("/dev/null", error));
    EXPECT_EQ(error, "not a regular file");
}

// A write cut short (the disk full, here a file size limit) leaves a torn line in the middle
// of a run. The boards after it must still get whole lines of their own, not be glued to it.
TEST(RecordFilePosix, ARecordAfterAWriteCutShortStartsOnALineOfItsOwn) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "tamberlow_record_cut_test.jsonl";
    std::filesystem::remove(path);
    std::string error;
    const std::unique_ptr<RecordFile> file = RecordFile::Open(path.string(), error);
    ASSERT_TRUE(file) << error;
    AttemptRecord record;
    record.outcome = "written";
    const auto append = [&](const std::string& id) {
        record.id = id;
        return file->Append(record, error);
    };
    ASSERT_TRUE(append("first")) << error;

    // Room for 20 more bytes: the second line is cut after them, as on a full disk.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit cut{static_cast<rlim_t>(std::filesystem::file_size(path) + 20), old.rlim_max};
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    const bool secondWritten = append("second");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(secondWritten);
    EXPECT_THAT(error, ::testing::HasSubstr("only 20 of"));

    ASSERT_TRUE(append("third")) << error;
    const RecordFileContents contents = ReadRecordFile(path.string());
    ASSERT_EQ(contents.records.size(), 2u);
    EXPECT_EQ(contents.records[0].id, "first");
    EXPECT_EQ(contents.records[1].id, "third");
    EXPECT_EQ(contents.damagedLines, 1) << "the torn second line";
    EXPECT_FALSE(contents.tornLastLine);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tamberlow::records
