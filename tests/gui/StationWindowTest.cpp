// The station window (`tamberlow-station`) on a real X display: the real session and window
// against tamberlow-board processes presented as FTDI adapters through the fake sysfs tree and
// device events of the station's command-line tests (tests/cli/FakeUsb.h). What the tiles
// show is read from the widgets; what was kept, from the record file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "FakeUsb.h"
#include "JsonCheck.h"
#include "app/StationSession.h"
#include "station/StationSetup.h"
#include "ui/QtTranslations.h"

namespace tamberlow::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Runs the event loop until `done` holds, up to `seconds`; at the deadline the test fails
// saying what it waited for (`what`), and false is returned.
template <typename Condition>
bool WaitFor(const std::string& what, Condition done, int seconds = 15) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "waited " << seconds << " s in vain for " << what;
            return false;
        }
        QTest::qWait(20);
    }
    return true;
}

// What a tile shows, read from its widgets.
struct TileSeen {
    QString colour;
    QString title;
    QString state;
    QString message;
    QString detail;
    QString label;
    bool bar = false;
};

std::optional<TileSeen> Tile(QWidget& window, const std::string& location) {
    auto* tile = window.findChild<QtStationTile*>(QString::fromStdString("tile:" + location));
    if (tile == nullptr) {
        return std::nullopt;
    }
    return TileSeen{tile->property("colour").toString(),
                    tile->m_title->text(),
                    tile->m_state->text(),
                    tile->m_message->isVisibleTo(tile) ? tile->m_message->text() : QString(),
                    tile->m_detail->isVisibleTo(tile) ? tile->m_detail->text() : QString(),
                    tile->m_label->isVisibleTo(tile) ? tile->m_label->text() : QString(),
                    tile->m_bar->isVisibleTo(tile)};
}

QString ColourOf(QWidget& window, const std::string& location) {
    const std::optional<TileSeen> tile = Tile(window, location);
    return tile ? tile->colour : QString();
}

std::vector<JsonValue> Records(const std::string& path) {
    std::ifstream in(path);
    std::vector<JsonValue> records;
    std::string line;
    while (std::getline(in, line)) {
        if (const std::optional<JsonValue> record = ParseJson(line)) {
            records.push_back(*record);
        }
    }
    return records;
}

station::StationCommandOptions Options(const FakeUsb& usb, const std::string& file) {
    station::StationCommandOptions options;
    options.file = file;
    options.record = usb.Dir().Path("records.jsonl");
    options.operatorName = "Kim";
    options.sysfsRoot = usb.Root() + "/sys";
    options.devRoot = usb.Root() + "/dev";
    options.ueventSocket = usb.Socket();
    return options;
}

// Boards written, one failing, one pulled out mid-write; Enter flashes the idle ones again;
// closing with nothing being written asks nothing.
TEST(StationWindow, TilesShowWrittenFailedAndPulledOutAndTheRecordKeepsTheNames) {
    FakeUsb usb;
    const Bytes image = ImageOfBlocks({40, 40, 40});
    const std::string file = usb.Dir().Write("image.hex", HexText(image));
    const std::string names = usb.Dir().Write("fixture.slots", "1-1.3 1\n1-1.1 2\n1-1.2 3\n");
    Board good(usb.Dir(), {});
    Board rejecting(usb.Dir(), {"--reject", "1:4"});
    Board silent(usb.Dir(), {"--silent-from", "1"});
    station::StationCommandOptions options = Options(usb, file);
    options.slotNames = names;
    StationRefusal refusal;
    const std::unique_ptr<StationSession> session = StationSession::Prepare(options, false, refusal);
    ASSERT_TRUE(session) << refusal.message << refusal.detail;
    QtStationWindow& window = session->Window();
    window.resize(1366, 768);
    window.show();
    session->Start();
    usb.Plug(0, "1-1.3", "FTGOOD", good.Port());
    usb.Plug(1, "1-1.1", "FTREJ", rejecting.Port());
    usb.Plug(2, "1-1.2", "FTSIL", silent.Port());

    ASSERT_TRUE(WaitFor("1 written, 2 failed and 3 being written", [&] {
        return ColourOf(window, "1-1.3") == "green" && ColourOf(window, "1-1.1") == "red" &&
               ColourOf(window, "1-1.2") == "blue";
    })) << ColourOf(window, "1-1.3").toStdString() << ColourOf(window, "1-1.1").toStdString();
    const TileSeen written = *Tile(window, "1-1.3");
    EXPECT_EQ(written.title, "1");
    EXPECT_EQ(written.state, "✔ 완료");
    EXPECT_FALSE(written.bar);
    const TileSeen failed = *Tile(window, "1-1.1");
    EXPECT_EQ(failed.title, "2");
    EXPECT_EQ(failed.state, "✖ 실패");
    EXPECT_EQ(failed.message, "CRC 에러. 파일이 손상되었습니다.");
    EXPECT_THAT(failed.detail.toStdString(), HasSubstr("the block at offset 42 was rejected"));
    const TileSeen writing = *Tile(window, "1-1.2");
    EXPECT_TRUE(writing.bar);
    EXPECT_THAT(writing.state.toStdString(), HasSubstr("쓰는 중"));
    // Ordered by name: 1, 2, 3 on the screen.
    const auto x = [&](const char* location) {
        return window.findChild<QWidget*>(QString("tile:") + location)->mapTo(&window, QPoint()).x();
    };
    EXPECT_LT(x("1-1.3"), x("1-1.1"));
    EXPECT_LT(x("1-1.1"), x("1-1.2"));
    EXPECT_EQ(window.findChild<QLabel*>("counter-0")->text(), "1");
    EXPECT_EQ(window.findChild<QLabel*>("counter-1")->text(), "1");
    EXPECT_THAT(window.findChild<QLabel*>("job")->text().toStdString(),
                HasSubstr("image.hex  " + std::to_string(image.size()) + " bytes  SHA-256 "));

    // Pulled out while it is being written: it fails, and stays failed with its message.
    usb.Unplug(2);
    ASSERT_TRUE(WaitFor("the tile of the board pulled out to turn red",
                        [&] { return ColourOf(window, "1-1.2") == "red"; }));
    EXPECT_EQ(Tile(window, "1-1.2")->message, "오류 : 보드에 문제가 있을 수 있습니다");

    // Enter: the idle slots whose boards are present are flashed again: the good one once
    // more, and the one that failed (its board rejects only its first download), which turns
    // green; the one pulled out is not touched.
    QTest::keyClick(&window, Qt::Key_Return);
    ASSERT_TRUE(WaitFor("a third board written after Enter",
                        [&] { return session->Station().GetTotals().written == 3; }));
    ASSERT_TRUE(WaitFor("slot 2's tile to turn green after Enter",
                        [&] { return ColourOf(window, "1-1.1") == "green"; }));
    EXPECT_EQ(session->Station().GetTotals().failed, 2);
    EXPECT_EQ(ColourOf(window, "1-1.2"), "red");
    EXPECT_EQ(good.Received().size(), 2 * image.size());

    bool asked = false;
    window.confirmClose = [&] { asked = true; return true; };
    window.close();
    ASSERT_TRUE(WaitFor("the window to close", [&] { return !window.isVisible(); }));
    EXPECT_FALSE(asked);  // nothing was being written

    std::vector<std::string> kept;
    for (const JsonValue& record : Records(options.record)) {
        kept.push_back(record.Str("slot_name") + " " + record.Str("slot") + " " +
                       record.Str("outcome") + " " + record.Str("operator"));
    }
    EXPECT_THAT(kept, UnorderedElementsAre("1 1-1.3 written Kim", "1 1-1.3 written Kim",
                                           "2 1-1.1 rejected Kim", "2 1-1.1 written Kim",
                                           "3 1-1.2 no_reply Kim"));
}

// Closing while a board is being written asks first; "no" keeps the window and the board
// going, "yes" interrupts it (recorded as such) and the window closes once the run ended.
TEST(StationWindow, ClosingWhileWritingAsksAndInterrupts) {
    FakeUsb usb;
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({30, 30})));
    Board silent(usb.Dir(), {"--silent-from", "0"});
    StationRefusal refusal;
    const station::StationCommandOptions options = Options(usb, file);
    const std::unique_ptr<StationSession> session = StationSession::Prepare(options, false, refusal);
    ASSERT_TRUE(session);
    QtStationWindow& window = session->Window();
    window.show();
    session->Start();
    usb.Plug(0, "1-1.1", "", silent.Port());
    ASSERT_TRUE(WaitFor("the board to be written (a blue tile)",
                        [&] { return ColourOf(window, "1-1.1") == "blue"; }));

    int asked = 0;
    bool answer = false;
    window.confirmClose = [&] { ++asked; return answer; };
    window.close();
    QTest::qWait(300);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(ColourOf(window, "1-1.1"), "blue");

    answer = true;
    window.close();
    ASSERT_TRUE(WaitFor("the window to close", [&] { return !window.isVisible(); }));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ColourOf(window, "1-1.1"), "amber");
    EXPECT_EQ(Tile(window, "1-1.1")->state, "■ 중단");
    const std::vector<JsonValue> records = Records(options.record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Str("outcome"), "cancelled");
}

// With --scan a board waits for its label; the label typed (as a scanner types it, then
// Enter) goes to it, is shown on its tile and kept in its record. Enter alone flashes nothing,
// and a label too long is refused whole: the tile says so, and nothing starts under a part of
// it.
TEST(StationWindow, AScannedLabelGoesToTheNextBoardAndIntoItsRecord) {
    FakeUsb usb;
    const std::string file = usb.Dir().Write("image.hex", HexText(ImageOfBlocks({16})));
    Board board(usb.Dir(), {});
    const station::StationCommandOptions options = Options(usb, file);
    StationRefusal refusal;
    const std::unique_ptr<StationSession> session = StationSession::Prepare(options, true, refusal);
    ASSERT_TRUE(session);
    QtStationWindow& window = session->Window();
    window.show();
    session->Start();
    usb.Plug(0, "1-1.1", "FTAAAA", board.Port());
    const auto message = [&] {
        const std::optional<TileSeen> tile = Tile(window, "1-1.1");
        return tile ? tile->message.toStdString() : std::string();
    };
    ASSERT_TRUE(WaitFor("the board to ask for its label",
                        [&] { return message() == "라벨을 스캔하십시오"; }))
        << message();
    EXPECT_EQ(ColourOf(window, "1-1.1"), "grey");
    QLineEdit* entry = window.findChild<QLineEdit*>("labelEntry");
    ASSERT_NE(entry, nullptr);
    QTest::keyClick(entry, Qt::Key_Return);  // nothing scanned: nothing starts
    QTest::qWait(200);
    EXPECT_TRUE(board.Received().empty());

    // 200 characters: more than a label may have (station::kLabelLimit).
    QTest::keyClicks(entry, QString(200, QLatin1Char('7')));
    QTest::keyClick(entry, Qt::Key_Return);
    ASSERT_TRUE(WaitFor("the tile to say the label was too long", [&] {
        return message() == "라벨이 너무 깁니다 (128자까지). 다시 스캔하십시오";
    })) << message();
    QTest::qWait(200);
    EXPECT_TRUE(board.Received().empty());
    EXPECT_EQ(ColourOf(window, "1-1.1"), "grey");

    QTest::keyClicks(entry, "SN-2026-0042");
    QTest::keyClick(entry, Qt::Key_Return);
    ASSERT_TRUE(WaitFor("the labelled board written (a green tile)",
                        [&] { return ColourOf(window, "1-1.1") == "green"; }));
    EXPECT_EQ(Tile(window, "1-1.1")->label, "SN-2026-0042");
    window.close();
    ASSERT_TRUE(WaitFor("the window to close", [&] { return !window.isVisible(); }));
    const std::vector<JsonValue> records = Records(options.record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Str("label"), "SN-2026-0042");
}

// Naming mode: each adapter plugged in names the position asked for, and the file is the
// names; a station over that file then shows and records them.
TEST(StationWindow, NamingModeWritesTheNamesFile) {
    FakeUsb usb;
    station::StationCommandOptions options;
    options.nameSlots = usb.Dir().Path("fixture.slots");
    options.sysfsRoot = usb.Root() + "/sys";
    options.devRoot = usb.Root() + "/dev";
    options.ueventSocket = usb.Socket();
    Board a(usb.Dir(), {});
    Board b(usb.Dir(), {});
    std::string error;
    const std::unique_ptr<NamingSession> naming = NamingSession::Start(options, error);
    ASSERT_TRUE(naming) << error;
    naming->Window().show();
    QLabel* prompt = naming->Window().findChild<QLabel*>("prompt");
    EXPECT_EQ(prompt->text(), "슬롯 1에 어댑터를 꽂으십시오");
    usb.Plug(0, "1-1.4", "", a.Port());
    ASSERT_TRUE(WaitFor("the prompt for position 2",
                        [&] { return prompt->text() == "슬롯 2에 어댑터를 꽂으십시오"; }));
    usb.Plug(1, "1-1.2", "", b.Port());
    ASSERT_TRUE(WaitFor("the prompt for position 3",
                        [&] { return prompt->text() == "슬롯 3에 어댑터를 꽂으십시오"; }));
    QTest::mouseClick(naming->Window().findChild<QPushButton*>("done"), Qt::LeftButton);
    EXPECT_FALSE(naming->Window().isVisible());
    const std::optional<station::SlotNames> names =
        station::ReadSlotNamesFile(options.nameSlots, error);
    ASSERT_TRUE(names) << error;
    EXPECT_EQ(names->NameOf("1-1.4"), "1");
    EXPECT_EQ(names->NameOf("1-1.2"), "2");
}

// The naming window leaves a file as it was until a position is named, and never writes
// slot names over a record file: the notice says why, and the records stay.
TEST(StationWindow, NamingNeverReplacesWhatItMayNot) {
    const std::string names = "# tamberlow slot names\n1-1.1\t1\n1-1.2\t2\n1-1.3\t3\n";
    const std::string record =
        "{\"v\":1,\"id\":\"a\",\"station\":\"s\",\"operator\":\"\",\"slot\":\"1-1.1\"}\n";
    struct Case {
        const char* what;
        std::string text;  // the file before
        bool plug;         // an adapter plugged in before the window is closed
        const char* notice;
    };
    for (const Case& c : std::vector<Case>{
             {"closed before any position is named", names, false, ""},
             {"a record file, a position named", record, true, "holds attempt records"},
         }) {
        SCOPED_TRACE(c.what);
        FakeUsb usb;
        station::StationCommandOptions options;
        options.nameSlots = usb.Dir().Write("fixture.slots", c.text);
        options.sysfsRoot = usb.Root() + "/sys";
        options.devRoot = usb.Root() + "/dev";
        options.ueventSocket = usb.Socket();
        Board a(usb.Dir(), {});
        std::string error;
        const std::unique_ptr<NamingSession> naming = NamingSession::Start(options, error);
        ASSERT_TRUE(naming) << error;
        naming->Window().show();
        QLabel* notice = naming->Window().findChild<QLabel*>("notice");
        if (c.plug) {
            usb.Plug(0, "1-1.4", "", a.Port());
            ASSERT_TRUE(WaitFor("a notice after the adapter was plugged in",
                                [&] { return !notice->text().isEmpty(); }));
        }
        EXPECT_THAT(notice->text().toStdString(), HasSubstr(c.notice));
        QTest::mouseClick(naming->Window().findChild<QPushButton*>("done"), Qt::LeftButton);
        std::ifstream in(options.nameSlots, std::ios::binary);
        std::stringstream now;
        now << in.rdbuf();
        EXPECT_EQ(now.str(), c.text);
    }
}

// A file whose hash is not the job's is refused before any board is touched.
TEST(StationWindow, AnImageThatIsNotTheJobsIsRefused) {
    FakeUsb usb;
    station::StationCommandOptions options =
        Options(usb, usb.Dir().Write("image.hex", HexText(ImageOfBlocks({8}))));
    options.expectSha256 = std::string(64, 'a');
    StationRefusal refusal;
    EXPECT_FALSE(StationSession::Prepare(options, false, refusal));
    EXPECT_EQ(refusal.exitCode, 5);
    EXPECT_EQ(refusal.message, "에러 : 파일이 작업의 파일과 다릅니다.");
    EXPECT_THAT(refusal.detail, HasSubstr("no board was touched"));
    EXPECT_FALSE(std::filesystem::exists(options.record) &&
                 std::filesystem::file_size(options.record) > 0);
}

// The job's SHA-256 reaches the check as the window takes a job (--job, or a job chosen from
// the menu): an image that is not the job's is refused at once, naming the job's line, and
// never runs (a station that ran would need a board and a deadline to show the fault).
TEST(StationWindow, TheJobsHashIsCheckedAndItsLineNamed) {
    FakeUsb usb;
    usb.Dir().Write("image.hex", HexText(ImageOfBlocks({8})));
    const std::string job = usb.Dir().Write(
        "line.job", "# line 1\nimage = image.hex\nsha256 = " + std::string(64, 'a') + "\n");
    station::StationCommandOptions options;
    options.jobFile = job;
    ASSERT_EQ(station::FinishStationOptions(options, {}), "");
    StationRefusal refusal;
    EXPECT_FALSE(StationSession::Prepare(options, false, refusal))
        << "the job's SHA-256 did not reach the check: the station would have run";
    EXPECT_EQ(refusal.exitCode, 5);
    EXPECT_EQ(refusal.message, "에러 : 파일이 작업의 파일과 다릅니다.");
    EXPECT_THAT(refusal.detail,
                HasSubstr("expected " + std::string(64, 'a') + " (line 3 of the job " + job + ")"));
}

// What `run` says on stderr.
template <typename Run>
std::string StderrOf(Run run) {
    std::fflush(stderr);
    char path[] = "/tmp/tamberlow-stderr-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    run();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// A record that cannot be kept: the box says why, whole (a window started from the menu has
// no terminal), and what is said on stderr is said by this program, not another.
TEST(StationWindow, ARecordThatCannotBeKeptSaysWhyInTheBox) {
    FakeUsb usb;
    station::StationCommandOptions options =
        Options(usb, usb.Dir().Write("image.hex", HexText(ImageOfBlocks({8}))));
    options.record = usb.Dir().Path("no-such-folder/records.jsonl");
    StationRefusal refusal;
    const std::string said =
        StderrOf([&] { EXPECT_FALSE(StationSession::Prepare(options, false, refusal)); });
    EXPECT_EQ(refusal.exitCode, 2);
    EXPECT_THAT(refusal.message + "\n" + refusal.detail,
                AllOf(HasSubstr("the record cannot be kept"), HasSubstr("no board was touched"),
                      HasSubstr(options.record + ": cannot open it for appending: " +
                                std::strerror(ENOENT))));
    EXPECT_THAT(said, HasSubstr("tamberlow-station: --record " + options.record));
    EXPECT_THAT(said + refusal.message + refusal.detail, Not(HasSubstr("tamberlow-cli")));
}

// Not a check: with TAMBERLOW_STATION_SCREENSHOT=PATH, the window of a 16-slot fixture at
// 1366x768 (written, failed, writing and empty tiles) is saved there, for docs/station.md.
TEST(StationWindow, Screenshot) {
    const char* path = std::getenv("TAMBERLOW_STATION_SCREENSHOT");
    if (path == nullptr) {
        GTEST_SKIP() << "TAMBERLOW_STATION_SCREENSHOT not set";
    }
    FakeUsb usb;
    const std::string file = usb.Dir().Write("firmware-2.3.hex", HexText(ImageOfBlocks(std::vector<int>(60, 250))));
    std::string names;
    for (int k = 0; k < 16; ++k) {
        names += "1-" + std::to_string(k / 4 + 1) + "." + std::to_string(k % 4 + 1) + " " +
                 std::to_string(k + 1) + "\n";
    }
    station::StationCommandOptions options = Options(usb, file);
    options.slotNames = usb.Dir().Write("fixture.slots", names);
    options.operatorName = "김민지";
    std::vector<std::unique_ptr<Board>> boards;
    for (int k = 0; k < 16; ++k) {
        std::vector<std::string> behaviour;
        if (k == 5 || k == 11) behaviour = {"--reject", "20:4"};
        if (k == 2 || k == 9 || k == 14) behaviour = {"--pace", "--silent-from", "40"};
        boards.push_back(std::make_unique<Board>(usb.Dir(), behaviour));
    }
    StationRefusal refusal;
    const std::unique_ptr<StationSession> session = StationSession::Prepare(options, false, refusal);
    ASSERT_TRUE(session);
    QtStationWindow& window = session->Window();
    window.resize(1366, 768);
    window.show();
    session->Start();
    for (int k = 0; k < 16; ++k) {
        usb.Plug(k, "1-" + std::to_string(k / 4 + 1) + "." + std::to_string(k % 4 + 1),
                 "FT" + std::to_string(4711 + k), boards[static_cast<std::size_t>(k)]->Port());
    }
    ASSERT_TRUE(WaitFor("11 boards written and 2 failed", [&] {
        const station::Totals totals = session->Station().GetTotals();
        return totals.written == 11 && totals.failed == 2;
    }, 60));
    usb.Unplug(15);
    QTest::qWait(600);
    ASSERT_TRUE(window.grab().save(path));
    window.confirmClose = [] { return true; };
    window.close();
    ASSERT_TRUE(WaitFor("the window to close", [&] { return !window.isVisible(); }));
}

}  // namespace
}  // namespace tamberlow::test

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    tamberlow::LoadQtTranslations(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
