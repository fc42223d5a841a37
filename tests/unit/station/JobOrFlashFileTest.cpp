// Which file a station's chooser was given: a job or a flash update file, told by what the
// file says, not by how its name ends (the zip's README names its job job.txt).
#include <gtest/gtest.h>

#include <string>

#include "station/JobFile.h"

namespace tamberlow::station {
namespace {

struct ChosenCase {
    const char* name;
    std::string text;
    bool job;
};

class ReadsAsJobTest : public ::testing::TestWithParam<ChosenCase> {};

TEST_P(ReadsAsJobTest, TheFirstMeaningfulLineDecides) {
    EXPECT_EQ(ReadsAsJob(GetParam().text), GetParam().job) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadsAsJobTest,
    ::testing::Values(
        ChosenCase{"JobAfterCommentsAndBlankLines",
                   "# line 3\n\n   \nimage = fw.hex\nsha256 = " + std::string(64, '0') + "\n",
                   true},
        ChosenCase{"NotepadsByteOrderMarkAndCrlf",
                   "\xEF\xBB\xBFimage = fw.hex\r\noperator = 김민지\r\n", true},
        ChosenCase{"NoSpacesIndented", "  slot-names=fixture.slots\n", true},
        // Still a job, so that the job's reader names the mistyped key.
        ChosenCase{"MistypedKey", "imgae = fw.hex\n", true},
        ChosenCase{"IntelHex", ":100000000C9446000C945E000C945E000C945E00E8\n:00000001FF\n", false},
        ChosenCase{"HexValues", "0C 94 46 00 0C 94 5E 00\n0C 94 5E 00\n", false},
        ChosenCase{"PrefixedValues", "0x0C,0x94,0x46\n", false},
        ChosenCase{"ValuesThenAJobLine", "0C 94\nimage = fw.hex\n", false},
        ChosenCase{"EqualsAfterValues", "0C 94 = 46\n", false}, ChosenCase{"Empty", "", false},
        ChosenCase{"CommentsOnly", "# image = fw.hex\n\n", false}),
    [](const ::testing::TestParamInfo<ChosenCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tamberlow::station
