/*
 * Feeds hex text to a FlashImage from strings, from temporary files and from files read into
 * memory first, then checks the bytes stored, where the scan stopped, how the blocks tile the
 * image and which verdict follows. A load appends to the image's buffer and returns a LoadResult;
 * Check combines that result with a walk of the blocks, so it must get the result of a load into
 * the same image. A block is two length bytes, high byte first, and then that many payload bytes.
 * Tables of cases drive the scan, layout and limit tests, while single tests cover capacity, file
 * handling and repeated loads.
 */
#include "download/FlashImage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tamberlow {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

// Copies exactly ImageSize() bytes, so whatever lies behind the image in the buffer stays out of
// the comparison.
Bytes Loaded(const FlashImage& image) {
    return Bytes(image.Data(), image.Data() + image.ImageSize());
}

struct ScanCase {
    // Becomes the suffix of the generated test name, so it must be unique within its table and
    // hold only letters and digits.
    const char* name;
    std::string text;
    Bytes bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScanCase; a failure then shows the case name instead of a dump of the object.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, LoadsTheValuesAsHexWidthTwo) {
    FlashImage image;
    const LoadResult load = image.LoadFromText(GetParam().text);
    EXPECT_THAT(Loaded(image), ElementsAreArray(GetParam().bytes));
    EXPECT_EQ(load.size, static_cast<int>(GetParam().bytes.size()));
    EXPECT_FALSE(load.tooLarge);
}

// A sign counts toward the two-character width: "-FF" is read as "-F", which is -15 or 0xF1 as a
// byte, and then "F", 0x0F. In "-0x" the sign and the zero already fill the width, so 0x00 is
// stored before the x ends the scan, whereas "0x" without a sign stores nothing. White space ends
// a value early, as in "1 2 f".
INSTANTIATE_TEST_SUITE_P(
    Texts, ScanTest,
    ::testing::Values(
        ScanCase{"TwoBlocks", "00 03 0A 0B 0C 00 01 FF", {0, 3, 0x0A, 0x0B, 0x0C, 0, 1, 0xFF}},
        ScanCase{"NoSeparators", "0A1B", {0x0A, 0x1B}},
        ScanCase{"LowerCaseAndLineBreak", "0a\n1b", {0x0A, 0x1B}},
        ScanCase{"MixedCase", "aB Cd eF", {0xAB, 0xCD, 0xEF}},
        ScanCase{"OddDigitsSplitByWidth", "ABC", {0xAB, 0x0C}},
        ScanCase{"SingleDigits", "1 2 f", {0x01, 0x02, 0x0F}},
        ScanCase{"EveryWhiteSpaceKind", " \t\n\v\f\r7\r\n\t 8 ", {0x07, 0x08}},
        ScanCase{"Signs", "-1 +7", {0xFF, 0x07}}, ScanCase{"NegativeLetter", "-A", {0xF6}},
        ScanCase{"SignUsesWidth", "-FF", {0xF1, 0x0F}},
        ScanCase{"SignedZeroBeforeX", "-0x", {0x00}},
        ScanCase{"ZeroXPrefixEndsImage", "0x1F 0x20", {}},
        ScanCase{"UpperZeroXPrefixEndsImage", "12 0X20", {0x12}},
        ScanCase{"ZeroFollowedByDigit", "01 0a", {0x01, 0x0A}}, ScanCase{"LoneZero", "0", {0x00}},
        ScanCase{"IntelHexLoadsNothing", ":10010000214601360121470136007EFE09D2190140\n", {}},
        ScanCase{"TrailingTextIgnored", "01 02 ; comment 03", {0x01, 0x02}},
        ScanCase{"LetterBeyondF", "12 G3", {0x12}}, ScanCase{"SignWithoutDigit", "12 + 3", {0x12}},
        ScanCase{"SignAtEnd", "12 -", {0x12}}, ScanCase{"Empty", "", {}},
        ScanCase{"WhiteSpaceOnly", " \r\n\t ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashImageTest, ReportsWhereUnscannableTextStopsTheScan) {
    FlashImage image;
    const LoadResult load = image.LoadFromText("01 02\n 03 zz 04\n");
    EXPECT_EQ(load.size, 3);
    EXPECT_TRUE(load.textLeft);
    // Lines and columns count from 1: in " 03 zz 04" the space is column 1, 03 takes columns 2 and
    // 3, and the first z is column 5.
    EXPECT_EQ(load.stopLine, 2);
    EXPECT_EQ(load.stopColumn, 5);

    FlashImage clean;
    // White space behind the last value is consumed, so trailing line breaks are not text left
    // over.
    EXPECT_FALSE(clean.LoadFromText("01 02\n\n").textLeft);
}

// Each value takes three characters, two digits and a space, which is what the reserve counts.
std::string Values(int count) {
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 3);
    for (int i = 0; i < count; ++i) {
        text += "5A ";
    }
    return text;
}

TEST(FlashImageTest, HoldsExactlyTheCapacity) {
    FlashImage image;
    const LoadResult load = image.LoadFromText(Values(kImageCapacity));
    EXPECT_FALSE(load.tooLarge);
    EXPECT_EQ(image.ImageSize(), kImageCapacity);
    EXPECT_EQ(image.Data()[kImageCapacity - 1], 0x5A);
}

TEST(FlashImageTest, OneValueOverTheCapacityIsTooLarge) {
    FlashImage image;
    const LoadResult load = image.LoadFromText(Values(kImageCapacity) + "5A");
    EXPECT_TRUE(load.tooLarge);
    // The extra value is dropped and the size stays at the capacity, so only tooLarge tells an
    // overfull text from one that fits exactly. That is why Check needs the load result as well as
    // the image.
    EXPECT_EQ(image.ImageSize(), kImageCapacity);
    EXPECT_EQ(image.Check(load).verdict, ImageVerdict::TooLarge);

    // Trailing text that is not a value does not count against the capacity.
    FlashImage withTrailer;
    EXPECT_FALSE(withTrailer.LoadFromText(Values(kImageCapacity) + "; end").tooLarge);
}

TEST(FlashImageTest, FileAndTextScanAlike) {
    // Values straddle the file reader's 64 KiB chunks, including a value split across two.
    std::string text = "0";
    // Two rounds append "A-1 1f\n", which scans as 0A, FF and 1F because the minus sign ends the
    // A. The 20000 pairs give the 60000 values expected below; the leading "0" adds none, as it
    // joins the first A to form "0A".
    for (int i = 0; i < 40000; ++i) {
        text += (i % 2 != 0) ? "1f\n" : "A-1 ";
    }
    const auto path = std::filesystem::temp_directory_path() / "tamberlow_scan_alike.hex";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Open reads it.
    std::ofstream(path, std::ios::binary) << text;

    FlashImage fromText;
    fromText.LoadFromText(text);
    FlashImage fromFile;
    ASSERT_TRUE(fromFile.Open(path.string()));
    fromFile.LoadFlashImage();
    fromFile.Close();
    std::filesystem::remove(path);

    EXPECT_EQ(fromText.ImageSize(), 60000);
    EXPECT_EQ(Loaded(fromFile), Loaded(fromText));
}

TEST(FlashImageTest, OpensAndClosesItsOwnFile) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tamberlow_own_file_" + std::to_string(std::random_device()()) + ".hex");
    std::ofstream(path, std::ios::binary) << "00 01 7E";

    FlashImage image;
    int osError = 0;
    // A failed Open passes the system's error out through the optional pointer and leaves no file
    // open.
    EXPECT_FALSE(image.Open(path.string() + ".missing", &osError));
    EXPECT_EQ(osError, ENOENT);
    EXPECT_FALSE(image.IsOpen());
    // With no file open a load finds nothing.
    EXPECT_EQ(image.LoadFlashImage().size, 0);

    ASSERT_TRUE(image.Open(path.string()));
    EXPECT_TRUE(image.IsOpen());
    EXPECT_EQ(image.LoadFlashImage().size, 3);
    image.Close();
    EXPECT_FALSE(image.IsOpen());
    std::filesystem::remove(path);
    // Closing and removing the file leaves the loaded bytes in the image.
    EXPECT_THAT(Loaded(image), ElementsAreArray(Bytes{0x00, 0x01, 0x7E}));
}

TEST(FlashImageTest, LoadsAppendAfterTheKeptBytesAndLeaveTheRestOfTheBuffer) {
    FlashImage image;
    image.LoadFromText("00 03 0A 0B 0C");
    // Sets the size back without touching the bytes; otherwise the next load would append at
    // offset 5.
    image.Truncate(0);
    image.LoadFromText("00 01 FF");
    EXPECT_THAT(Loaded(image), ElementsAreArray(Bytes{0x00, 0x01, 0xFF}));
    // The buffer is not cleared: a stale byte of the longer first load is still behind.
    EXPECT_EQ(image.Data()[3], 0x0B);

    // Keeps the 00 at offset 0, so the next value lands at offset 1 and replaces the 01.
    image.Truncate(1);
    image.LoadFromText("02");
    EXPECT_THAT(Loaded(image), ElementsAreArray(Bytes{0x00, 0x02}));
    // Truncate never grows the image.
    image.Truncate(5);
    EXPECT_EQ(image.ImageSize(), 2);
}

// The one walk of the block layout, and what the check makes of it.
struct LayoutCase {
    const char* name;
    std::string text;
    std::vector<Block> walked;  // every block the walk visits, in order
    ImageVerdict verdict;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, WalksTheBlocksAndJudgesHowTheyTileTheImage) {
    const LayoutCase& c = GetParam();
    FlashImage image;
    const LoadResult load = image.LoadFromText(c.text);

    std::vector<Block> walked;
    for (const Block& block : image.Blocks()) {
        walked.push_back(block);
    }
    EXPECT_EQ(walked, c.walked);

    const ImageCheck check = image.Check(load);
    EXPECT_EQ(check.verdict, c.verdict);
    // The expected summary is derived from the expected walk: whole blocks give count, first and
    // last, and an incomplete one is kept apart as broken. A row may hold one incomplete block at
    // most, in last place, because the walk ends there.
    std::vector<Block> whole;
    std::optional<Block> broken;
    for (const Block& block : c.walked) {
        if (block.whole) {
            whole.push_back(block);
        } else {
            broken = block;
        }
    }
    EXPECT_EQ(check.layout.count, static_cast<int>(whole.size()));
    EXPECT_EQ(check.layout.first, whole.empty() ? std::nullopt : std::optional(whole.front()));
    EXPECT_EQ(check.layout.last, whole.empty() ? std::nullopt : std::optional(whole.back()));
    EXPECT_EQ(check.layout.broken, broken);
}

// A block's size is its announced length plus the two length bytes, even where the image is
// shorter: "00 03 0A 0B" gives size 5 from four bytes. A lone length byte announces nothing yet
// and is reported with size 1.
INSTANTIATE_TEST_SUITE_P(
    Images, LayoutTest,
    ::testing::Values(
        LayoutCase{
            "TwoBlocks", "00 03 0A 0B 0C 00 01 FF", {{0, 5, true}, {5, 3, true}}, ImageVerdict::Ok},
        LayoutCase{"EmptyPayload", "00 00", {{0, 2, true}}, ImageVerdict::Ok},
        LayoutCase{"EmptyPayloadsInARow",
                   "00 00 00 00 00 01 AA",
                   {{0, 2, true}, {2, 2, true}, {4, 3, true}},
                   ImageVerdict::Ok},
        LayoutCase{"NoData", "", {}, ImageVerdict::Empty},
        LayoutCase{"ZeroXOnly", "0x01", {}, ImageVerdict::Empty},
        LayoutCase{"FirstBlockRunsPastEnd", "00 03 0A 0B", {{0, 5, false}}, ImageVerdict::Damaged},
        LayoutCase{"LaterBlockRunsPastEnd",
                   "00 01 AA 00 02 BB",
                   {{0, 3, true}, {3, 4, false}},
                   ImageVerdict::Damaged},
        LayoutCase{
            "LoneHeaderByte", "00 01 FF 00", {{0, 3, true}, {3, 1, false}}, ImageVerdict::Damaged},
        LayoutCase{"OnlyAHeaderByte", "07", {{0, 1, false}}, ImageVerdict::Damaged},
        LayoutCase{"HugeLength", "FF FF 01", {{0, 65537, false}}, ImageVerdict::Damaged},
        // The high byte counts 256 each: 01 00 announces 256 payload bytes, not 1.
        LayoutCase{"HighLengthByte", "01 00 AA", {{0, 258, false}}, ImageVerdict::Damaged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashImageTest, LargestBlockTilesExactly) {
    // L = 0xFFFF: a 65537-byte block, then one more block behind it.
    const std::string text = "FF FF " + Values(0xFFFF) + "00 01 11";
    FlashImage image;
    // The load runs as the argument, so the image is filled before Check walks it.
    const ImageCheck check = image.Check(image.LoadFromText(text));
    EXPECT_EQ(check.verdict, ImageVerdict::Ok);
    EXPECT_EQ(check.layout.count, 2);
    EXPECT_EQ(check.layout.first, (Block{0, 65537, true}));
    EXPECT_EQ(check.layout.last, (Block{65537, 3, true}));
}

TEST(FlashImageTest, TooLargeImageIsStillWalked) {
    // `inspect` describes a refused image: the layout comes with every verdict.
    FlashImage image;
    const ImageCheck check = image.Check(image.LoadFromText(Values(kImageCapacity) + "5A"));
    EXPECT_EQ(check.verdict, ImageVerdict::TooLarge);
    // 5A 5A announces 0x5A5A + 2 = 23132 bytes per block.
    EXPECT_EQ(check.layout.count, kImageCapacity / 23132);
    // The bytes behind the last whole block are too few for another, so the walk ends in a broken
    // block at that offset. The dereference relies on this: the capacity must not be a multiple of
    // 23132.
    EXPECT_EQ(check.layout.broken->offset, (kImageCapacity / 23132) * 23132);
}

// --- a file read into memory first (ReadFlashFile), within a limit

struct LimitCase {
    const char* name;
    std::string text;
    std::size_t limit;
    // Whether the file holds more than `limit` bytes. This alone does not settle the verdict,
    // which depends on whether the scan needed the part left unread.
    bool tooLong;
    ImageVerdict verdict;
    int size;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadLimitTest : public ::testing::TestWithParam<LimitCase> {};

// A file longer than the limit keeps its first `limit` bytes; a scan that needs a byte past
// them cannot know the rest and refuses the file as too large; one that ends before them
// loads as the whole file does.
TEST_P(ReadLimitTest, KeepsTheFirstBytesAndJudgesOnlyWhatItRead) {
    const LimitCase& c = GetParam();
    const auto path = std::filesystem::temp_directory_path() /
                      ("tamberlow_limit_" + std::to_string(std::random_device()()) + ".hex");
    std::ofstream(path, std::ios::binary) << c.text;
    const FlashFile file = ReadFlashFile(path.string(), c.limit);
    // The file can go before the scan, which works on the copy in file.bytes.
    std::filesystem::remove(path);

    EXPECT_TRUE(file.opened);
    EXPECT_FALSE(file.readFailed);
    EXPECT_EQ(file.tooLong, c.tooLong);
    EXPECT_EQ(file.Whole(), !c.tooLong);
    // substr stops at the end of the text, so this also holds for files shorter than the limit.
    EXPECT_EQ(file.bytes, c.text.substr(0, c.limit));
    FlashImage image;
    const LoadResult load = image.LoadFlashImage(file);
    EXPECT_EQ(image.Check(load).verdict, c.verdict);
    EXPECT_EQ(load.size, c.size);
}

// "00 01 7E\n" has nine characters: a limit of 8 loses only the line break, and 7 leaves "00 01
// 7", which still scans as three values. In the last row the semicolon is the tenth character,
// inside the limit of 12, so the scan stops there and the verdict is Ok although tooLong is set.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadLimitTest,
    ::testing::Values(LimitCase{"ShorterThanTheLimit", "00 01 7E\n", 10, false, ImageVerdict::Ok,
                                3},
                      LimitCase{"ExactlyTheLimit", "00 01 7E\n", 9, false, ImageVerdict::Ok, 3},
                      // The last byte unread is white space, but it might have been a value.
                      LimitCase{"OneByteOver", "00 01 7E\n", 8, true, ImageVerdict::TooLarge, 3},
                      // The limit falls inside a value: "7" read, "E" not.
                      LimitCase{"InsideAValue", "00 01 7E\n", 7, true, ImageVerdict::TooLarge, 3},
                      // The scan ends at text before the limit: what follows was never needed.
                      LimitCase{"TextEndsTheScanFirst", "00 01 7E ; and then much more", 12, true,
                                ImageVerdict::Ok, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashFileTest, AFileThatCannotBeOpenedIsNotRead) {
    const FlashFile missing = ReadFlashFile("/nonexistent/tamberlow.hex");
    // Neither opened nor whole, so a file that could not be opened cannot pass for an empty one.
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.openError, ENOENT);
    EXPECT_FALSE(missing.Whole());
}

}  // namespace
}  // namespace tamberlow
