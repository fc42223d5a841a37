// The port field's text read as "%u" reads it, and cut to 63 characters first.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "ui/PortNumberText.h"

namespace tamberlow {
namespace {

struct ScanCase {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> number;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanPortNumberTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanPortNumberTest, ReadsLikeScanfUnsigned) {
    EXPECT_EQ(ScanPortNumber(GetParam().text), GetParam().number) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ScanPortNumberTest,
    ::testing::Values(
        ScanCase{"digits", "42", 42u}, ScanCase{"leading_zeros", "007", 7u},
        ScanCase{"zero", "0", 0u}, ScanCase{"rest_ignored", "3abc", 3u},
        ScanCase{"second_number_ignored", "12 34", 12u},
        ScanCase{"hex_prefix_stops_at_x", "0x1F", 0u},
        ScanCase{"every_C_white_space_skipped", " \t\n\v\f\r12", 12u},
        ScanCase{"plus_sign", "+8", 8u}, ScanCase{"minus_one_wraps", "-1", 4294967295u},
        ScanCase{"minus_largest", "-4294967295", 1u},
        ScanCase{"largest", "4294967295", 4294967295u},
        ScanCase{"one_past_largest_wraps", "4294967296", 0u},
        ScanCase{"long_number_modulo_2_32", "99999999999", 1215752191u},
        ScanCase{"space_before_sign", "  -2", 4294967294u},
        ScanCase{"empty", "", std::nullopt}, ScanCase{"white_space_only", " \t ", std::nullopt},
        ScanCase{"letters", "abc", std::nullopt}, ScanCase{"letter_then_digit", " x1", std::nullopt},
        ScanCase{"lone_minus", "-", std::nullopt}, ScanCase{"two_signs", "+-1", std::nullopt},
        ScanCase{"space_after_sign", "- 1", std::nullopt},
        ScanCase{"full_width_digits", "１２", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class ReadPortFieldTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ReadPortFieldTest, CutsTheFieldBeforeReading) {
    EXPECT_EQ(ReadPortField(GetParam().text), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReadPortFieldTest,
    ::testing::Values(ScanCase{"digits_end_at_63", std::string(61, ' ') + "12", 12u},
                      ScanCase{"second_digit_cut_off", std::string(62, ' ') + "45", 4u},
                      ScanCase{"digit_at_64_cut_off", std::string(63, ' ') + "9", std::nullopt},
                      ScanCase{"Hangul_before_the_digits", "포트3", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatPortNumberTest, PrintsUnsignedDecimal) {
    EXPECT_EQ(FormatPortNumber(1), "1");
    EXPECT_EQ(FormatPortNumber(0xFFFFFFFFu), "4294967295");
}

}  // namespace
}  // namespace tamberlow
