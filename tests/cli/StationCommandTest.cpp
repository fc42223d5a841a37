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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliProcess.h"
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

// A tamberlow-board process and every byte of every block it received.
class Board {
public:
    Board(const TempDir& dir, const std::vector<std::string>& options) {
        static int counter = 0;
        m_record = dir.Path("board-" + std::to_string(counter++) + ".txt");
        std::vector<std::string> command{TAMBERLOW_BOARD_PROGRAM, "--quiet", "--stay",
                                         "--record", m_record};
        command.insert(command.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(command);
        m_port = m_process->FirstLine(std::chrono::seconds(5));
    }
    const std::string& Port() const { return m_port; }
    Bytes Received() const {
        Bytes all;
        std::ifstream in(m_record);
        unsigned value = 0;
        while (in >> std::hex >> value) {
            all.push_back(static_cast<std::uint8_t>(value));
        }
        return all;
    }

private:
    std::string m_record;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_port;
};

// The fake USB side: adapters plugged in and pulled out at locations.
class FakeUsb {
public:
    FakeUsb() { fs::create_directories(Root() + "/sys/class/tty"); fs::create_directories(Root() + "/dev"); }

    // An FTDI adapter at `location` whose port ttyUSBk leads to `port`; the event is sent
    // only with `announce` (one plugged in before the station starts needs none).
    void Plug(int k, const std::string& location, const std::string& serial,
              const std::string& port, bool announce = true) {
        const std::string tty = "ttyUSB" + std::to_string(k);
        const fs::path usb = Root() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + location;
        const fs::path dir = usb / (location + ":1.0") / tty;
        fs::create_directories(dir);
        std::ofstream(usb / "idVendor") << "0403\n";
        if (!serial.empty()) {
            std::ofstream(usb / "serial") << serial << "\n";
        }
        fs::create_directories(Root() + "/sys/class/tty/" + tty);
        fs::create_directory_symlink(dir, Root() + "/sys/class/tty/" + tty + "/device");
        fs::create_symlink(port, Root() + "/dev/" + tty);
        if (announce) {
            Send("add", tty);
        }
    }
    void Unplug(int k) {
        const std::string tty = "ttyUSB" + std::to_string(k);
        fs::remove_all(fs::canonical(Root() + "/sys/class/tty/" + tty + "/device"));
        fs::remove_all(Root() + "/sys/class/tty/" + tty);
        fs::remove(Root() + "/dev/" + tty);
        Send("remove", tty);
    }
    void Send(const std::string& action, const std::string& tty) {
        const std::string message = action + "@/devices/x/" + tty + "/tty/" + tty +
                                    std::string(1, '\0') + "ACTION=" + action + '\0' +
                                    "SUBSYSTEM=tty" + '\0' + "DEVNAME=" + tty + '\0';
        // The station binds the socket once it watches.
        for (int k = 0; k < 500 && !fs::exists(Socket()); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Socket().c_str());
        EXPECT_EQ(::sendto(fd, message.data(), message.size(), 0,
                           reinterpret_cast<sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(message.size()));
        ::close(fd);
    }
    CliOptions Env(bool stdinPipe = false) const {
        return {.env = {{"TAMBERLOW_SYSFS_ROOT", Root() + "/sys"},
                        {"TAMBERLOW_DEV_ROOT", Root() + "/dev"},
                        {"TAMBERLOW_UEVENT_SOCKET", Socket()}},
                .stdinPipe = stdinPipe};
    }
    std::string Root() const { return m_dir.Path("usb"); }
    std::string Socket() const { return Root() + "/uevents"; }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
};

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
    const CliResult result = RunCli(
        {"station", "--expect-sha256", std::string(64, 'a'), file}, usb.Env());
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_THAT(result.err, HasSubstr("is not the image expected"));
    EXPECT_TRUE(a.Received().empty());
}

TEST(StationCommand, SlotWaitForNewEnterAndLimit) {
    FakeUsb usb;
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({20, 20})));
    Board a(usb.Dir(), {});
    Board other(usb.Dir(), {});
    usb.Plug(0, "1-1.1", "FTAAAA", a.Port(), false);

    CliProcess station({"station", "--slot", "1-1.1", "--wait-for-new", "--limit", "1", file},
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
    const CliResult result = RunCli({"station", file}, usb.Env());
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
