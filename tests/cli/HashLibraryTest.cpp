// The image's SHA-256 on a PC without libcrypto (the programs copied over, no libssl3): a
// run that keeps a record or checks a hash refuses before any board, and says which package
// to install; a run that needs no hash still writes. The library is hidden by a preloaded
// shim (HideLibcrypto.cpp) that makes the program's dlopen of it fail as for a missing file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "CliProcess.h"
#include "FakeUsb.h"
#include "JsonCheck.h"
#include "TestFiles.h"

namespace tamberlow::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fake USB's environment with libcrypto hidden.
CliOptions WithoutLibcrypto(const FakeUsb& usb) {
    CliOptions options = usb.Env();
    options.env["LD_PRELOAD"] = TAMBERLOW_HIDE_LIBCRYPTO;
    // A sanitizer build wants its runtime first; the shim comes before it here.
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    return options;
}

std::string Sha256Of(const std::string& file) {
    return RunProcess({"sha256sum", file}).out.substr(0, 64);
}

TEST(HashLibrary, ARunThatRecordsOrChecksAHashRefusesBeforeAnyBoard) {
    FakeUsb usb;
    Board board(usb.Dir(), {});
    Board second(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", board.Port(), false);
    const std::string image = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({16, 16})));
    const std::string records = usb.Dir().Path("records.jsonl");
    const std::string sha = Sha256Of(image);
    const std::string job = usb.Dir().Write(
        "line.job", "image = image.hex\nsha256 = " + sha + "\nrecord = records.jsonl\n");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* what;  // "recorded" or "checked"
    };
    const Case cases[] = {
        {"flash --record", {"flash", "--port", board.Port(), "--record", records, image},
         "recorded"},
        {"flash --expect-sha256", {"flash", "--port", board.Port(), "--expect-sha256", sha, image},
         "checked"},
        {"flash, two ports, --record",
         {"flash", "--port", board.Port(), "--port", second.Port(), "--record", records, image},
         "recorded"},
        {"station --record", {"station", "--limit", "1", "--record", records, image}, "recorded"},
        {"station --job", {"station", "--limit", "1", "--job", job}, "checked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliProcess run(c.args, WithoutLibcrypto(usb));
        const CliResult result = run.Finish(std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, 2) << "(-1: still running after 20 s, killed)\n"
                                      << result.out << result.err;
        EXPECT_THAT(result.err, HasSubstr("its SHA-256 cannot be " + std::string(c.what) +
                                          ": OpenSSL's libcrypto cannot be loaded ("));
        EXPECT_THAT(result.err, HasSubstr("install the package libssl3; no board was touched"));
        EXPECT_TRUE(board.Received().empty());
        EXPECT_TRUE(second.Received().empty());
        EXPECT_FALSE(std::filesystem::exists(records)) << "no record without its hash";
    }

    // --json: the run's last event says so too.
    const CliResult json = RunCli(
        {"flash", "--json", "--port", board.Port(), "--record", records, image},
        WithoutLibcrypto(usb));
    EXPECT_EQ(json.exitCode, 2);
    ASSERT_FALSE(Lines(json.out).empty()) << json.err;
    const std::optional<JsonValue> event = ParseJson(Lines(json.out).back());
    ASSERT_TRUE(event) << json.out;
    EXPECT_EQ(event->Str("event"), "finished");
    EXPECT_EQ(event->Str("outcome"), "sha256_unavailable");
    EXPECT_EQ(event->Num("exit_code"), 2);
    EXPECT_THAT(event->Str("reason"), HasSubstr("install the package libssl3"));
    EXPECT_TRUE(board.Received().empty());
}

// Only a run that needs the hash needs the library.
TEST(HashLibrary, AFlashWithoutRecordOrHashStillWrites) {
    FakeUsb usb;
    Board board(usb.Dir(), {});
    const std::string image = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({16})));
    const CliResult result = RunCli({"flash", "--port", board.Port(), image}, WithoutLibcrypto(usb));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(board.Received().size(), 18u);
}

#ifdef TAMBERLOW_STATION_PATH
// The station window refuses too, before any adapter is watched; its reason goes to stderr
// before the box, which the test does not wait to close.
TEST(HashLibrary, TheStationWindowRefusesAJob) {
    FakeUsb usb;
    Board board(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", board.Port(), false);
    const std::string image = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({16})));
    const std::string job = usb.Dir().Write(
        "line.job", "image = image.hex\nsha256 = " + Sha256Of(image) + "\nrecord = r.jsonl\n");
    CliOptions options = WithoutLibcrypto(usb);
    options.env["QT_QPA_PLATFORM"] = "offscreen";
    options.runner = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};  // its stderr read as stdout
    ChildProcess window({TAMBERLOW_STATION_PATH, "--job", job}, options);
    EXPECT_TRUE(window.WaitForOutput("install the package libssl3; no board was touched",
                                     std::chrono::seconds(20)))
        << "waited 20 s for the window's refusal on stderr";
    EXPECT_TRUE(board.Received().empty());
    EXPECT_FALSE(std::filesystem::exists(usb.Dir().Path("r.jsonl")));
}
#endif

}  // namespace
}  // namespace tamberlow::test
