#include "download/FlashImage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamberlow {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

Bytes Loaded(const FlashImage& image) {
    return Bytes(image.Data(), image.Data() + image.m_nImageSize);
}

struct ScanCase {
    const char* name;
    std::string text;
    Bytes bytes;
};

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
    EXPECT_EQ(load.stopLine, 2);
    EXPECT_EQ(load.stopColumn, 5);

    FlashImage clean;
    EXPECT_FALSE(clean.LoadFromText("01 02\n\n").textLeft);
}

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
    EXPECT_EQ(image.m_nImageSize, kImageCapacity);
    EXPECT_EQ(image.Data()[kImageCapacity - 1], 0x5A);
}

TEST(FlashImageTest, OneValueOverTheCapacityIsTooLarge) {
    FlashImage image;
    const LoadResult load = image.LoadFromText(Values(kImageCapacity) + "5A");
    EXPECT_TRUE(load.tooLarge);
    EXPECT_EQ(image.m_nImageSize, kImageCapacity);
    EXPECT_EQ(image.Check(load), ImageVerdict::TooLarge);

    // Trailing text that is not a value does not count against the capacity.
    FlashImage withTrailer;
    EXPECT_FALSE(withTrailer.LoadFromText(Values(kImageCapacity) + "; end").tooLarge);
}

TEST(FlashImageTest, FileAndTextScanAlike) {
    // Values straddle the file reader's 64 KiB chunks, including a value split across two.
    std::string text = "0";
    for (int i = 0; i < 40000; ++i) {
        text += (i % 2 != 0) ? "1f\n" : "A-1 ";
    }
    const auto path = std::filesystem::temp_directory_path() / "tamberlow_scan_alike.hex";
    std::ofstream(path, std::ios::binary) << text;

    FlashImage fromText;
    fromText.LoadFromText(text);
    FlashImage fromFile;
    fromFile.m_pImageFile = std::fopen(path.string().c_str(), "rb");
    ASSERT_NE(fromFile.m_pImageFile, nullptr);
    fromFile.LoadFlashImage();
    std::fclose(fromFile.m_pImageFile);
    std::filesystem::remove(path);

    EXPECT_EQ(fromText.m_nImageSize, 60000);
    EXPECT_EQ(Loaded(fromFile), Loaded(fromText));
}

struct VerdictCase {
    const char* name;
    std::string text;
    ImageVerdict verdict;
    int blocks;
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, JudgesHowTheBlocksTileTheImage) {
    FlashImage image;
    const LoadResult load = image.LoadFromText(GetParam().text);
    int blocks = -1;
    EXPECT_EQ(image.Check(load, &blocks), GetParam().verdict);
    if (GetParam().verdict == ImageVerdict::Ok) {
        EXPECT_EQ(blocks, GetParam().blocks);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, VerdictTest,
    ::testing::Values(VerdictCase{"TwoBlocks", "00 03 0A 0B 0C 00 01 FF", ImageVerdict::Ok, 2},
                      VerdictCase{"EmptyPayload", "00 00", ImageVerdict::Ok, 1},
                      VerdictCase{"NoData", "", ImageVerdict::Empty, 0},
                      VerdictCase{"ZeroXOnly", "0x01", ImageVerdict::Empty, 0},
                      VerdictCase{"BlockRunsPastEnd", "00 03 0A 0B", ImageVerdict::Damaged, 0},
                      VerdictCase{"LoneHeaderByte", "00 01 FF 00", ImageVerdict::Damaged, 0},
                      VerdictCase{"HugeLength", "FF FF 01", ImageVerdict::Damaged, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashImageTest, LargestBlockTilesExactly) {
    // L = 0xFFFF: a 65537-byte block.
    std::string text = "FF FF " + Values(0xFFFF);
    FlashImage image;
    int blocks = 0;
    EXPECT_EQ(image.Check(image.LoadFromText(text), &blocks), ImageVerdict::Ok);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(image.BlockLength(0), 65537);
}

}  // namespace
}  // namespace tamberlow
