// StationPresenter: what the station's screens show of its slots, counters and job.
//
// The station core (Station.h) keeps slots and counters as values; this unit turns them into
// what is shown, once, for every screen: the terminal table of `tamberlow-cli station`
// (cli/StationView.cpp), the Qt window of `tamberlow-station` (ui/QtStationWindow.h) and the
// Win32 window of TamberlowStation.exe. The windows only draw these values: a tile's title,
// its state in a word and a symbol, its colour class, a bar while writing, the time, the
// system's message and the English detail line. So one test table covers all three.
//
// A tile, by its slot's state (the texts live in messages/Messages.h, StationText):
//   waiting      grey    "대기"                  (with a line's job, a board held back says
//                                                why: "작업 수량을 모두 썼습니다", ...;
//                                                with --scan and no label yet, it does not
//                                                start: the board whose turn it is says
//                                                "라벨을 스캔하십시오", or that its label was
//                                                too long; the others their place in line,
//                                                "2번째로 라벨을 기다립니다")
//   writing      blue    "쓰는 중 42 %" + bar    time since the attempt began
//   written      green   "✔ 완료"                the attempt's time
//   failed       red     "✖ 실패"                the attempt's time, the system's message and
//                                                the English detail; it stays so until its
//                                                board is taken out or flashed again
//   interrupted  amber   "■ 중단"                the attempt's time and the system's message
//   gone         empty   "빈 자리"               (dark: no adapter in the slot)
// State is never told by colour alone: the word and the symbol say it too.
//
// Texts are UTF-8. Colours are given as RGB so that every window paints the same shade;
// the foreground is chosen for contrast on that background.
//
// Threads: a presenter holds only the slot names; its members are const and may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/SlotNames.h"
#include "station/Station.h"

namespace tamberlow::station {

// The colour class of a tile: what the background says at a glance.
enum class TileColour { Grey, Blue, Green, Red, Amber, Empty };

// "grey", "blue", "green", "red", "amber", "empty": stable names (tests, style sheets).
std::string_view TileColourName(TileColour colour);

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The tile's background and the text colour on it.
Rgb TileBackground(TileColour colour);
Rgb TileForeground(TileColour colour);

// What one slot's tile shows.
struct SlotView {
    std::string location;   // the adapter's USB location ("1-1.4"), the slot's identity
    std::string name;       // the fixture's name for it ("3"); "" when unnamed
    std::string title;      // the name, else the location
    std::string serial;     // the adapter's USB serial number; "" when unknown
    SlotState state = SlotState::Waiting;
    TileColour colour = TileColour::Grey;
    std::string stateText;  // the state in a word and a symbol ("✔ 완료")
    bool showProgress = false;  // a progress bar at `percent` (while writing)
    int percent = 0;
    std::string time;       // "m:ss": while writing since it began; after an attempt its
                            // length; "" when there is none to show (waiting, gone)
    std::string message;    // the system's text: the failure's or interruption's message, or
                            // while it waits for a label what it waits for; "" otherwise
    std::string detail;     // the English line under a failure ("" for none)
    std::string label;      // the scanned label of the board in it; "" on an empty place
    friend bool operator==(const SlotView&, const SlotView&) = default;
};

// One of the big counters above the tiles.
struct CounterView {
    std::string caption;  // "완료", "실패", "수율", "시간당", "DB 대기"
    std::string value;    // "12", "92.3 %", "143"; the yield is "—" until a board has ended
    bool alert = false;   // worth a look (failed boards, records piling up)
    friend bool operator==(const CounterView&, const CounterView&) = default;
};

struct CountersView {
    int written = 0;
    int failed = 0;
    int interrupted = 0;
    // In this order: written, failed, yield, boards per hour, and records waiting for the
    // database when they are counted (a postgresql:// destination).
    std::vector<CounterView> counters;
    std::string line;  // all of them on one line ("완료 12  실패 1  수율 92.3 %  ...")
    friend bool operator==(const CountersView&, const CountersView&) = default;
};

// The job as the station runs it (fixed before it starts; nothing on screen changes it).
struct JobFacts {
    std::string imagePath;      // as given
    std::int64_t imageSize = 0; // bytes loaded
    std::string sha256;         // 64 hex digits; "" when not known
    std::string operatorName;   // "" when none was given
    std::string jobFile;        // the job file it came from; "" for the command line
};

struct JobView {
    std::string image;      // the image's file name, without its folder
    std::string size;       // "29,694 bytes"
    std::string sha256;     // the first 12 hex digits; "" when not known
    std::string operatorName;
    std::string line;       // "sample.hex  29,694 bytes  SHA-256 1a2b3c4d5e6f  작업자 Kim"
    friend bool operator==(const JobView&, const JobView&) = default;
};

// A line's job as the station runs it (Station::GetJobState()): what the screens show of it.
struct LineJobView {
    std::string job;                  // "L3 rev 4"; "" without a line's job
    std::optional<CounterView> units; // "수량" "12 / 500" (alert once complete); none when the
                                      // job is not counted or its figures are not known yet
    // Each on a line of its own: a revision taken while the station runs, then why boards
    // wait (the job complete, retired, the database away, a refused revision).
    std::vector<std::string> lines;
    friend bool operator==(const LineJobView&, const LineJobView&) = default;
};

// "m:ss" for a time in ms (negative counts as 0).
std::string MinutesText(std::int64_t ms);

// Orders slot titles as a fixture numbers its positions: digits by their value ("2" before
// "10"), everything else by its bytes; true when `a` comes first.
bool SlotTitleBefore(std::string_view a, std::string_view b);

class StationPresenter {
public:
    explicit StationPresenter(SlotNames names = {});

    // One slot's tile at `nowMs` on the station's clock (Totals::nowMs).
    SlotView PresentSlot(const Slot& slot, std::int64_t nowMs) const;

    // Every slot's tile, ordered by title (SlotTitleBefore), then by location.
    std::vector<SlotView> PresentSlots(const std::vector<Slot>& slots, std::int64_t nowMs) const;

    // The counters; `waitingRecords` when records to a database are counted.
    CountersView PresentCounters(const Totals& totals,
                                 std::optional<std::size_t> waitingRecords) const;

    JobView PresentJob(const JobFacts& job) const;

    // The line's job: its name and revision, "used / limit", and its lines.
    LineJobView PresentLineJob(const JobState& job) const;

    const SlotNames& Names() const { return m_names; }

private:
    SlotNames m_names;
};

}  // namespace tamberlow::station
