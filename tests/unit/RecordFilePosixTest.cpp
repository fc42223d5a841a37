// The record file on POSIX: what only this OS can show (modes, device files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "station/RecordFile.h"

namespace tamberlow::station {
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

}  // namespace
}  // namespace tamberlow::station
