// The loader against files whose reads fail: a stream (glibc's fopencookie) whose reads fail
// from a chosen byte on, and a directory given as the file; and a file that never ends. A failed
// read is never the end of the file, whether the scan reads the open file or the file was read into
// memory first (ReadFlashFile).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>

#include "download/FlashImage.h"

namespace tamberlow {
namespace {

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// A read-only stream over `text` that hands out its first `failAt` bytes and then fails
// every read with EIO, however the C library divides its reads.
struct FailingText {
    std::string text;
    std::size_t failAt = kNever;
    std::size_t pos = 0;
};

ssize_t ReadFailingText(void* cookie, char* buffer, std::size_t size) {
    auto& source = *static_cast<FailingText*>(cookie);
    if (source.pos == source.failAt) {
        errno = EIO;
        return -1;
    }
    const std::size_t end = std::min(source.text.size(), source.failAt);
    const std::size_t count = std::min(size, end - source.pos);
    std::memcpy(buffer, source.text.data() + source.pos, count);
    source.pos += count;
    return static_cast<ssize_t>(count);
}

int CloseFailingText(void* cookie) {
    delete static_cast<FailingText*>(cookie);
    return 0;
}

std::FILE* OpenFailingText(std::string text, std::size_t failAt) {
    const cookie_io_functions_t functions{ReadFailingText, nullptr, nullptr, CloseFailingText};
    return fopencookie(new FailingText{std::move(text), failAt}, "rb", functions);
}

// `count` blocks of one payload byte each, "00 01 AA\n": 9 characters a block.
std::string SmallBlocks(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "00 01 AA\n";
    }
    return text;
}

struct ReadErrorCase {
    const char* name;
    std::string text;
    std::size_t failAt;  // characters read before every read fails
    ImageVerdict verdict;
    int size;  // bytes loaded before the scan ended
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadErrorTest : public ::testing::TestWithParam<ReadErrorCase> {};

void ExpectVerdict(const ReadErrorCase& c, const FlashImage& image, const LoadResult& load) {
    const ImageCheck check = image.Check(load);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(load.size, c.size);
    if (c.verdict == ImageVerdict::Unreadable) {
        EXPECT_TRUE(load.readFailed);
        EXPECT_EQ(load.readError, EIO);
        EXPECT_FALSE(load.textLeft);
    } else {
        EXPECT_FALSE(load.readFailed);
    }
}

TEST_P(ReadErrorTest, AFailedReadIsNeverTheEndOfTheFile) {
    const ReadErrorCase& c = GetParam();
    {
        SCOPED_TRACE("scanning the open file");
        FlashImage image;
        std::FILE* stream = OpenFailingText(c.text, c.failAt);
        ASSERT_NE(stream, nullptr);
        image.Open(stream);
        const LoadResult load = image.LoadFlashImage();
        image.Close();
        ExpectVerdict(c, image, load);
    }
    {
        SCOPED_TRACE("read into memory first");
        std::FILE* stream = OpenFailingText(c.text, c.failAt);
        ASSERT_NE(stream, nullptr);
        const FlashFile file = ReadFlashFile(stream);
        std::fclose(stream);
        EXPECT_TRUE(file.opened);
        EXPECT_EQ(file.readFailed, c.failAt <= c.text.size());
        EXPECT_EQ(file.bytes, c.text.substr(0, c.failAt));
        EXPECT_EQ(file.Whole(), !file.readFailed);
        FlashImage image;
        ExpectVerdict(c, image, image.LoadFlashImage(file));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReadErrorTest,
    ::testing::Values(
        // The first read fails: not a file without data.
        ReadErrorCase{"FirstRead", SmallBlocks(4), 0, ImageVerdict::Unreadable, 0},
        // Where a block ends: the blocks read would tile exactly and pass for the image.
        ReadErrorCase{"AtABlockBoundary", SmallBlocks(10), 9 * 3, ImageVerdict::Unreadable, 9},
        // Inside the fourth block: not a damaged file.
        ReadErrorCase{"InTheMiddleOfABlock", SmallBlocks(10), 9 * 3 + 4, ImageVerdict::Unreadable,
                      11},
        // Inside a value: "0" of "00" read, the rest lost.
        ReadErrorCase{"InTheMiddleOfAValue", SmallBlocks(2), 10, ImageVerdict::Unreadable, 4},
        // Every byte read, then the read that would tell the end of the file fails.
        ReadErrorCase{"AfterTheLastByte", SmallBlocks(3), 9 * 3, ImageVerdict::Unreadable, 9},
        // Past the loader's first 64 KiB chunk: 7777 blocks, then "00 01 A".
        ReadErrorCase{"PastTheFirstChunk", SmallBlocks(10000), 70000, ImageVerdict::Unreadable,
                      7777 * 3 + 3},
        // Text that ends the scan lies before the failure: the rest is never needed, so its
        // failure is never met.
        ReadErrorCase{"BehindTheTextThatEndsTheScan", SmallBlocks(2) + "; end\n" + SmallBlocks(2),
                      9 * 2 + 2, ImageVerdict::Ok, 6},
        // The stream itself is sound.
        ReadErrorCase{"NoFailure", SmallBlocks(10000), kNever, ImageVerdict::Ok, 30000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashImageReadError, DirectoryGivenAsTheFileIsUnreadable) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("tamberlow_dir_as_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    FlashImage image;
    // POSIX opens a directory for reading; only its reads fail.
    ASSERT_TRUE(image.Open(directory.string()));
    const LoadResult load = image.LoadFlashImage();
    image.Close();
    std::filesystem::remove(directory);

    EXPECT_TRUE(load.readFailed);
    EXPECT_EQ(load.readError, EISDIR);
    EXPECT_EQ(image.Check(load).verdict, ImageVerdict::Unreadable);

    std::filesystem::create_directories(directory);
    const FlashFile file = ReadFlashFile(directory.string());
    std::filesystem::remove(directory);
    EXPECT_TRUE(file.opened);
    EXPECT_TRUE(file.readFailed);
    EXPECT_EQ(file.readError, EISDIR);
    FlashImage fromMemory;
    EXPECT_EQ(fromMemory.Check(fromMemory.LoadFlashImage(file)).verdict, ImageVerdict::Unreadable);
}

TEST(FlashImageReadError, ReadFailureComesBeforeTheOtherVerdicts) {
    // A load that stopped at a failed read after the capacity filled up: nothing said about
    // the rest of the file can be trusted, so it is unreadable before it is too large.
    LoadResult load;
    load.readFailed = true;
    load.tooLarge = true;
    FlashImage image;
    EXPECT_EQ(image.Check(load).verdict, ImageVerdict::Unreadable);
}

// A device that never ends is read up to the limit, not for ever.
TEST(FlashImageReadError, AFileThatNeverEndsIsReadOnlyToTheLimit) {
    const FlashFile zero = ReadFlashFile("/dev/zero", 100000);
    EXPECT_TRUE(zero.tooLong);
    EXPECT_FALSE(zero.Whole());
    EXPECT_EQ(zero.bytes, std::string(100000, '\0'));
}

}  // namespace
}  // namespace tamberlow
