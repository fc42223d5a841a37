// The station presenter (what every station screen shows), the slot names file, naming mode
// and the job file.
#include "station/StationPresenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "download/FilePath.h"
#include "station/JobFile.h"
#include "station/SlotNames.h"

namespace tamberlow::station {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the baseline slot that the tile cases start from: one fixed place, adapter and start
// time, with just the state chosen by the caller. A case needing more passes the result through
// With, so its row shows what differs from this baseline. A change here reaches nearly every
// expected title and time in the table.
Slot MakeSlot(SlotState state) {
    Slot slot;
    slot.location = "1-1.4";
    slot.adapter = {"1-1.4", "FT4711", "/dev/ttyUSB3"};
    slot.state = state;
    // An adapter counts as present in every state but Gone, so the two fields cannot disagree in a
    // case built here.
    slot.present = state != SlotState::Gone;
    // TileTest presents slots at 52,000 ms, so a slot being written has run for 52,000 - 10,000 =
    // 42,000 ms, which its tile shows as 0:42.
    slot.sinceMs = 10'000;
    return slot;
}

// Builds the result of an attempt whose port did open. The case for a port that would not open
// therefore fills in the slot's result by hand instead. An offset of -1 stands for an attempt that
// did not fail at a certain place.
BoardResult Ended(DownloadEnd end, int acked, int size, int failedOffset = -1) {
    BoardResult result;
    result.opened = true;
    result.download.end = end;
    result.download.ackedBytes = acked;
    result.download.imageSize = size;
    result.download.failedOffset = failedOffset;
    result.startMs = 1'000;
    // The attempt lasts 73,500 - 1,000 = 72,500 ms. The odd half second shows that a tile drops
    // the fraction: the cases expect 1:12, not 1:13.
    result.endMs = 73'500;
    return result;
}

// One row of the tile table: the slot to present, then what each part of its tile must say. A row
// leaves serial and label out because the test derives them from the slot itself.
struct TileCase {
    const char* what;
    Slot slot;
    const char* title;
    const char* stateText;
    TileColour colour;
    bool progress;
    int percent;
    const char* time;
    const char* message;
    const char* detailPart;  // found in the detail; "" : no detail
};

// Takes the slot by value, applies the change to that copy and returns it, so a case can be
// written as a single expression inside the table. The auto parameter lets every row pass its own
// lambda.
Slot With(Slot slot, auto change) {
    change(slot);
    return slot;
}

class TileTest : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileTest, SaysTheStateInAWordASymbolAndAColour) {
    const TileCase& c = GetParam();
    // Just one place has a name. Slots at 1-1.4 therefore fall back to their location as title,
    // while the case that moves its slot to 1-1.2 must get the title 2.
    SlotNames names;
    names.Set("1-1.2", "2");
    const StationPresenter presenter(names);
    // The clock is handed in as an argument, so the running time comes out the same on every run.
    // Moving this value changes the 0:42 expected while writing, but not the 1:12 of ended
    // attempts, which comes from their own start and end.
    const SlotView view = presenter.PresentSlot(c.slot, 52'000);
    EXPECT_EQ(view.title, c.title);
    EXPECT_EQ(view.stateText, c.stateText);
    // The colours are compared by name so that a failed check prints a readable word for both
    // sides.
    EXPECT_EQ(TileColourName(view.colour), TileColourName(c.colour));
    EXPECT_EQ(view.showProgress, c.progress);
    // While writing, the percent is the slot's own (42). After an ended attempt it follows from
    // the acknowledged bytes: 300 of 300 gives 100, and 150 of 300 gives 50. An interrupted
    // attempt shows 0, even though 100 of its 300 bytes were acknowledged.
    EXPECT_EQ(view.percent, c.percent);
    // Waiting and empty places show no time, although MakeSlot gives them a start time too. A port
    // that never opened shows 0:00, since its result has no start or end set.
    EXPECT_EQ(view.time, c.time);
    EXPECT_EQ(view.message, c.message);
    // The empty case needs its own check: HasSubstr with an empty string matches any text, so an
    // unwanted detail would go unnoticed.
    if (*c.detailPart == '\0') {
        EXPECT_EQ(view.detail, "");
    } else {
        EXPECT_THAT(view.detail, HasSubstr(c.detailPart));
    }
    // An empty place shows no adapter, nor the label of the board that left with it.
    const bool gone = c.slot.state == SlotState::Gone;
    // The slot still holds its adapter's serial when it is gone, so the blank has to come from the
    // presenter and not from the test data.
    EXPECT_EQ(view.serial, gone ? "" : c.slot.adapter.serial);
    EXPECT_EQ(view.label, gone ? "" : c.slot.label);
}

// The waiting rows all stay grey with no bar; what they tell apart is the message. Each kind of
// hold has its own sentence, so a new JobHold value that keeps boards waiting needs a row here as
// well as a text in the presenter.
INSTANTIATE_TEST_SUITE_P(
    Slots, TileTest,
    ::testing::Values(
        TileCase{"waiting, unnamed: the location is its title", MakeSlot(SlotState::Waiting),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "", "", ""},
        TileCase{"named", With(MakeSlot(SlotState::Waiting), [](Slot& s) { s.location = "1-1.2"; }),
                 "2", "대기", TileColour::Grey, false, 0, "", "", ""},
        TileCase{"waiting for a scanned label",
                 With(MakeSlot(SlotState::Waiting), [](Slot& s) { s.needsLabel = true; }), "1-1.4",
                 "대기", TileColour::Grey, false, 0, "", "라벨을 스캔하십시오", ""},
        TileCase{"its turn for a label",
                 With(MakeSlot(SlotState::Waiting),
                      [](Slot& s) {
                          s.needsLabel = true;
                          // Turn 1 is the front of the line and gives the same prompt as the row
                          // before, which leaves the turn at its default. The prompt to scan must
                          // not depend on a turn having been set.
                          s.labelTurn = 1;
                      }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "", "라벨을 스캔하십시오", ""},
        TileCase{"third in line for a label: it does not ask for the scan",
                 With(MakeSlot(SlotState::Waiting),
                      [](Slot& s) {
                          s.needsLabel = true;
                          // The turn is shown as it is stored, without an offset: 3 becomes the
                          // third in line. From there the tile tells the operator to wait, so that
                          // a scan is not meant for the wrong board.
                          s.labelTurn = 3;
                      }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "", "3번째로 라벨을 기다립니다", ""},
        TileCase{"its label was too long",
                 With(MakeSlot(SlotState::Waiting),
                      [](Slot& s) {
                          s.needsLabel = true;
                          s.labelTurn = 1;
                          // A refused label replaces the plain prompt even though the slot is
                          // still first in line. The message has to give the limit of 128
                          // characters, or the operator would not know why the scan had no effect.
                          s.labelRefused = true;
                      }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "",
                 "라벨이 너무 깁니다 (128자까지). 다시 스캔하십시오", ""},
        TileCase{"held back by a line's job that is complete",
                 With(MakeSlot(SlotState::Waiting), [](Slot& s) { s.held = JobHold::Complete; }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "", "작업 수량을 모두 썼습니다", ""},
        TileCase{"held back while every unit left is claimed",
                 With(MakeSlot(SlotState::Waiting), [](Slot& s) { s.held = JobHold::AllClaimed; }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "",
                 "남은 수량을 다른 보드가 쓰는 중입니다", ""},
        TileCase{"held back by a retired job",
                 With(MakeSlot(SlotState::Waiting), [](Slot& s) { s.held = JobHold::Retired; }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "", "작업이 종료되었습니다", ""},
        TileCase{"held back by a line without a job",
                 With(MakeSlot(SlotState::Waiting), [](Slot& s) { s.held = JobHold::NoJob; }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "", "라인에 작업이 없습니다", ""},
        TileCase{"held back while the database is away, even when it waits for a label too",
                 With(MakeSlot(SlotState::Waiting),
                      [](Slot& s) {
                          s.held = JobHold::Away;
                          // Both reasons to wait are set at once, and the hold wins: the message
                          // is about the database and does not ask for a scan.
                          s.needsLabel = true;
                      }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "",
                 "DB에 연결할 수 없어 기다립니다", ""},
        TileCase{"held back by a refused revision",
                 With(MakeSlot(SlotState::Waiting),
                      [](Slot& s) { s.held = JobHold::RevisionRefused; }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "",
                 "새 리비전의 파일을 쓸 수 없습니다", ""},
        TileCase{"held back by a unit that could not be settled",
                 With(MakeSlot(SlotState::Waiting),
                      [](Slot& s) { s.held = JobHold::SettleRefused; }),
                 "1-1.4", "대기", TileColour::Grey, false, 0, "",
                 "수량을 정산할 수 없어 멈췄습니다", ""},
        TileCase{"writing: bar, percent, time since it began",
                 With(MakeSlot(SlotState::Writing),
                      [](Slot& s) {
                          s.busy = true;
                          // The same number appears twice on the tile, in the state text and as
                          // the length of the bar, so both must come from this field.
                          s.percent = 42;
                      }),
                 "1-1.4", "쓰는 중 42 %", TileColour::Blue, true, 42, "0:42", "", ""},
        TileCase{"written: the attempt's length, and its board's label",
                 With(MakeSlot(SlotState::Written),
                      [](Slot& s) {
                          // The slot's own percent is not set here. The 100 expected on the tile
                          // has to be worked out from 300 of 300 bytes acknowledged.
                          s.last = Ended(DownloadEnd::Written, 300, 300);
                          s.label = "SN-0042";
                      }),
                 "1-1.4", "✔ 완료", TileColour::Green, false, 100, "1:12", "", ""},
        TileCase{"failed: no reply, with where",
                 With(MakeSlot(SlotState::Failed),
                      [](Slot& s) {
                          s.last = Ended(DownloadEnd::NoReply, 150, 300, 150);
                          // The attempt number goes into the detail beside the offset, giving
                          // "(attempt 2)". The message above it stays the same general sentence
                          // for the operator.
                          s.lastAttempt = 2;
                      }),
                 "1-1.4", "✖ 실패", TileColour::Red, false, 50, "1:12",
                 "오류 : 보드에 문제가 있을 수 있습니다", "offset 150 within 8000 ms (attempt 2)"},
        TileCase{"failed: four rejections",
                 With(MakeSlot(SlotState::Failed),
                      [](Slot& s) { s.last = Ended(DownloadEnd::Rejected, 0, 300, 0); }),
                 "1-1.4", "✖ 실패", TileColour::Red, false, 0, "1:12",
                 "CRC 에러. 파일이 손상되었습니다.", "rejected 4 times in a row"},
        TileCase{"failed: the port would not open, the OS's reason as detail",
                 With(MakeSlot(SlotState::Failed),
                      [](Slot& s) {
                          // With the port closed there are no bytes and no times to report, so
                          // this row expects 0 percent and 0:00. The detail then carries the text
                          // of portError in place of an offset.
                          s.last.opened = false;
                          s.last.portError = {OpenFailure::InUse, 16, "held by minicom (pid 42)"};
                          s.last.download.end = DownloadEnd::PortNotOpen;
                      }),
                 "1-1.4", "✖ 실패", TileColour::Red, false, 0, "0:00",
                 "통신 설정에 문제가 있습니다", "held by minicom"},
        TileCase{"interrupted",
                 With(MakeSlot(SlotState::Interrupted),
                      [](Slot& s) { s.last = Ended(DownloadEnd::Cancelled, 100, 300); }),
                 "1-1.4", "■ 중단", TileColour::Amber, false, 0, "1:12",
                 "다운로드가 중단되었습니다.", ""},
        TileCase{"gone: an empty place, its failure and its board's label no longer shown",
                 With(MakeSlot(SlotState::Gone),
                      [](Slot& s) {
                          // The old failure and label are left in the slot on purpose. Presenting
                          // must go by the state first, or the next operator would see a red
                          // result on an empty place.
                          s.last = Ended(DownloadEnd::Rejected, 0, 300, 0);
                          s.label = "SN-0042";
                      }),
                 "1-1.4", "빈 자리", TileColour::Empty, false, 0, "", "", ""}),
    [](const ::testing::TestParamInfo<TileCase>& info) {
        // GoogleTest accepts just letters, digits and underscores in a parameter name. The
        // descriptions hold spaces and colons, so the index is used instead.
        return "case" + std::to_string(info.index);
    });

TEST(StationPresenterTest, TilesAreOrderedByTitleAsAFixtureCountsThem) {
    SlotNames names;
    names.Set("1-1.1", "10");
    names.Set("1-1.2", "2");
    names.Set("1-1.3", "1");
    std::vector<Slot> slots;
    // The titles arrive as 10, 2, 1, 3-2 and 1-1.9, which is not the expected order, so the
    // presenter has to sort them. Plain text order would fail too, as it puts 10 before 2.
    for (const char* location : {"1-1.1", "1-1.2", "1-1.3", "3-2", "1-1.9"}) {
        Slot slot;
        slot.location = location;
        slots.push_back(slot);
    }
    std::vector<std::string> titles;
    for (const SlotView& view : StationPresenter(names).PresentSlots(slots, 0)) {
        titles.push_back(view.title);
    }
    // Digits by value, and an unnamed slot among them by its location.
    EXPECT_THAT(titles, ElementsAre("1", "1-1.9", "2", "3-2", "10"));
    // A run of digits counts as a number even after other text: 9 comes before 10, although the
    // character 9 sorts after 1.
    EXPECT_TRUE(SlotTitleBefore("slot 9", "slot 10"));
    EXPECT_TRUE(SlotTitleBefore("A", "B"));
    // Equal values with different leading zeros come before each other in neither direction. A
    // comparison used for sorting must keep this rule, since answering yes both ways would make
    // std::sort undefined.
    EXPECT_FALSE(SlotTitleBefore("07", "7"));
    EXPECT_FALSE(SlotTitleBefore("7", "07"));
}

// One row of the counter table. An empty waiting value means that no records are counted and the
// fifth counter is absent; a value of 0 still shows that counter, without an alert.
struct CounterCase {
    const char* name;
    Totals totals;
    std::optional<std::size_t> waiting;
    const char* line;
    std::vector<bool> alerts;
};

class CounterTest : public ::testing::TestWithParam<CounterCase> {};

// Checks the separate counters and the one line of text made from them. Comparing the whole list
// of alerts also fixes how many counters there are and their order: written, failed, yield, rate
// per hour and, when counted, records waiting.
TEST_P(CounterTest, CountersAndTheirLine) {
    const CounterCase& c = GetParam();
    const CountersView view = StationPresenter().PresentCounters(c.totals, c.waiting);
    EXPECT_EQ(view.line, c.line);
    std::vector<bool> alerts;
    for (const CounterView& counter : view.counters) {
        alerts.push_back(counter.alert);
    }
    EXPECT_EQ(alerts, c.alerts);
}

// Yield is written / (written + failed): 12 of 13 gives 92.3 %, and with neither there is a dash
// instead of a division by zero. The rate is scaled to an hour: 12 in 600,000 ms gives 72. Two
// boards in 5 seconds are counted over a full minute and give 120, where the true span would give
// 1440. In these rows any failure raises the alert on both the failed count and the yield.
INSTANTIATE_TEST_SUITE_P(
    Totals, CounterTest,
    ::testing::Values(
        // Nothing yet: no yield (no board has ended), no rate.
        CounterCase{"NothingYet",
                    {},
                    std::nullopt,
                    "완료 0  실패 0  수율 —  시간당 0",
                    {false, false, false, false}},
        // Boards being written, or interrupted, have not ended one way or the other.
        CounterCase{"OnlyRunningAndInterrupted",
                    {.interrupted = 1, .running = 2, .firstStartMs = 0, .nowMs = 5'000},
                    std::nullopt,
                    "완료 0  실패 0  수율 —  시간당 0",
                    {false, false, false, false}},
        CounterCase{"OneFailed",
                    {.failed = 1, .firstStartMs = 0, .nowMs = 5'000},
                    std::nullopt,
                    "완료 0  실패 1  수율 0.0 %  시간당 0",
                    {false, true, true, false}},
        // 12 written, 1 failed in 10 minutes; records counted and waiting.
        CounterCase{"WrittenFailedAndWaiting",
                    {.written = 12, .failed = 1, .firstStartMs = 0, .nowMs = 600'000},
                    3u,
                    "완료 12  실패 1  수율 92.3 %  시간당 72  DB 대기 3",
                    {false, true, true, false, true}},
        // Interrupted boards count neither way; within the first minute a minute is counted.
        CounterCase{"InterruptedWithinTheFirstMinute",
                    {.written = 2, .interrupted = 1, .firstStartMs = 0, .nowMs = 5'000},
                    0u,
                    "완료 2  실패 0  수율 100.0 %  시간당 120  DB 대기 0",
                    {false, false, false, false, false}}),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

TEST(StationPresenterTest, TheJobLine) {
    const StationPresenter presenter;
    const JobView job = presenter.PresentJob(
        {"/srv/images/firmware-2.3.hex", 29694,
         "1a2b3c4d5e6f77889900aabbccddeeff00112233445566778899aabbccddeeff", "Kim", ""});
    // The folder is dropped and the file name alone is kept for the screen.
    EXPECT_EQ(job.image, "firmware-2.3.hex");
    // Just the first 12 of the 64 hash digits are shown, here and in the line below.
    EXPECT_EQ(job.sha256, "1a2b3c4d5e6f");
    EXPECT_EQ(job.line, "firmware-2.3.hex  29,694 bytes  SHA-256 1a2b3c4d5e6f  작업자 Kim");
    // An empty hash or operator leaves the line together with its caption and its spacing, so no
    // dangling "SHA-256" remains. A size below 1,000 gets no separator.
    EXPECT_EQ(presenter.PresentJob({"a.hex", 12, "", "", ""}).line, "a.hex  12 bytes");
}

// Builds a job that is running normally and then applies the change of one case. No hold is set,
// so the unchanged job must give a counter and no lines of explanation.
JobState LineJob(auto change) {
    JobState job;
    job.line = "L3";
    job.revision = 4;
    // After the first figure come the target, the units written and the units claimed now. Here
    // 4711 + 3 = 4714 is below 5000, so units are left to start and nothing has to wait.
    job.count = LineCount{4, 5000, 4711, 3};
    change(job);
    return job;
}

// One row of the line job table: the job's state, the expected counter and the sentences below it
// in the order they are shown.
struct LineJobCase {
    const char* name;
    JobState job;
    const char* units;  // the counter's value; "" : no counter
    bool alert;
    std::vector<std::string> lines;
};

// GoogleTest finds this function through the type's namespace and calls it to print a parameter.
// Without it, a case would be printed as a dump of its bytes.
void PrintTo(const LineJobCase& c, std::ostream* out) {
    *out << c.name;
}

class LineJobTest : public ::testing::TestWithParam<LineJobCase> {};

TEST_P(LineJobTest, TheJobItsCountAndWhyBoardsWait) {
    const LineJobCase& c = GetParam();
    SlotNames names;
    // One of the two slots named in the hold texts has a name and the other has not, so the
    // sentences must read "slot 3" for 1-1.3 but "slot 1-1.9" for the unnamed place.
    names.Set("1-1.3", "3");
    const LineJobView view = StationPresenter(names).PresentLineJob(c.job);
    // A station without a line shows no job at all. For the others the heading takes the revision
    // the job is on, not one that was refused: with revision 5 refused it still reads "L3 rev 4".
    EXPECT_EQ(view.job, c.job.line.empty() ? "" : "L3 rev " + std::to_string(c.job.revision));
    if (*c.units == '\0') {
        // No counter is different from a counter with an empty text: the view must hold no value
        // here, both when the job has no target and when its figures are not known yet.
        EXPECT_EQ(view.units, std::nullopt);
    } else {
        // This one is an ASSERT because the next lines read through the optional; going on without
        // a value would be undefined.
        ASSERT_TRUE(view.units.has_value());
        EXPECT_EQ(view.units->caption, "수량");
        EXPECT_EQ(view.units->value, c.units);
        EXPECT_EQ(view.units->alert, c.alert);
    }
    EXPECT_EQ(view.lines, c.lines);
}

// Among these holds, Complete and SettleRefused raise the alert on the counter; the others explain
// the wait in their lines and leave the counter calm. Without a target there is no counter, even
// with 12 units written.
INSTANTIATE_TEST_SUITE_P(
    Jobs, LineJobTest,
    ::testing::Values(
        LineJobCase{"NoLine", {}, "", false, {}},
        LineJobCase{"Counting", LineJob([](JobState&) {}), "4711 / 5000", false, {}},
        LineJobCase{"NotCounted",
                    LineJob([](JobState& j) { j.count = LineCount{4, std::nullopt, 12, 0}; }),
                    "", false, {}},
        LineJobCase{"FiguresNotKnownYet", LineJob([](JobState& j) { j.count.reset(); }), "",
                    false, {}},
        LineJobCase{"Complete",
                    LineJob([](JobState& j) {
                        j.count = LineCount{4, 5000, 5000, 0};
                        j.hold = JobHold::Complete;
                    }),
                    "5000 / 5000", true,
                    {"L3 rev 4: 5000 / 5000 written: the job is complete; no board is started"}},
        LineJobCase{"AllClaimed",
                    LineJob([](JobState& j) {
                        // 4998 written + 2 claimed = 5000, so no unit is free although the target
                        // is not reached. The counter shows the written units alone, and the line
                        // adds the claimed ones, since one of those may still be given back.
                        j.count = LineCount{4, 5000, 4998, 2};
                        j.hold = JobHold::AllClaimed;
                    }),
                    "4998 / 5000", false,
                    {"L3 rev 4: 4998 / 5000 written, 2 claimed now: a board waits until a unit "
                     "is freed"}},
        LineJobCase{"ARevisionTakenAndRetired",
                    LineJob([](JobState& j) {
                        // The revision taken and the hold are two separate notices, each with its
                        // own time and person. Both are shown, the revision first, so a later hold
                        // does not hide the change.
                        j.takenRevision = 4;
                        j.takenAt = "2026-12-18 13:05";
                        j.takenBy = "kim";
                        j.hold = JobHold::Retired;
                        j.when = "2026-12-18 14:00";
                        j.who = "lee";
                    }),
                    "4711 / 5000", false,
                    {"L3: revision 4 published (2026-12-18 13:05, by kim): taken from the next "
                     "board",
                     "the job of line L3 was retired (2026-12-18 14:00, by lee): no board is "
                     "started"}},
        LineJobCase{"NoJob", LineJob([](JobState& j) { j.hold = JobHold::NoJob; }),
                    "4711 / 5000", false, {"line L3 has no job: no board is started"}},
        LineJobCase{"AwayWithAUnit",
                    LineJob([](JobState& j) {
                        j.hold = JobHold::Away;
                        j.holdSlot = "1-1.3";
                        // This flag chooses the sentence: the slot already has a claimed unit and
                        // may finish it before it waits. The next case leaves the flag unset, and
                        // its slot waits at once.
                        j.holdSlotGoesOn = true;
                    }),
                    "4711 / 5000", false,
                    {"the database cannot be reached: slot 3 goes on with its claimed unit, "
                     "then waits"}},
        LineJobCase{"AwayWithoutAUnit",
                    LineJob([](JobState& j) {
                        j.hold = JobHold::Away;
                        j.holdSlot = "1-1.9";
                    }),
                    "4711 / 5000", false,
                    {"the database cannot be reached: slot 1-1.9 has no unit claimed; it waits "
                     "for the database"}},
        LineJobCase{"RevisionWhoseImageIsNotItsHash",
                    LineJob([](JobState& j) {
                        j.hold = JobHold::RevisionRefused;
                        // The refused revision is kept apart from the job's own, which stays at 4.
                        // The text names 5, while the counter goes on showing the figures of the
                        // job in force.
                        j.refusedRevision = 5;
                        // A refused revision has three possible explanations. Two hashes give the
                        // mismatch sentence, imageHasNoData gives the one about flash data, and an
                        // error text gives "cannot be loaded". These three cases set one kind
                        // each.
                        j.imageSha256 = std::string(64, 'a');
                        j.storedSha256 = std::string(64, 'b');
                    }),
                    "4711 / 5000", false,
                    // Both hashes whole: the line is longer than any fixed buffer would take.
                    {"revision 5 of line L3: its stored image does not match its hash (SHA-256 " +
                     std::string(64, 'a') + ", stored " + std::string(64, 'b') +
                     "): no board is started"}},
        LineJobCase{"RevisionWithoutFlashData",
                    LineJob([](JobState& j) {
                        j.hold = JobHold::RevisionRefused;
                        j.refusedRevision = 5;
                        j.imageHasNoData = true;
                    }),
                    "4711 / 5000", false,
                    {"revision 5 of line L3: its image holds no flash data: no board is started"}},
        LineJobCase{"RevisionNotLoaded",
                    LineJob([](JobState& j) {
                        j.hold = JobHold::RevisionRefused;
                        j.refusedRevision = 5;
                        // libpq's words may run long (one line per host it tried).
                        j.error = std::string(300, 'e') + " server closed the connection";
                    }),
                    "4711 / 5000", false,
                    {"revision 5 of line L3 cannot be loaded: " + std::string(300, 'e') +
                     " server closed the connection: no board is started"}},
        LineJobCase{"SettleRefused",
                    LineJob([](JobState& j) {
                        j.hold = JobHold::SettleRefused;
                        // The error text is passed on word for word after a fixed opening.
                        j.error = "unit 3 was claimed by another station";
                    }),
                    "4711 / 5000", true,
                    {"the unit cannot be settled: unit 3 was claimed by another station"}}),
    [](const ::testing::TestParamInfo<LineJobCase>& info) { return std::string(info.param.name); });

// The list of colours is written out by hand, so a new TileColour has to be added here before it
// is compared with the others.
TEST(StationPresenterTest, ColoursDifferAndAmberTakesDarkText) {
    const std::vector<TileColour> all{TileColour::Grey, TileColour::Blue,  TileColour::Green,
                                      TileColour::Red,  TileColour::Amber, TileColour::Empty};
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Starting after i compares each pair once and never a colour with itself; six colours
        // make 15 pairs.
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            EXPECT_FALSE(TileBackground(all[i]) == TileBackground(all[j]));
        }
    }
    // Amber is a light background, so it takes near-black text, where red takes white.
    EXPECT_EQ(TileForeground(TileColour::Amber), (Rgb{0x11, 0x11, 0x11}));
    EXPECT_EQ(TileForeground(TileColour::Red), (Rgb{0xff, 0xff, 0xff}));
}

// One text and the exact error it must give. The slot names tests and the job file tests both use
// this type, but each accepts its own contents, so an empty error means "parsed into the values
// that the test spells out".
struct TextFileCase {
    const char* name;
    const char* text;
    const char* error;  // "" : accepted
};

// A named function rather than a lambda, because both suites for text files pass it. The names in
// a table must be unique and free of spaces for GoogleTest to register them.
std::string TextFileCaseName(const ::testing::TestParamInfo<TextFileCase>& info) {
    return info.param.name;
}

class SlotNamesFileTest : public ::testing::TestWithParam<TextFileCase> {};

// An accepted text is checked twice: for the names it gives, and by formatting those names and
// parsing the result again. A refused text must give no names at all, not the part read before the
// bad line.
TEST_P(SlotNamesFileTest, ParsesOrRefusesWithTheLine) {
    std::string error;
    const std::optional<SlotNames> names = ParseSlotNames(GetParam().text, error);
    if (*GetParam().error == '\0') {
        ASSERT_TRUE(names) << error;
        // Spaces and tabs around the location and the name are dropped, while the space inside the
        // name stays, so a name reaches to the end of its line.
        EXPECT_EQ(names->NameOf("1-1.4"), "Position 3");
        EXPECT_EQ(names->NameOf("1-1.1"), "1");
        // An unknown location gives an empty name rather than an error.
        EXPECT_EQ(names->NameOf("9-9"), "");
        std::string again;
        const std::optional<SlotNames> back = ParseSlotNames(FormatSlotNames(*names), again);
        ASSERT_TRUE(back) << again;
        // The entries are compared, not the texts: comments, blank lines and spacing of the first
        // file need not come back.
        EXPECT_EQ(back->Entries(), names->Entries());
    } else {
        EXPECT_FALSE(names);
        EXPECT_EQ(error, GetParam().error);
    }
}

// Lines and columns count from 1: in "1-1.2 " the six characters put the control byte in column 7.
// A repeated location or name is reported at its second line, in the spelling used there. The byte
// order mark is a string literal of its own because a hex escape takes in every hex digit that
// follows, and the location begins with one.
INSTANTIATE_TEST_SUITE_P(
    Files, SlotNamesFileTest,
    ::testing::Values(TextFileCase{"CommentsBlankLinesAndCrlf",
                                   "# names\n\n1-1.1 1\r\n  1-1.4\t Position 3  \n", ""},
                      TextFileCase{"LastLineWithoutLineFeed", "1-1.1 1\n1-1.4 Position 3", ""},
                      // Notepad's "UTF-8 with BOM": the mark is not part of the first location.
                      TextFileCase{"ByteOrderMark",
                                   "\xEF\xBB\xBF"
                                   "1-1.1 1\r\n1-1.4 Position 3\r\n",
                                   ""},
                      TextFileCase{"NoName", "1-1.1 1\n1-1.4\n",
                                   "line 2: \"1-1.4\" has no name (LOCATION NAME)"},
                      TextFileCase{"LocationTwice", "1-1.1 1\n1-1.1 2\n",
                                   "line 2: the location 1-1.1 is named twice"},
                      TextFileCase{"LocationTwiceInAnotherCase", "0x300A 1\n0x300a 2\n",
                                   "line 2: the location 0x300a is named twice"},
                      TextFileCase{"NameTwice", "1-1.1 1\n1-1.2 1\n",
                                   "line 2: the name \"1\" is given to two locations"},
                      TextFileCase{"ControlCharacter", "1-1.1 1\n1-1.2 \x01\n",
                                   "line 2, column 7: a control character (0x01)"},
                      TextFileCase{"NotUtf8", "1-1.1 \xc0\xaf\n",
                                   "line 1, column 7: not UTF-8 text (byte 0xC0)"}),
    TextFileCaseName);

TEST(SlotNamesTest, ALocationIsFoundWhateverItsCase) {
    // Windows' location ids are hex; a names file typed by hand may spell them either way.
    std::string error;
    // The two lines differ in more than the digits: the second has a capital X in its prefix, and
    // that must not matter either.
    const std::optional<SlotNames> names = ParseSlotNames("0x300a 1\n0X2131 2\n", error);
    ASSERT_TRUE(names) << error;
    EXPECT_EQ(names->NameOf("0x300A"), "1");
    EXPECT_EQ(names->NameOf("0x2131"), "2");
    EXPECT_EQ(names->NameOf("0x300B"), "");
    // The whole location has to match; a longer one that merely begins with a known location has
    // no name.
    EXPECT_EQ(names->NameOf("0x300A0"), "");
}

// Feeds adapter events to the naming mode one by one. The events build on each other, because
// which position is named next depends on those named before, so their order must be kept.
TEST(SlotNamingTest, EachPlugInNamesTheNextPosition) {
    SlotNaming naming(3);
    EXPECT_EQ(naming.Prompt(), "슬롯 1에 어댑터를 꽂으십시오");
    // Makes the event of an adapter plugged in. By default it counts as plugged in while naming
    // runs; atStart marks one that was already there at the start.
    const auto appeared = [](const char* location, bool atStart = false) {
        return AdapterEvent{AdapterChange::Appeared, {location, "", "/dev/ttyUSB0"}, atStart};
    };
    // An adapter that was there from the start uses up no position: the operator did not plug it
    // in to answer the prompt. An adapter pulled out is ignored in the same way, and the prompt
    // stays at position 1.
    EXPECT_EQ(naming.OnAdapterEvent(appeared("1-1.9", true)), SlotNaming::Step::Ignored);
    EXPECT_EQ(naming.OnAdapterEvent({AdapterChange::Gone, {"1-1.2", "", ""}, false}),
              SlotNaming::Step::Ignored);
    EXPECT_EQ(naming.OnAdapterEvent(appeared("1-1.2")), SlotNaming::Step::Named);
    EXPECT_EQ(naming.LastNamed(), (std::pair<std::string, std::string>{"1-1.2", "1"}));
    EXPECT_EQ(naming.Prompt(), "슬롯 2에 어댑터를 꽂으십시오");
    // The same place again: it keeps its name, and position 2 is still asked for.
    EXPECT_EQ(naming.OnAdapterEvent(appeared("1-1.2")), SlotNaming::Step::AlreadyNamed);
    EXPECT_EQ(naming.Current(), "2");
    EXPECT_EQ(naming.OnAdapterEvent(appeared("1-1.1")), SlotNaming::Step::Named);
    // The third of three positions returns Done at once, not Named first, so a caller that waits
    // for Named alone would miss the last name.
    EXPECT_EQ(naming.OnAdapterEvent(appeared("1-1.3")), SlotNaming::Step::Done);
    EXPECT_TRUE(naming.Done());
    EXPECT_EQ(naming.Prompt(), "모든 슬롯의 이름을 정했습니다.");
    EXPECT_EQ(naming.Names().NameOf("1-1.3"), "3");
    // Once all positions are named, a further adapter gets Done again and no name. The count below
    // confirms this: three entries, with neither 1-1.7 nor the 1-1.9 from the start among them.
    EXPECT_EQ(naming.OnAdapterEvent(appeared("1-1.7")), SlotNaming::Step::Done);
    EXPECT_EQ(naming.Names().Entries().size(), 3u);
}

TEST(SlotNamingTest, TheFileIsWrittenWholeAndReadBack) {
    // The process id in the folder's name keeps test runs at the same time apart. The folder must
    // hold nothing else, as its files are counted below.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tamberlow-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = Utf8FromPath(dir / "fixture.slots");
    SlotNames names;
    names.Set("1-1.2", "1");
    // A name with Korean letters and a space inside has to come back from the file unchanged.
    names.Set("1-1.1", "두 번째");
    std::string error;
    ASSERT_TRUE(WriteSlotNamesFile(path, names, error)) << error;
    const std::optional<SlotNames> back = ReadSlotNamesFile(path, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->Entries(), names.Entries());
    // A default directory_iterator is the end of any listing, so the distance is the number of
    // entries in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1)
        << "the names file alone: no temporary file left beside it";
    EXPECT_FALSE(ReadSlotNamesFile((dir / "missing").string(), error));
    // The error gives the path and then, after a colon, a reason, so it says which file could not
    // be read.
    EXPECT_THAT(error, HasSubstr("missing: "));
    std::filesystem::remove_all(dir);
}

// Written in small letters, while the accepted job files below spell the same hash in capitals.
// The comparison passes just when the parser turns it into small letters.
const char* const kSha = "3f1c000000000000000000000000000000000000000000000000000000000abc";

class JobFileTest : public ::testing::TestWithParam<TextFileCase> {};

// An accepted job must fill every field checked here, and a refused one returns no job at all. The
// folder passed to ParseJob takes the place of the job file's own, so no file is read from disk.
TEST_P(JobFileTest, ParsesOrRefusesWithTheLine) {
    std::string error;
    const std::optional<Job> job = ParseJob(GetParam().text, "/srv/line1", error);
    if (*GetParam().error == '\0') {
        ASSERT_TRUE(job) << error;
        // Relative paths are taken from the job's folder, joined as the OS joins them.
        EXPECT_EQ(std::filesystem::path(job->image),
                  std::filesystem::path("/srv/line1/images/fw.hex"));
        EXPECT_EQ(job->sha256, kSha);
        // An absolute path is kept as it is and is not joined to the job's folder.
        EXPECT_EQ(job->slotNames, "/etc/fixture.slots");
        EXPECT_EQ(std::filesystem::path(job->record),
                  std::filesystem::path("/srv/line1/records.jsonl"));
        EXPECT_EQ(job->recordDatabase, "postgresql://line1@db/production");
        // The spaces around the value are dropped and the one within it stays.
        EXPECT_EQ(job->operatorName, "Kim Minji");
    } else {
        EXPECT_FALSE(job);
        EXPECT_EQ(error, GetParam().error);
    }
}

// An error found on a line is reported before anything missing from the whole file: several
// refused texts lack a sha256 too, yet the error is about their line. A missing sha256 has no line
// number, as it is known just at the end. The refused connection string is not quoted in its
// error, so its password does not appear there. In the last row "image = a" fills nine columns,
// which puts the control byte in column 10.
INSTANTIATE_TEST_SUITE_P(
    Files, JobFileTest,
    ::testing::Values(
        TextFileCase{"Accepted",
                     "# job\nimage = images/fw.hex\nsha256 = "
                     "3F1C000000000000000000000000000000000000000000000000000000000ABC\n"
                     "slot-names=/etc/fixture.slots\nrecord = records.jsonl\n"
                     "record = postgresql://line1@db/production\n  operator =  Kim Minji \n",
                     ""},
        // Notepad's "UTF-8 with BOM", Korean paths and CRLF, as a Windows user saves a job.
        TextFileCase{"AcceptedWithByteOrderMark",
                     "\xEF\xBB\xBF"
                     "image = images/fw.hex\r\nsha256 = "
                     "3F1C000000000000000000000000000000000000000000000000000000000ABC\r\n"
                     "slot-names=/etc/fixture.slots\r\nrecord = records.jsonl\r\n"
                     "record = postgresql://line1@db/production\r\noperator = Kim Minji\r\n",
                     ""},
        TextFileCase{"NoSha256", "image = a.hex\n",
                     "no sha256 (sha256 = the image's 64 hex digits): a job "
                     "is locked to one image"},
        TextFileCase{"ShortSha256", "sha256 = 3f1c\nimage = a.hex\n",
                     "line 1: sha256 is not 64 hex digits"},
        TextFileCase{"ImageTwice", "image = a.hex\nimage = b.hex\n",
                     "line 2: image is given twice"},
        TextFileCase{"NotKeyValue", "image a.hex\n", "line 1: not \"key = value\""},
        TextFileCase{"UnknownKey", "image = a.hex\nshell = rm -rf /\n",
                     "line 2: unknown key \"shell\" (image, sha256, slot-names, record, "
                     "operator)"},
        TextFileCase{"RecordAsKeyValueConnectionString",
                     "record = host=db password=pa55 dbname=records\n",
                     "line 1: record: a key=value connection string (host=... dbname=...) is "
                     "not taken: write the server as a postgresql:// URI, e.g. "
                     "postgresql://station@db.example/records"},
        TextFileCase{"SecondRecordFile", "record = a.jsonl\nrecord = b.jsonl\n",
                     "line 2: a second record file"},
        TextFileCase{"EmptyOperator", "operator =\n", "line 1: operator has no value"},
        TextFileCase{"ControlCharacter", "image = a\x1b[2J.hex\n",
                     "line 1, column 10: a control character (0x1B)"}),
    TextFileCaseName);

}  // namespace
}  // namespace tamberlow::station
