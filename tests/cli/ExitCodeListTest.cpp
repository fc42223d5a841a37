// Every list of exit codes a user reads (the programs' --help, the manual pages, the README
// and docs/) names every code its program returns: a script written from any of them must
// not meet a code it was never told of.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "CliProcess.h"

namespace tamberlow::test {
namespace {

// What the programs return (station/ExitCode.h): any command of tamberlow-cli, and the station
// (`tamberlow-cli station` and the station window, by StationRunExitCode and the refusals
// before any board), which never ends with 6: a rejected board is one that failed (1).
const std::set<int> kCliCodes = {0, 1, 2, 3, 4, 5, 6, 7, 130};
const std::set<int> kStationCodes = {0, 1, 2, 3, 4, 5, 7, 130};

// The part of `text` from `from` up to `to` ("": to the end); "" when `from` is not there.
std::string Section(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = to.empty() ? std::string::npos : text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The whole numbers in what `pattern`'s first group matches in `text` (by default, every
// whole number in it).
std::set<int> Codes(const std::string& text, const std::string& pattern = "\\b([0-9]+)\\b") {
    std::set<int> codes;
    const std::regex match(pattern);
    const std::regex number("[0-9]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), match);
         it != std::sregex_iterator(); ++it) {
        const std::string found = (*it)[1].str();
        for (auto n = std::sregex_iterator(found.begin(), found.end(), number);
             n != std::sregex_iterator(); ++n) {
            codes.insert(std::stoi(n->str()));
        }
    }
    return codes;
}

std::string SourceFile(const std::string& path) {
    std::ifstream in(std::string(TAMBERLOW_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExitCodeLists, EveryListNamesEveryCodeItsProgramReturns) {
    const std::string cliHelp = Section(RunCli({"--help"}).out, "Exit codes:", "");
    const std::string stationHelp = Section(RunCli({"station", "--help"}).out, "Exit codes:", "");
    const std::string cliMan =
        Section(SourceFile("res/man/tamberlow-cli.1.in"), ".SH \"EXIT STATUS\"", ".SH ENV");
    const std::string windowMan =
        Section(SourceFile("res/man/tamberlow-station.1.in"), ".SH EXIT STATUS", "Naming mode");
    const std::string cliDoc = Section(SourceFile("docs/cli.md"), "## Exit codes", "`station`");
    const std::string stationDoc = Section(SourceFile("docs/station.md"),
                                           "| code | the station ended |", "Each failed board");
    // A table's first column: "| 4, 5 |".
    const std::string tableCode = "\\n\\| ([0-9, ]+) \\|";
    struct Case {
        const char* name;
        std::set<int> listed;
        const std::set<int>& returned;
    };
    const Case cases[] = {
        {"tamberlow-cli --help", Codes(Section(cliHelp, "Exit codes:", "station:")), kCliCodes},
        {"tamberlow-cli --help, station", Codes(Section(cliHelp, "station:", "")), kStationCodes},
        {"tamberlow-cli station --help", Codes(Section(stationHelp, "station:", "")),
         kStationCodes},
        {"man tamberlow-cli", Codes(cliMan, "\\n\\.B ([0-9]+)\\n"), kCliCodes},
        {"man tamberlow-cli, station", Codes(Section(cliMan, ".B station\nends with", "")),
         kStationCodes},
        {"man tamberlow-station", Codes(windowMan), kStationCodes},
        {"README", Codes(Section(SourceFile("README.md"), "Exit codes:", "interrupted.")),
         kCliCodes},
        {"docs/cli.md", Codes(cliDoc, tableCode), kCliCodes},
        {"docs/cli.md, station", Codes(Section(SourceFile("docs/cli.md"), "`station` has a rule",
                                               "With several boards")),
         kStationCodes},
        {"docs/station.md", Codes(stationDoc, tableCode), kStationCodes},
#ifdef TAMBERLOW_STATION_PATH
        {"tamberlow-station --help",
         Codes(Section(RunProcess({TAMBERLOW_STATION_PATH, "--help"}).out, "Exit codes", "")),
         kStationCodes},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.listed, c.returned) << c.name;
    }
}

// docs/cli.md's table names, for each code, the commands that return it: a script that runs
// one command is written from its row. Each command is made to return the code here.
TEST(ExitCodeLists, TheCliTableNamesEachCommandThatReturnsTheCode) {
    const std::filesystem::path noAdapters =
        std::filesystem::temp_directory_path() / "tamberlow-exit-codes-no-sysfs";
    std::filesystem::create_directories(noAdapters);
    CliOptions noPseudoTerminal;
    // Room for stdin, stdout, stderr and one more (a library being loaded): the virtual
    // board's pseudo-terminal (two) cannot open. A descriptor 3 left open by whatever runs the
    // test is closed first, or the program could not even be loaded.
    noPseudoTerminal.runner = {"sh", "-c", "exec 3>&- && ulimit -n 4 && exec \"$@\"", "sh"};
    CliOptions noAdapter;
    noAdapter.env["TAMBERLOW_SYSFS_ROOT"] = noAdapters.string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        CliOptions options;
        int code;
    };
    const Case cases[] = {
        {"demo, its virtual board cannot start", {"demo"}, noPseudoTerminal, 3},
        {"detect, no adapter", {"detect"}, noAdapter, 3},
        {"records of a file that is not there", {"records", "/nonexistent/records.jsonl"}, {}, 4},
        {"inspect of a file that is not there", {"inspect", "/nonexistent/image.hex"}, {}, 4},
    };
    const std::string doc = Section(SourceFile("docs/cli.md"), "## Exit codes", "`station`");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (kSanitized && c.options.runner == noPseudoTerminal.runner) {
            continue;  // the sanitizer's runtime needs more than four open files to start
        }
        const CliResult result = RunCli(c.args, c.options);
        ASSERT_EQ(result.exitCode, c.code) << result.err;
        // The row "| 3 | meaning | flash, detect |": its last cell.
        const std::string row = Section(doc, "\n| " + std::to_string(c.code) + " |", "\n|");
        ASSERT_FALSE(row.empty()) << "no row for " << c.code;
        const std::size_t last = row.rfind(" | ");
        const std::string commands = row.substr(last + 3);
        EXPECT_THAT(commands, ::testing::HasSubstr(c.args.front()))
            << "the row of " << c.code << ": " << row;
    }
    std::filesystem::remove_all(noAdapters);
}

}  // namespace
}  // namespace tamberlow::test
