// `tamberlow-cli station`: the real program against tamberlow-board processes presented as
// FTDI adapters: a fake sysfs tree (TAMBERLOW_SYSFS_ROOT) whose ttyUSBk nodes, in a fake
// /dev (TAMBERLOW_DEV_ROOT), lead to the boards' pseudo-terminals, and device events sent by
// the test in the kernel's form to the socket that stands in for the kernel's
// (TAMBERLOW_UEVENT_SOCKET).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliProcess.h"
#include "FakeUsb.h"
#include "JsonCheck.h"
#include "TestFiles.h"

namespace tamberlow::test {
namespace {

namespace fs = std::filesystem;
std::vector<JsonValue> Events(const std::string& out);
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// The records in a record file, one JSON object a line.
std::vector<JsonValue> Records(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Events(text.str());
}

std::vector<JsonValue> Events(const std::string& out) {
    std::vector<JsonValue> events;
    for (const std::string& line : Lines(out)) {
        const std::optional<JsonValue> event = ParseJson(line);
        EXPECT_TRUE(event) << "not JSON: " << line;
        if (event) {
            events.push_back(*event);
        }
    }
    return events;
}

// A station that must end by itself, refused before any adapter is watched: a station that
// was not refused would flash the board plugged in and run until stopped, so it gets 10 s
// and the failure says what was waited for.
CliResult RunRefusedStation(const std::vector<std::string>& args, const CliOptions& options,
                            const std::string& refusedFor) {
    std::vector<std::string> command{"station"};
    command.insert(command.end(), args.begin(), args.end());
    CliProcess station(command, options);
    const CliResult result = station.Finish(std::chrono::seconds(10));
    EXPECT_NE(result.exitCode, -1)
        << "the station was not refused within 10 s (" << refusedFor
        << "): it ran instead; its output:\n"
        << result.out << result.err;
    return result;
}

TEST(StationCommand, EachBoardPluggedInIsFlashedOnceAndCtrlCEndsWithTheTotals) {
    FakeUsb usb;
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({40, 3, 17})));
    const Bytes image = ImageOfBlocks({40, 3, 17});
    Board a(usb.Dir(), {});
    Board b(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", a.Port(), false);  // there before the station starts

    const std::string records = usb.Dir().Path("records.jsonl");
    CliProcess station(
        {"station", "--json", "--record", records, "--operator", "Kim Ji-woo", file}, usb.Env());
    ASSERT_TRUE(station.WaitForOutput("\"written\":1", std::chrono::seconds(15)));
    usb.Plug(1, "1-1.2", "", b.Port());
    ASSERT_TRUE(station.WaitForOutput("\"written\":2", std::chrono::seconds(15)));
    // The same adapter announced again, a departure of one never seen: nothing is flashed.
    usb.Send("add", "ttyUSB1");
    usb.Send("remove", "ttyUSB7");
    usb.Unplug(0);
    ASSERT_TRUE(station.WaitForOutput("\"state\":\"gone\"", std::chrono::seconds(5)));
    station.Signal(SIGINT);
    const CliResult result = station.Finish(std::chrono::seconds(15));
    EXPECT_EQ(result.exitCode, 0) << result.err;

    EXPECT_EQ(a.Received(), image);
    EXPECT_EQ(b.Received(), image);
    const std::vector<JsonValue> events = Events(result.out);
    ASSERT_FALSE(events.empty());
    std::vector<std::string> finished;
    for (const JsonValue& event : events) {
        if (event.Str("event") == "finished") {
            finished.push_back(event.Str("slot") + " " + event.Str("port") + " " +
                               event.Str("outcome"));
        }
    }
    EXPECT_THAT(finished, ElementsAre("1-1.1 " + usb.Root() + "/dev/ttyUSB0 written",
                                      "1-1.2 " + usb.Root() + "/dev/ttyUSB1 written"));
    const JsonValue& last = events.back();
    EXPECT_EQ(last.Str("event"), "station");
    EXPECT_EQ(last.Num("written"), 2);
    EXPECT_EQ(last.Num("failed"), 0);
    EXPECT_EQ(last.Num("exit_code"), 0);
    EXPECT_EQ(last.Str("end"), "stopped");

    // One record per attempt, kept before the slot showed it: where, who, what and how.
    std::vector<std::string> kept;
    for (const JsonValue& record : Records(records)) {
        kept.push_back(record.Str("slot") + " " + record.Str("serial") + " " +
                       record.Str("port") + " " + record.Str("outcome") + " " +
                       record.Str("operator") + " " + record.Str("image"));
        EXPECT_EQ(record.Str("image_sha256"), events.front().Str("sha256"));
        EXPECT_EQ(record.Num("bytes_accepted"), static_cast<double>(image.size()));
    }
    EXPECT_THAT(kept, ElementsAre("1-1.1 FTAAAA " + usb.Root() + "/dev/ttyUSB0 written Kim Ji-woo " + file,
                                  "1-1.2  " + usb.Root() + "/dev/ttyUSB1 written Kim Ji-woo " + file));
}

TEST(StationCommand, AWrongImageTouchesNoBoard) {
    FakeUsb usb;
    Board a(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", a.Port(), false);
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({8})));
    const CliResult result = RunRefusedStation({"--expect-sha256", std::string(64, 'a'), file},
                                               usb.Env(), "--expect-sha256 of another image");
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_THAT(result.err, HasSubstr(", --expect-sha256 gave " + std::string(64, 'a')));
    EXPECT_THAT(result.err, HasSubstr("is not the image expected"));
    EXPECT_TRUE(a.Received().empty());
}

TEST(StationCommand, SlotWaitForNewEnterAndLimit) {
    FakeUsb usb;
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({20, 20})));
    Board a(usb.Dir(), {});
    Board other(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", a.Port(), false);

    // A --slot right before FILE takes one location, not FILE as well.
    CliProcess station(
        {"station", "--slot", "1-1.1", "--wait-for-new", "--limit", "1", "--slot", "1-1.9", file},
        usb.Env(true));
    ASSERT_TRUE(station.WaitForOutput("1-1.1 FTAAAA", std::chrono::seconds(10)));
    usb.Plug(1, "2-1", "FTOTHER", other.Port());  // not one of this station's slots
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(a.Received().empty());  // present at start: waits for Enter
    ASSERT_TRUE(station.Input("\n"));
    // One board written is the limit: the station ends by itself.
    const CliResult result = station.Finish(std::chrono::seconds(15));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(a.Received(), ImageOfBlocks({20, 20}));
    EXPECT_TRUE(other.Received().empty());
    const std::string device = usb.Root() + "/dev/ttyUSB0";
    EXPECT_THAT(Lines(result.out),
                ElementsAre(HasSubstr("into each board plugged in"),
                            "1-1.1 FTAAAA (" + device + "): plugged in",
                            "1-1.1 FTAAAA (" + device + "): writing",
                            ::testing::StartsWith("1-1.1 FTAAAA (" + device + "): written"),
                            "limit of 1 boards written reached",
                            "totals: written 1  failed 0  yield 100.0 %  60 boards per hour"));
    EXPECT_THAT(result.out, Not(HasSubstr("2-1")));
}

TEST(StationCommand, ARefusedFileTouchesNoBoard) {
    FakeUsb usb;
    Board a(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", a.Port(), false);
    const std::string file = usb.Dir().Write("empty.hex", "\n");
    const CliResult result = RunRefusedStation({file}, usb.Env(), "a file with no data");
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_THAT(result.err, HasSubstr("no board was touched"));
    EXPECT_TRUE(a.Received().empty());
}

TEST(StationCommand, SigtermInterruptsTheBoardsBeingWrittenAndAFailureShows) {
    FakeUsb usb;
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({10, 10, 10})));
    Board silent(usb.Dir(), {"--silent-from", "1"});
    Board rejecting(usb.Dir(), {"--reject", "0:4"});
    usb.Plug(0, "1-1.1", "", silent.Port(), false);
    usb.Plug(1, "1-1.2", "", rejecting.Port(), false);
    const std::string records = usb.Dir().Path("records.jsonl");
    CliProcess station({"station", "--record", records, file}, usb.Env());
    ASSERT_TRUE(station.WaitForOutput("1-1.2 (" + usb.Root() + "/dev/ttyUSB1): failed",
                                      std::chrono::seconds(15)));
    station.Signal(SIGTERM);
    const CliResult result = station.Finish(std::chrono::seconds(15));
    EXPECT_EQ(result.exitCode, 130) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("1-1.1 (" + usb.Root() + "/dev/ttyUSB0): interrupted"));
    EXPECT_THAT(result.out,
                HasSubstr("totals: written 0  failed 1  interrupted 1  yield 0.0 %"));
    std::vector<std::string> kept;
    for (const JsonValue& record : Records(records)) {
        kept.push_back(record.Str("slot") + " " + record.Str("outcome") + " " +
                       std::to_string(static_cast<int>(record.Num("exit_code"))));
    }
    EXPECT_THAT(kept, ElementsAre("1-1.2 rejected 6", "1-1.1 cancelled 130"));
}


// Naming mode names each position by the adapter plugged into it; a locked job then flashes
// with those names, and each record keeps the location and the name.
TEST(StationCommand, NamedSlotsFromNamingModeReachTheRecordThroughTheJob) {
    FakeUsb usb;
    Board a(usb.Dir(), {});
    Board b(usb.Dir(), {});
    const std::string names = usb.Dir().Path("fixture.slots");
    {
        CliProcess naming({"station", "--name-slots", names}, usb.Env(true));
        ASSERT_TRUE(naming.WaitForOutput("슬롯 1에 어댑터를 꽂으십시오", std::chrono::seconds(10)));
        usb.Plug(1, "1-1.2", "FTBBBB", b.Port());
        ASSERT_TRUE(naming.WaitForOutput("슬롯 2에 어댑터를 꽂으십시오", std::chrono::seconds(10)))
            << naming.Finish(std::chrono::seconds(1)).out;
        usb.Plug(0, "1-1.1", "FTAAAA", a.Port());
        ASSERT_TRUE(naming.WaitForOutput("슬롯 3에", std::chrono::seconds(10)));
        ASSERT_TRUE(naming.Input("\n"));  // done
        const CliResult result = naming.Finish(std::chrono::seconds(10));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("1-1.2 -> 1"));
        EXPECT_THAT(result.out, HasSubstr("2 slots named"));
    }
    EXPECT_EQ(a.Received(), Bytes{});  // naming flashes nothing
    std::string error;
    std::ifstream in(names);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(Lines(text.str()), ::testing::Contains("1-1.2\t1"));
    EXPECT_THAT(Lines(text.str()), ::testing::Contains("1-1.1\t2"));

    // The job: the image (relative to the job's folder), its hash, the names, the record.
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({16, 16})));
    const ProcessResult sum = RunProcess({"sha256sum", file});
    const std::string sha = sum.out.substr(0, 64);
    const std::string job = usb.Dir().Write(
        "line.job", "# line 1\nimage = image.hex\nsha256 = " + sha + "\nslot-names = " + names +
                        "\nrecord = records.jsonl\noperator = Park\n");
    CliProcess station({"station", "--limit", "2", "--job", job}, usb.Env());
    const CliResult result = station.Finish(std::chrono::seconds(20));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("slot 1 1-1.2 FTBBBB"));
    std::vector<std::string> kept;
    for (const JsonValue& record : Records(usb.Dir().Path("records.jsonl"))) {
        kept.push_back(record.Str("slot") + " " + record.Str("slot_name") + " " +
                       record.Str("operator") + " " + record.Str("image_sha256"));
    }
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre("1-1.1 2 Park " + sha, "1-1.2 1 Park " + sha));
}

// Naming mode ended before any position is named leaves the file as it was, and naming mode
// never takes a record file or a spool for its file. A file that is not there is made (with
// no names), so that a job naming it finds it.
TEST(StationCommand, NamingEndedBeforeAnyNameLeavesTheFileAsItWas) {
    const std::string names = "# tamberlow slot names\n1-1.1\t1\n1-1.2\t2\n1-1.3\t3\n";
    const std::string record =
        "{\"v\":1,\"id\":\"a\",\"station\":\"s\",\"operator\":\"\",\"slot\":\"1-1.1\"}\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;  // made before; "fixture.slots" is named
        int exitCode;
        const char* err;
    };
    for (const Case& c : std::vector<Case>{
             {"a file of three names", {{"fixture.slots", names}}, 0, ""},
             {"a record file", {{"fixture.slots", record}}, 2, "holds attempt records"},
             {"a spool", {{"fixture.slots", ""}, {"fixture.slots.forwarded", ""}}, 2, "is a spool"},
             // `--name-slots line3.job` for `--job line3.job`: the job, or an image, is no
             // slot names file, and the first adapter plugged in would have replaced it.
             {"a job file",
              {{"fixture.slots", "image = image.hex\nsha256 = " + std::string(64, 'a') +
                                     "\nrecord = records.jsonl\n"}},
              2,
              "is a job file"},
             {"a job file in the making (no sha256 yet)",
              {{"fixture.slots", "# line 3\nimage = image.hex\n"}},
              2,
              "is a job file"},
             {"a flash image",
              {{"fixture.slots", ":0400000001020304F2\n:00000001FF\n"}},
              2,
              "is no slot names file"},
             {"no file", {}, 0, ""},
         }) {
        SCOPED_TRACE(c.what);
        FakeUsb usb;
        for (const auto& [name, text] : c.files) {
            usb.Dir().Write(name, text);
        }
        const std::string path = usb.Dir().Path("fixture.slots");
        CliProcess naming({"station", "--name-slots", path}, usb.Env(true));
        naming.Input("\n");  // ended at once
        const CliResult result = naming.Finish(std::chrono::seconds(10));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.err));
        for (const auto& [name, text] : c.files) {
            std::ifstream in(usb.Dir().Path(name), std::ios::binary);
            std::stringstream now;
            now << in.rdbuf();
            EXPECT_EQ(now.str(), text) << name;
        }
        if (c.files.empty()) {
            std::ifstream in(path, std::ios::binary);
            ASSERT_TRUE(in) << "made";
            std::stringstream made;
            made << in.rdbuf();
            for (const std::string& line : Lines(made.str())) {
                EXPECT_THAT(line, ::testing::StartsWith("#")) << "no names";
            }
        }
    }
}

// A locked job takes nothing that it fixes from the command line, and a job whose image
// does not match its hash touches no board; the refusal names the job's line that gave it.
TEST(StationCommand, TheJobIsLocked) {
    FakeUsb usb;
    Board a(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", a.Port(), false);
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({8})));
    const std::string job = usb.Dir().Write(
        "line.job", "# line 3\n\nimage = image.hex\nsha256 = " + std::string(64, 'a') + "\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {{"--job", job, file}, 2, "--job fixes the image"},
             {{"--job", job, "--operator", "X"}, 2, "--job fixes the image"},
             {{"--job", job, "--expect-sha256", std::string(64, 'b')}, 2, "--job fixes"},
             {{"--job", usb.Dir().Write("bad.job", "image = a\nexec = sh\n")}, 2,
              "line 2: unknown key \"exec\""},
             {{"--job", job}, 5, "is not the image expected"},
             {{"--job", job}, 5, ", line 4 of the job " + job + " gave " + std::string(64, 'a')},
         }) {
        const CliResult result = RunRefusedStation(c.args, usb.Env(), c.err);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.err;
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_THAT(result.err, Not(HasSubstr("--expect-sha256 gave")));
    }
    EXPECT_TRUE(a.Received().empty());
}

// The yield is no figure until a board has been written or has failed (one interrupted
// counts neither way): "—" on the terminal, null in the JSON.
TEST(StationCommand, NoYieldBeforeABoardHasEnded) {
    for (const bool json : {false, true}) {
        FakeUsb usb;
        const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({10})));
        // Its node never appears: the open is tried again until Ctrl-C interrupts it.
        usb.Plug(0, "1-1.1", "FTAAAA", usb.Dir().Path("no-such-pty"), false);
        std::vector<std::string> args{"station", file};
        if (json) {
            args.insert(args.begin() + 1, "--json");
        }
        CliProcess station(args, usb.Env());
        ASSERT_TRUE(station.WaitForOutput(json ? "\"state\":\"writing\"" : "): writing",
                                          std::chrono::seconds(10)))
            << "the station never began on the board plugged in";
        station.Signal(SIGINT);
        const CliResult result = station.Finish(std::chrono::seconds(10));
        ASSERT_EQ(result.exitCode, 130) << "the station did not end within 10 s of Ctrl-C, or "
                                        << "not as interrupted: " << result.out << result.err;
        if (json) {
            const std::vector<JsonValue> events = Events(result.out);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().Str("event"), "station");
            EXPECT_EQ(events.back().Num("interrupted"), 1);
            const JsonValue* yield = events.back().Get("yield_percent");
            ASSERT_NE(yield, nullptr) << result.out;
            EXPECT_TRUE(yield->IsNull()) << result.out;
        } else {
            EXPECT_THAT(result.out, HasSubstr("totals: written 0  failed 0  interrupted 1  yield —  "
                                              "0 boards per hour"));
        }
    }
}

// Ctrl-C while a new adapter's node is not there yet (its open is tried again for 3 s): the
// attempt is interrupted, and recorded so, as `flash` records a stop during its open.
TEST(StationCommand, CtrlCWhileThePortIsTriedAgainIsAnInterruption) {
    FakeUsb usb;
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({10})));
    usb.Plug(0, "1-1.1", "FTAAAA", usb.Dir().Path("no-such-pty"), false);
    const std::string records = usb.Dir().Path("records.jsonl");
    CliProcess station({"station", "--record", records, file}, usb.Env());
    ASSERT_TRUE(station.WaitForOutput("): writing", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the retries
    station.Signal(SIGINT);
    const CliResult result = station.Finish(std::chrono::seconds(15));
    EXPECT_EQ(result.exitCode, 130) << result.out << result.err;
    const std::string cancelled = "다운로드가 중단되었습니다.";
    EXPECT_THAT(result.out, HasSubstr("1-1.1 FTAAAA (" + usb.Root() +
                                      "/dev/ttyUSB0): interrupted: " + cancelled));
    EXPECT_THAT(result.out, HasSubstr("totals: written 0  failed 0  interrupted 1"));
    const std::vector<JsonValue> kept = Records(records);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Str("outcome"), "cancelled");
    EXPECT_EQ(kept[0].Num("exit_code"), 130);
    EXPECT_EQ(kept[0].Str("message"), cancelled);
}

}  // namespace
}  // namespace tamberlow::test
