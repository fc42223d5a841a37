// The demos' sample lookup: installed relative to the program, else the source tree's copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "board/DemoSetup.h"

namespace tamberlow {
namespace {

namespace fs = std::filesystem;

// An installation tree: prefix/bin for the program, and what a case puts under
// prefix/share/tamberlow.
class InstallTree {
public:
    // The process ID in the name keeps test processes running side by side out of each other's
    // trees.
    InstallTree() {
        m_prefix = fs::temp_directory_path() / ("tamberlow-demo-" + std::to_string(getpid()));
        fs::create_directories(m_prefix / "bin");
        fs::create_directories(m_prefix / "share" / "tamberlow");
    }
    ~InstallTree() {
        // The error_code overload reports a failed removal without throwing, as an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(m_prefix, ignored);
    }
    // The tree is removed by its destructor, so a copy going out of scope would delete the folders
    // under the original.
    InstallTree(const InstallTree&) = delete;
    InstallTree& operator=(const InstallTree&) = delete;

    fs::path Bin() const { return m_prefix / "bin"; }
    // Only names the place; the constructor makes the parent folder, and each case decides what
    // stands here.
    fs::path Sample() const { return m_prefix / "share" / "tamberlow" / "sample.hex"; }

private:
    fs::path m_prefix;
};

// Folder makes a directory called sample.hex, so a lookup that only asks whether the path exists
// would wrongly take it.
enum class Installed { File, Nothing, Folder };

struct LookupCase {
    const char* name;
    Installed installed;
    bool programDirectoryKnown;
    bool findsInstalled;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(SampleLookup, PrefersTheInstalledFileOverTheSourceTree) {
    const LookupCase& c = GetParam();
    InstallTree tree;
    if (c.installed == Installed::File) {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the lookup runs.
        std::ofstream(tree.Sample()) << "00 01 AA\n";
    } else if (c.installed == Installed::Folder) {
        fs::create_directories(tree.Sample());
    }
    const std::string found = FindSampleImage(c.programDirectoryKnown ? tree.Bin().string() : "");
    if (c.findsInstalled) {
        EXPECT_EQ(found, tree.Sample().string());
    } else {
        EXPECT_EQ(found, TAMBERLOW_SOURCE_SAMPLE_PATH);
    }
}

// The last case does install the file but withholds the program's directory, so the source tree's
// copy is expected all the same.
INSTANTIATE_TEST_SUITE_P(
    DemoSetup, SampleLookup,
    ::testing::Values(LookupCase{"Installed", Installed::File, true, true},
                      LookupCase{"NotInstalled", Installed::Nothing, true, false},
                      LookupCase{"FolderInItsPlace", Installed::Folder, true, false},
                      LookupCase{"ProgramDirectoryUnknown", Installed::File, false, false}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tamberlow
