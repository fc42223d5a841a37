// `inspect`, `detect` and the command line itself, run as the real tamberlow-cli process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CliProcess.h"
#include "JsonCheck.h"
#include "TestFiles.h"

namespace tamberlow::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Parses the one line a --json run may print. It records failures with EXPECT, since ASSERT cannot
// be used in a function that returns a value, so callers must ASSERT the result before they
// dereference it. A wrong number of lines or text that does not parse gives nullopt; a value that
// parses but is no object is still returned, with the failure recorded.
std::optional<JsonValue> OnlyObject(const CliResult& run) {
    const std::vector<std::string> lines = Lines(run.out);
    EXPECT_EQ(lines.size(), 1u) << run.out;
    if (lines.size() != 1) {
        return std::nullopt;
    }
    std::optional<JsonValue> value = ParseJson(lines[0]);
    EXPECT_TRUE(value && value->kind == JsonValue::Kind::Object) << lines[0];
    return value;
}

// {offset, length} of a block member, or {-1, -1} for null.
std::pair<int, int> BlockOf(const JsonValue& out, const std::string& key) {
    const JsonValue* block = out.Get(key);
    // A missing key and a null give the same pair, which cannot be mistaken for a block because a
    // real offset starts at 0.
    if (block == nullptr || block->IsNull()) {
        return {-1, -1};
    }
    return {static_cast<int>(block->Num("offset")), static_cast<int>(block->Num("length"))};
}

// One input text and what both forms of `inspect` must say about it. The pairs for blocks are
// {offset, length} in loaded bytes, not in characters of the text, and the length includes the
// block's two header bytes: a block with 3 data bytes at the start is {0, 5}.
struct InspectCase {
    const char* name;
    std::string text;
    int bytes;
    int blocks;
    std::pair<int, int> first;  // {-1, -1}: none
    std::pair<int, int> last;
    std::pair<int, int> broken;
    std::pair<long, long> stoppedAt;  // {0, 0}: the scan reached the end
    std::string verdict;
    std::string message;  // "" when accepted
    int exitCode;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the type's
// namespace. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const InspectCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds nothing to the base; it gives the parameterised tests their suite name, which TEST_P and
// INSTANTIATE_TEST_SUITE_P must both use.
class Inspect : public ::testing::TestWithParam<InspectCase> {};

// Runs the real program twice on the same file: once with --json, where the fields are compared
// one by one, and once as text, where only the verdict, the byte count and the exit code are
// checked. The exit code is compared with the process's own and with the one reported inside the
// JSON, so the two cannot drift apart.
TEST_P(Inspect, ReportsTheLayoutAndTheVerdict) {
    const InspectCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.Write("file.hex", c.text);
    const CliResult run = RunCli({"inspect", "--json", file});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const std::optional<JsonValue> out = OnlyObject(run);
    // Ends the test here if nothing was parsed, since the lines below dereference the value.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Str("file"), file);
    EXPECT_EQ(out->Num("bytes"), c.bytes);
    EXPECT_EQ(out->Num("blocks"), c.blocks);
    EXPECT_EQ(BlockOf(*out, "first_block"), c.first);
    EXPECT_EQ(BlockOf(*out, "last_block"), c.last);
    EXPECT_EQ(BlockOf(*out, "broken_block"), c.broken);
    const JsonValue* stopped = out->Get("stopped_at");
    ASSERT_NE(stopped, nullptr);
    // Lines and columns count from 1, so a line of 0 is free to mean that the scan met nothing it
    // could not read. The key must be present even then, holding null.
    if (c.stoppedAt.first == 0) {
        EXPECT_TRUE(stopped->IsNull());
    } else {
        EXPECT_EQ(stopped->Num("line"), c.stoppedAt.first);
        EXPECT_EQ(stopped->Num("column"), c.stoppedAt.second);
    }
    EXPECT_EQ(out->Str("verdict"), c.verdict);
    const JsonValue* accepted = out->Get("accepted");
    ASSERT_NE(accepted, nullptr);
    // The flag has no column of its own in the table: a case is accepted exactly when it expects
    // no message.
    EXPECT_EQ(accepted->boolean, c.message.empty());
    if (c.message.empty()) {
        EXPECT_TRUE(out->Get("message")->IsNull());
    } else {
        EXPECT_EQ(out->Str("message"), c.message);
    }
    EXPECT_EQ(out->Num("exit_code"), c.exitCode);

    // The text form says the same.
    const CliResult text = RunCli({"inspect", file});
    EXPECT_EQ(text.exitCode, c.exitCode);
    const std::string verdict = c.message.empty() ? "accepted" : "refused: " + c.message;
    EXPECT_THAT(text.out, HasSubstr("verdict:       " + verdict)) << text.out;
    EXPECT_THAT(text.out, HasSubstr("bytes loaded:  " + std::to_string(c.bytes)));
}

// Builds the text for `count` zero bytes. Two zeros in a row are a header that announces no data,
// so an even count reads as count / 2 empty blocks of 2 bytes each.
std::string ManyValues(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "00 ";
    }
    return text;
}

// A block is a two-byte length, high byte first, and then its data. In block_runs_past_the_end the
// header 00 05 at offset 3 asks for 2 + 5 = 7 bytes where only 4 are left, so the broken block is
// {3, 7}; a lone header byte is reported with the single byte that exists. Text that is not a byte
// value stops the scan without spoiling the blocks before it. In too_large, loading ends at 262144
// bytes, one short of the text, which makes 131072 empty blocks with the last at 262142.
INSTANTIATE_TEST_SUITE_P(Cases, Inspect,
                         ::testing::Values(InspectCase{"two_blocks",
                                                       "00 03 0A 0B 0C 00 01 FF\n",
                                                       8,
                                                       2,
                                                       {0, 5},
                                                       {5, 3},
                                                       {-1, -1},
                                                       {0, 0},
                                                       "ok",
                                                       "",
                                                       0},
                                           InspectCase{"text_left_after_the_image",
                                                       "00 01 AA\n00 00\n  :10 00\n",
                                                       5,
                                                       2,
                                                       {0, 3},
                                                       {3, 2},
                                                       {-1, -1},
                                                       {3, 3},
                                                       "ok",
                                                       "",
                                                       0},
                                           InspectCase{"empty",
                                                       " \r\n\t",
                                                       0,
                                                       0,
                                                       {-1, -1},
                                                       {-1, -1},
                                                       {-1, -1},
                                                       {0, 0},
                                                       "empty",
                                                       "에러 : 파일에 플래시 데이터가 없습니다.",
                                                       5},
                                           InspectCase{"intel_hex",
                                                       ":100000000C9446000C94\n",
                                                       0,
                                                       0,
                                                       {-1, -1},
                                                       {-1, -1},
                                                       {-1, -1},
                                                       {1, 1},
                                                       "empty",
                                                       "에러 : 파일에 플래시 데이터가 없습니다.",
                                                       5},
                                           InspectCase{"block_runs_past_the_end",
                                                       "00 01 AA 00 05 01 02",
                                                       7,
                                                       1,
                                                       {0, 3},
                                                       {0, 3},
                                                       {3, 7},
                                                       {0, 0},
                                                       "damaged",
                                                       "에러 : 파일이 손상되었습니다.",
                                                       5},
                                           InspectCase{"lone_header_byte",
                                                       "00 01 AA 00",
                                                       4,
                                                       1,
                                                       {0, 3},
                                                       {0, 3},
                                                       {3, 1},
                                                       {0, 0},
                                                       "damaged",
                                                       "에러 : 파일이 손상되었습니다.",
                                                       5},
                                           InspectCase{"too_large",
                                                       ManyValues(262145),
                                                       262144,
                                                       131072,
                                                       {0, 2},
                                                       {262142, 2},
                                                       {-1, -1},
                                                       {0, 0},
                                                       "too_large",
                                                       "에러 : 파일이 너무 큽니다.",
                                                       5}),
                         [](const ::testing::TestParamInfo<InspectCase>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters, digits and underscores only.
                             return info.param.name;
                         });

// Pins the figures of the sample, so replacing that file means updating them. They agree with each
// other: 117 blocks of 258 bytes (2 + 256) end at 30186, where the last block starts, and its 194
// bytes reach 30380, the number of bytes loaded.
TEST(InspectFile, TheShippedSampleIsAccepted) {
    const CliResult run = RunCli({"inspect", "--json", TAMBERLOW_SAMPLE_PATH});
    EXPECT_EQ(run.exitCode, 0);
    const std::optional<JsonValue> out = OnlyObject(run);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Num("blocks"), 118);
    EXPECT_EQ(BlockOf(*out, "first_block"), std::make_pair(0, 258));
    EXPECT_EQ(BlockOf(*out, "last_block"), std::make_pair(30186, 194));
    EXPECT_EQ(out->Num("bytes"), 30380);
}

// A file that cannot be opened, and one that opens but cannot be read (a directory): each
// its own message and outcome, the OS's reason, exit 4, and nothing said about an image.
TEST(InspectFile, UnopenableOrUnreadableFileExits4) {
    TempDir dir;
    const struct {
        std::string file;
        std::string message;
        std::string outcome;
        std::string reason;
    } cases[] = {
        {dir.Path("absent.hex"), "에러 : 파일을 찾을 수 없습니다.", "file_not_found",
         "No such file or directory"},
        {dir.Path(""), "에러 : 파일을 읽을 수 없습니다.", "file_unreadable", "Is a directory"},
    };
    // The text form puts the message and the reason on stderr as separate lines, while the JSON
    // form puts both into one object on stdout. Contains() leaves room for other lines on stderr.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        const CliResult text = RunCli({"inspect", c.file});
        // Exit 4 means that the file could not be read; a file that was read and then refused
        // gives 5, as in the table of layouts above.
        EXPECT_EQ(text.exitCode, 4);
        EXPECT_THAT(text.out, IsEmpty());
        EXPECT_THAT(Lines(text.err), Contains(c.message)) << text.err;
        EXPECT_THAT(Lines(text.err), Contains(c.file + ": " + c.reason)) << text.err;
        const CliResult json = RunCli({"inspect", "--json", c.file});
        EXPECT_EQ(json.exitCode, 4);
        const std::optional<JsonValue> out = OnlyObject(json);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Str("outcome"), c.outcome);
        EXPECT_EQ(out->Num("exit_code"), 4);
        EXPECT_EQ(out->Str("message"), c.message);
        EXPECT_EQ(out->Str("reason"), c.file + ": " + c.reason);
        // The key must be absent altogether, not null: Get() gives nullptr only when there is no
        // such member.
        EXPECT_EQ(out->Get("verdict"), nullptr);
    }
}

// File names are bytes on Linux: quotes, backslashes, control characters, Korean and bytes
// that are not UTF-8 all still give a valid JSON line.
TEST(InspectFile, JsonEscapesAnyFileName) {
    // No such file is created, because the failure report is enough to bring the name back. In the
    // literal a hex escape takes as many hex digits as follow it, so the space after \x01 and the
    // dot after \xfe also end those escapes.
    const std::string name = "/tmp/q\"b\\s\tt\x01 한글 \xff\xfe.hex";
    const CliResult run = RunCli({"inspect", "--json", name});
    EXPECT_EQ(run.exitCode, 4);
    const std::optional<JsonValue> out = OnlyObject(run);
    ASSERT_TRUE(out);
    // The quote, backslash, tab, control character and Korean text come back unchanged after
    // parsing. The two bytes that are not UTF-8 each come back as U+FFFD, which is EF BF BD, so
    // such a name cannot be recovered from the JSON.
    EXPECT_EQ(out->Str("file"), "/tmp/q\"b\\s\tt\x01 한글 \xEF\xBF\xBD\xEF\xBF\xBD.hex");
}

// A sysfs tree laid out as Linux lays out USB serial devices (see AdapterLibrary_sysfs.h).
class FakeSysfs {
public:
    // Makes the class directory even with no adapter in it. `detect` answers an empty listing and
    // an unreadable one with different messages, and the tests for "no adapter" depend on the
    // first.
    FakeSysfs() { std::filesystem::create_directories(Root() + "/class/tty"); }

    // Adds one adapter: the USB device's directory with its attributes, the interface and tty
    // directories below it, and a class entry that links to them. For ttyUSB3 on port 2 the link
    // leads to usb1/1-2/1-2:1.0/ttyUSB3, and the location 1-2 is the name of the directory that
    // holds idVendor. A tty name can be added once per tree, since making the same link again
    // throws.
    void AddUsbSerial(const std::string& tty, const std::string& vendor, int usbPort,
                      const std::string& serial = "") {
        const std::filesystem::path usb = std::filesystem::path(Root()) /
                                          "devices/pci0000:00/0000:00:14.0/usb1" /
                                          ("1-" + std::to_string(usbPort));
        const std::filesystem::path port = usb / ("1-" + std::to_string(usbPort) + ":1.0") / tty;
        // Comes before the attribute files: it also creates the device's directory above, and an
        // ofstream makes no directories and would fail silently.
        std::filesystem::create_directories(port);
        std::ofstream(usb / "idVendor") << vendor << "\n";
        // Many adapters have no serial number. Leaving the file out, instead of writing an empty
        // one, is what the tests expect to see as null in the JSON and as a missing column in the
        // text.
        if (!serial.empty()) {
            std::ofstream(usb / "serial") << serial << "\n";
        }
        const std::filesystem::path entry = std::filesystem::path(Root()) / "class/tty" / tty;
        std::filesystem::create_directories(entry);
        std::filesystem::create_directory_symlink(port, entry / "device");
    }
    std::string Root() const { return m_dir.Path("sys"); }
    // Sends the program to this tree instead of the machine's own sysfs, so that the results do
    // not depend on what is plugged in. The object must live until the run has finished.
    CliOptions Env() const { return {.env = {{"TAMBERLOW_SYSFS_ROOT", Root()}}}; }

private:
    TempDir m_dir;
};

// The COM number is the ttyUSB number plus one: ttyUSB1 is COM2 and ttyUSB3 is COM4. The adapters
// are added out of order, and the lowest COM number sits on the higher USB port, so neither the
// order of creation nor the location can pass for the sorting rule. ttyUSB0 would be COM1 and come
// first if the vendor were not checked.
TEST(Detect, ListsTheFtdiAdaptersLowestFirst) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB3", "0403", 2);
    sysfs.AddUsbSerial("ttyUSB0", "10c4", 1);  // another vendor's adapter
    sysfs.AddUsbSerial("ttyUSB1", "0403", 3);

    const CliResult text = RunCli({"detect"}, sysfs.Env());
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(Lines(text.out), (std::vector<std::string>{
                                   "COM2    /dev/ttyUSB1   usb:1-3",
                                   "COM4    /dev/ttyUSB3   usb:1-2",
                                   "first: COM2 /dev/ttyUSB1 (used by `flash` without --port)"}));

    const CliResult json = RunCli({"detect", "--json"}, sysfs.Env());
    EXPECT_EQ(json.exitCode, 0);
    const std::optional<JsonValue> out = OnlyObject(json);
    ASSERT_TRUE(out);
    const JsonValue* adapters = out->Get("adapters");
    ASSERT_NE(adapters, nullptr);
    // Must be an ASSERT, because the lines below index the array.
    ASSERT_EQ(adapters->array.size(), 2u);
    EXPECT_EQ(adapters->array[1].Num("com"), 4);
    EXPECT_EQ(adapters->array[1].Str("device"), "/dev/ttyUSB3");
    EXPECT_EQ(adapters->array[1].Str("location"), "1-2");
    const JsonValue* first = out->Get("first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Num("com"), 2);
    EXPECT_EQ(first->Str("device"), "/dev/ttyUSB1");
}

// A production line names its boards by their adapters' serial numbers, which stay with the
// adapter whatever COM number it gets, or by their USB locations, which stay with the hub
// port. (The fake tree's devices do not exist, so the opens fail; their reasons show which
// device each name led to.)
TEST(Detect, SerialNumbersNameTheAdaptersForFlash) {
    // One adapter has a serial number and the other has none, so that both shapes of the listing
    // are seen before the names are used with `flash`.
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB6", "0403", 1, "A50285BI");
    sysfs.AddUsbSerial("ttyUSB7", "0403", 2);
    const CliResult detect = RunCli({"detect"}, sysfs.Env());
    EXPECT_EQ(Lines(detect.out), (std::vector<std::string>{
                                     "COM7    /dev/ttyUSB6   usb:1-1          serial A50285BI",
                                     "COM8    /dev/ttyUSB7   usb:1-2",
                                     "first: COM7 /dev/ttyUSB6 (used by `flash` without --port)"}));
    const std::optional<JsonValue> json = OnlyObject(RunCli({"detect", "--json"}, sysfs.Env()));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->Get("adapters")->array[0].Str("serial"), "A50285BI");
    EXPECT_TRUE(json->Get("adapters")->array[1].Get("serial")->IsNull());

    // Given in lower case on purpose: the serial number is matched without regard to case. The
    // test writes no any.hex, yet the run ends with 3 for the port and not with 4 for the file.
    const CliResult bySerial = RunCli({"flash", "--port", "a50285bi", "any.hex"}, sysfs.Env());
    EXPECT_EQ(bySerial.exitCode, 3);
    EXPECT_THAT(bySerial.err, HasSubstr("cannot open /dev/ttyUSB6")) << bySerial.err;

    const CliResult unknown = RunCli({"flash", "--port", "FT999999", "any.hex"}, sysfs.Env());
    EXPECT_EQ(unknown.exitCode, 3);
    EXPECT_THAT(unknown.err, HasSubstr("no FTDI adapter with the serial number FT999999"));

    // The usb: prefix marks a location, written as `detect` prints it. This reaches the adapter
    // that has no serial number; a location with no adapter gets a message of its own, different
    // from that for an unknown serial number.
    const CliResult byLocation = RunCli({"flash", "--port", "usb:1-2", "any.hex"}, sysfs.Env());
    EXPECT_EQ(byLocation.exitCode, 3);
    EXPECT_THAT(byLocation.err, HasSubstr("cannot open /dev/ttyUSB7")) << byLocation.err;
    const CliResult empty = RunCli({"flash", "--port", "usb:1-9", "any.hex"}, sysfs.Env());
    EXPECT_EQ(empty.exitCode, 3);
    EXPECT_THAT(empty.err, HasSubstr("no FTDI adapter is plugged in at USB location 1-9"));

    // One adapter by its serial number and by its COM number: named twice.
    TempDir dir;
    const std::string file = dir.Write("image.hex", "00 01 FF\n");
    // A50285BI is ttyUSB6, which is COM7, and so is the plain number 7. The clash shows only after
    // both names are resolved to a port, and it counts as a wrong command line (2), not as a port
    // failure (3). The message writes the second name as COM7, although 7 was typed.
    const CliResult twice =
        RunCli({"flash", "--port", "A50285BI", "--port", "7", file}, sysfs.Env());
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_THAT(twice.err, HasSubstr("--port A50285BI and --port COM7 name the same port"));

    // --all: every adapter, in the order detect lists them.
    const CliResult all = RunCli({"flash", "--all", "--json", file}, sysfs.Env());
    EXPECT_EQ(all.exitCode, 3);
    std::vector<std::string> ports;
    // A run over many boards prints a stream of events, one per line; only the summary is of
    // interest here. Comparing the whole list afterwards checks the order and also that no board
    // is reported twice.
    for (const std::string& line : Lines(all.out)) {
        const std::optional<JsonValue> event = ParseJson(line);
        if (event && event->Str("event") == "summary") {
            for (const JsonValue& board : event->Get("boards")->array) {
                ports.push_back(board.Str("port") + " " + board.Str("outcome"));
            }
        }
    }
    EXPECT_EQ(ports, (std::vector<std::string>{"COM7 (/dev/ttyUSB6) port_open_failed",
                                               "COM8 (/dev/ttyUSB7) port_open_failed"}))
        << all.out;
}

// An adapter is attached, but another vendor's, so it must count as none. The text form keeps
// stdout empty and puts the message on stderr; the JSON form still prints its object, with an
// empty list and a null `first`, so that a reader can rely on the same keys as after a success.
TEST(Detect, NoAdapterExits3WithTheRescanMessage) {
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB0", "10c4", 1);
    const CliResult text = RunCli({"detect"}, sysfs.Env());
    EXPECT_EQ(text.exitCode, 3);
    EXPECT_THAT(text.out, IsEmpty());
    EXPECT_THAT(Lines(text.err), Contains("USB 시리얼 통신 포트가 인식되지 않습니다"));

    const CliResult json = RunCli({"detect", "--json"}, sysfs.Env());
    EXPECT_EQ(json.exitCode, 3);
    const std::optional<JsonValue> out = OnlyObject(json);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Get("adapters")->array.empty());
    EXPECT_TRUE(out->Get("first")->IsNull());
    EXPECT_EQ(out->Str("message"), "USB 시리얼 통신 포트가 인식되지 않습니다");
}

// The root does not exist, so the adapters cannot be listed at all. The exit code is the same 3 as
// for an empty list; only the message tells the two apart.
TEST(Detect, UnreadableSysfsExits3WithTheCountMessage) {
    const CliResult run =
        RunCli({"detect"}, {.env = {{"TAMBERLOW_SYSFS_ROOT", "/nonexistent/tamberlow-sys"}}});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_THAT(Lines(run.err), Contains("USB 시리얼 포트에 문제가 있습니다"));
}

// Without --port, flash takes the first FTDI adapter's COM number, as the dialog does.
TEST(FlashDefaultPort, UsesTheFirstAdapter) {
    // The higher number is added first, so taking the first one created would choose wrongly.
    // ttyUSB57 is COM58, which comes before COM59.
    FakeSysfs sysfs;
    sysfs.AddUsbSerial("ttyUSB58", "0403", 2);
    sysfs.AddUsbSerial("ttyUSB57", "0403", 1);
    const CliResult run = RunCli({"flash", "--json", "image.hex"}, sysfs.Env());
    EXPECT_EQ(run.exitCode, 3);  // the fake adapter has no device node
    const std::vector<std::string> lines = Lines(run.out);
    // Exactly two events, the start and the finish: a run with one port taken by default prints no
    // summary line, unlike a run with --all.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    const std::optional<JsonValue> started = ParseJson(lines[0]);
    const std::optional<JsonValue> finished = ParseJson(lines[1]);
    ASSERT_TRUE(started && finished);
    EXPECT_EQ(started->Str("port"), "COM58 (/dev/ttyUSB57)");
    EXPECT_EQ(finished->Str("outcome"), "port_open_failed");
    // The system's own reason follows the colon and is left unchecked.
    EXPECT_THAT(finished->Str("reason"), HasSubstr("cannot open /dev/ttyUSB57: "));
}

TEST(FlashDefaultPort, NoAdapterExits3) {
    FakeSysfs sysfs;
    const CliResult run = RunCli({"flash", "image.hex"}, sysfs.Env());
    EXPECT_EQ(run.exitCode, 3);
    const std::vector<std::string> lines = Lines(run.err);
    // The message must come first and a hint that names --port second, with nothing else on
    // stderr.
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "USB 시리얼 통신 포트가 인식되지 않습니다");
    EXPECT_THAT(lines[1], HasSubstr("--port"));
}

// --all with no board to write: no adapter attached, or none can be listed. The run says
// so and, with --json, ends with its summary, as every many-board run does.
TEST(FlashAll, NoBoardEndsWithTheSummary) {
    // Declared outside the loop so that its directory is still there when the first case runs.
    FakeSysfs empty;
    struct Case {
        const char* name;
        std::string sysfsRoot;
        const char* outcome;
        const char* message;
    };
    // Both cases exit with 3, so it is `outcome` and `message` that tell a missing adapter from a
    // listing that failed.
    const Case cases[] = {
        {"no adapter", empty.Root(), "no_adapter", "USB 시리얼 통신 포트가 인식되지 않습니다"},
        {"no listing", "/nonexistent/tamberlow-sys", "adapter_problem",
         "USB 시리얼 포트에 문제가 있습니다"},
    };
    for (const Case& c : cases) {
        const CliOptions env{.env = {{"TAMBERLOW_SYSFS_ROOT", c.sysfsRoot}}};
        const CliResult json = RunCli({"flash", "--all", "--json", "image.hex"}, env);
        EXPECT_EQ(json.exitCode, 3) << c.name;
        const std::vector<std::string> lines = Lines(json.out);
        ASSERT_FALSE(lines.empty()) << c.name;
        // Only the last line is examined: the summary must close the stream, whatever may be
        // printed before it.
        const std::optional<JsonValue> summary = ParseJson(lines.back());
        ASSERT_TRUE(summary) << lines.back();
        EXPECT_EQ(summary->Str("event"), "summary") << c.name << ": " << json.out;
        EXPECT_EQ(summary->Str("outcome"), c.outcome) << c.name;
        EXPECT_EQ(summary->Num("exit_code"), 3) << c.name;
        EXPECT_EQ(summary->Str("message"), c.message) << c.name;
        EXPECT_THAT(summary->Str("reason"), HasSubstr("sys")) << c.name;
        EXPECT_EQ(summary->Num("written"), 0) << c.name;
        // `boards` has to be present as an empty array, not left out, so that a reader can loop
        // over it without a special case.
        ASSERT_NE(summary->Get("boards"), nullptr) << c.name;
        EXPECT_TRUE(summary->Get("boards")->array.empty()) << c.name;
        // With --json the message travels in the summary and stderr stays empty; the text run
        // below puts the same message on stderr.
        EXPECT_THAT(json.err, IsEmpty()) << c.name;

        const CliResult text = RunCli({"flash", "--all", "image.hex"}, env);
        EXPECT_EQ(text.exitCode, 3) << c.name;
        EXPECT_THAT(Lines(text.err), Contains(std::string(c.message))) << c.name;
    }
}

// The arguments as they follow the program's name. No expected message is stored, because the
// cases share one expectation.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

// Prints the case's name in a failure, in the same way as the overload for InspectCase.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Nothing may reach stdout, even in the case that asks for --json, so a script that reads stdout
// cannot take a usage error for a result. The test creates none of the files named in the table,
// so a 2 also shows that the command line is judged before a file is opened.
TEST_P(Usage, WrongCommandLinesExit2) {
    const CliResult run = RunCli(GetParam().args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, Not(IsEmpty()));
}

// The table covers a missing or unknown command, a missing, surplus or unknown argument, malformed
// ports, and options that exclude each other or may be given once. An option is checked against
// its command: --port is right for `flash` and wrong for `inspect`. A port number must be a number
// to its end, so 3x is refused and not read as 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Usage,
    ::testing::Values(UsageCase{"no_command", {}}, UsageCase{"unknown_command", {"burn", "a.hex"}},
                      UsageCase{"flash_without_file", {"flash"}},
                      UsageCase{"negative_com_number", {"flash", "--port", "COM-1", "a.hex"}},
                      UsageCase{"network_port_without_tcp_port",
                                {"flash", "--port", "rfc2217://host", "a.hex"}},
                      UsageCase{"number_with_letters", {"flash", "--port", "3x", "a.hex"}},
                      UsageCase{"port_option_without_value", {"flash", "--port"}},
                      UsageCase{"json_and_quiet", {"flash", "--json", "--quiet", "a.hex"}},
                      UsageCase{"unknown_option", {"flash", "--verbose", "a.hex"}},
                      UsageCase{"two_files", {"flash", "a.hex", "b.hex"}},
                      UsageCase{"inspect_without_file", {"inspect"}},
                      UsageCase{"inspect_with_port", {"inspect", "--port", "3", "a.hex"}},
                      UsageCase{"detect_with_argument", {"detect", "extra"}},
                      UsageCase{"demo_with_two_files", {"demo", "a.hex", "b.hex"}},
                      UsageCase{"flash_with_two_record_files",
                                {"flash", "--record", "a.jsonl", "--record", "b.jsonl", "a.hex"}},
                      UsageCase{"station_with_two_record_files",
                                {"station", "--record", "a.jsonl", "--record", "b.jsonl", "a.hex"}},
                      UsageCase{"station_with_two_databases",
                                {"station", "--record", "postgresql://h/a", "--record",
                                 "postgresql://h/b", "a.hex"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Help that was asked for goes to stdout with exit 0, whereas a wrong command line writes to
// stderr with exit 2. Matching substrings leaves the layout of the help free to change.
TEST(Help, HelpExits0AndNamesEveryCommand) {
    const CliResult run = RunCli({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* command : {"flash", "inspect", "detect", "demo"}) {
        EXPECT_THAT(run.out, HasSubstr(command));
    }
}

// The checker the tests rely on must refuse what a strict JSON parser refuses.
TEST(JsonCheck, RefusesInvalidText) {
    // Each text has one fault, so a failure points at one rule: a trailing comma, a missing colon,
    // single quotes, a leading zero, a raw tab in a string, an unknown escape, half a surrogate
    // pair, a repeated key, text after the value. In the raw bytes, C0 AF spells "/" in two bytes
    // where one is enough, ED A0 80 is the surrogate U+D800, and F4 90 80 80 is U+110000, one past
    // the last code point.
    for (const char* bad : {"", "{", "{\"a\":1,}", "{\"a\" 1}", "{'a':1}", "{\"a\":01}",
                            "{\"a\":\"\t\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\xff\"}",
                            "{\"a\":\"\\ud800\"}", "{\"a\":1,\"a\":2}", "{\"a\":tru}", "{} x",
                            // raw UTF-8: overlong forms, a surrogate, past U+10FFFF, cut short
                            "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xE0\x9F\xBF\"}",
                            "{\"a\":\"\xF0\x8F\xBF\xBF\"}", "{\"a\":\"\xED\xA0\x80\"}",
                            "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xE2\x82\"}"}) {
        EXPECT_FALSE(ParseJson(bad)) << bad;
    }
    const std::optional<JsonValue> good = ParseJson(
        R"( {"a":[1,-2.5e3,true,null],"b":"\u00e9\ud83d\ude00\n",)"
        // raw UTF-8 at the edges of the ranges: U+0080, U+07FF, U+D7FF, U+E000, U+10FFFF
        "\"c\":\"\xC2\x80\xDF\xBF\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\"}");
    ASSERT_TRUE(good);
    // The escapes must come out as UTF-8: U+00E9 is C3 A9, and the pair D83D DE00 joins into
    // U+1F600, which is F0 9F 98 80.
    EXPECT_EQ(good->Str("b"), "\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(good->Str("c"), "\xC2\x80\xDF\xBF\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF");
    // Checks sign, fraction and exponent together: -2.5 times 1000. The value is exact in binary
    // floating point, so plain equality is enough.
    EXPECT_EQ(good->Get("a")->array[1].number, -2500);
}

}  // namespace
}  // namespace tamberlow::test
