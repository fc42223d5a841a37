/*
 * Converts station values (slots, totals, the line's job) into finished strings, colours and alert
 * flags, so that nothing is left to compute when drawing. Each Present method starts from a
 * default view and fills in only what applies, so an untouched field means there is nothing to
 * show. PresentSlots runs every slot through PresentSlot and then sorts the tiles with
 * SlotTitleBefore. Wording is fetched from the message tables and filled in by Format. The slot
 * names given at construction are the only state kept between calls, so the methods can be called
 * in any order.
 */
#include "station/StationPresenter.h"

#include <algorithm>
#include <cstdio>

#include "messages/Messages.h"

namespace tamberlow::station {
namespace {

// Texts of any length: a line may hold two whole SHA-256s and the database's words.
std::string Format(const char* format, auto... args) {
    // The first call writes nothing and returns the length needed; a negative result, meaning an
    // encoding error, becomes an empty text. The format is used as a C string, so a message passed
    // as data() must end in a null byte. Arguments must match its conversions exactly, with
    // strings passed as c_str().
    const int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null. With
    // size() alone the last character would be cut off.
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

std::string Text(StationText text) {
    return std::string(StationMessage(text));
}

// "29,694": thousands grouped, as people read a size from a step away.
std::string Grouped(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string text;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in wherever the digits still to come are a multiple of three: for 29694 at
        // k = 2 three remain, giving "29,694". The k > 0 test prevents a leading comma in a number
        // such as 123456.
        if (k > 0 && (digits.size() - k) % 3 == 0) {
            text += ',';
        }
        text += digits[k];
    }
    return value < 0 ? "-" + text : text;
}

// Why a board waits for the line's job, on its tile.
std::string HeldText(JobHold hold) {
    // There is no default case, so a compiler that warns about unhandled enum values can point out
    // a new hold that has no text here.
    switch (hold) {
        case JobHold::None:
            return "";
        case JobHold::Complete:
            return Text(StationText::HeldComplete);
        case JobHold::AllClaimed:
            return Text(StationText::HeldAllClaimed);
        case JobHold::Retired:
            return Text(StationText::HeldRetired);
        case JobHold::NoJob:
            return Text(StationText::HeldNoJob);
        case JobHold::Away:
            return Text(StationText::HeldAway);
        case JobHold::RevisionRefused:
            return Text(StationText::HeldRevision);
        case JobHold::SettleRefused:
            return Text(StationText::HeldSettle);
    }
    return "";
}

// Plain ASCII comparison, independent of the locale. Bytes of multi-byte UTF-8 characters never
// count as digits, and a negative char is no problem, as it would be for std::isdigit.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::string_view TileColourName(TileColour colour) {
    switch (colour) {
        case TileColour::Grey:
            return "grey";
        case TileColour::Blue:
            return "blue";
        case TileColour::Green:
            return "green";
        case TileColour::Red:
            return "red";
        case TileColour::Amber:
            return "amber";
        case TileColour::Empty:
            return "empty";
    }
    return "grey";
}

Rgb TileBackground(TileColour colour) {
    switch (colour) {
        case TileColour::Grey:
            return {0x6b, 0x72, 0x80};
        case TileColour::Blue:
            return {0x1d, 0x4e, 0xd8};
        case TileColour::Green:
            return {0x15, 0x80, 0x3d};
        case TileColour::Red:
            return {0xb9, 0x1c, 0x1c};
        case TileColour::Amber:
            return {0xf5, 0x9e, 0x0b};
        case TileColour::Empty:
            return {0x37, 0x41, 0x51};
    }
    // A value outside the enum gets the Grey shade, matching the "grey" that TileColourName falls
    // back to.
    return {0x6b, 0x72, 0x80};
}

Rgb TileForeground(TileColour colour) {
    // Amber is light: black reads better on it; every other background takes white.
    return colour == TileColour::Amber ? Rgb{0x11, 0x11, 0x11} : Rgb{0xff, 0xff, 0xff};
}

std::string MinutesText(std::int64_t ms) {
    // Part seconds are dropped, so 59,999 ms shows as 0:59. Minutes are not carried into hours:
    // 3,725,000 ms shows as 62:05.
    const std::int64_t seconds = std::max<std::int64_t>(ms, 0) / 1000;
    return Format("%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
}

bool SlotTitleBefore(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Only when both sides stand on a digit are whole runs compared; a digit against any other
        // character is decided by the byte comparison below.
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            // Compare the runs of digits by value: leading zeros aside, the longer is larger.
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && IsDigit(a[ei])) ++ei;
            while (ej < b.size() && IsDigit(b[ej])) ++ej;
            std::string_view da = a.substr(i, ei - i);
            std::string_view db = b.substr(j, ej - j);
            // A run made only of zeros yields npos, which min turns into the run's length, leaving
            // an empty view that ranks below every other number. Without min, remove_prefix would
            // be given more than the view holds, which is undefined.
            da.remove_prefix(std::min(da.find_first_not_of('0'), da.size()));
            db.remove_prefix(std::min(db.find_first_not_of('0'), db.size()));
            // The digits are never converted to an integer, so a run of any length is compared
            // without overflow. "9" comes before "10" because one digit is fewer than two.
            if (da.size() != db.size()) {
                return da.size() < db.size();
            }
            // The lengths are equal here, so comparing the characters gives the numeric order.
            if (da != db) {
                return da < db;
            }
            // The two positions advance separately because equal values can differ in length:
            // after "02" and "2" they stand at 2 and 1.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            // Compared as unsigned so that UTF-8 bytes above 0x7f sort after ASCII whether or not
            // the platform's char is signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // At least one text is used up here, and the one with nothing left comes first: "1-1" before
    // "1-1.4". The remainders are compared, not the full sizes, because skipped zeros can make the
    // positions differ. Texts that match throughout give false both ways.
    return a.size() - i < b.size() - j;
}

StationPresenter::StationPresenter(SlotNames names) : m_names(std::move(names)) {}

SlotView StationPresenter::PresentSlot(const Slot& slot, std::int64_t nowMs) const {
    SlotView view;
    view.location = slot.location;
    view.name = m_names.NameOf(slot.location);
    view.title = view.name.empty() ? slot.location : view.name;
    view.serial = slot.adapter.serial;
    view.state = slot.state;
    view.label = slot.label;
    // Length of the last attempt, used only by the states in which an attempt has ended; a
    // negative difference is shown as 0:00 by MinutesText.
    const std::int64_t attemptMs = slot.last.endMs - slot.last.startMs;
    switch (slot.state) {
        case SlotState::Waiting:
            view.colour = TileColour::Grey;
            view.stateText = Text(StationText::Waiting);
            // With no hold and no label needed the message stays empty. A labelTurn of 3 gives the
            // place in line; 1 or less gives the scan prompt, or the too-long text if labelRefused
            // is set.
            if (slot.held != JobHold::None) {
                // Held back by the line's job: that is what keeps it, label or not.
                view.message = HeldText(slot.held);
            } else if (slot.needsLabel) {
                // Only the board whose turn it is asks for the scan; the others say where
                // they are in line, so that a label is scanned for the right board.
                view.message = slot.labelTurn > 1
                                   ? Format(StationMessage(StationText::LabelTurn).data(),
                                            slot.labelTurn)
                               : slot.labelRefused ? Text(StationText::LabelTooLong)
                                                   : Text(StationText::ScanLabel);
            }
            break;
        case SlotState::Writing:
            view.colour = TileColour::Blue;
            view.stateText = Text(StationText::Writing) + Format(" %d %%", slot.percent);
            view.showProgress = true;
            view.percent = slot.percent;
            // The running time depends on nowMs and sinceMs being on the same clock.
            view.time = MinutesText(nowMs - slot.sinceMs);
            break;
        case SlotState::Written:
            view.colour = TileColour::Green;
            view.stateText = Text(StationText::Written);
            view.percent = 100;
            view.time = MinutesText(attemptMs);
            break;
        case SlotState::Failed: {
            view.colour = TileColour::Red;
            view.stateText = Text(StationText::Failed);
            view.time = MinutesText(attemptMs);
            const BoardResult& last = slot.last;
            // If the port never opened there is no download outcome to report, so the port's error
            // supplies both texts and percent stays 0. A cancelled attempt takes the download's
            // message even when the port had not opened.
            if (!last.opened && last.download.end != DownloadEnd::Cancelled) {
                view.message = std::string(OutcomeMessage(last.portError.what));
                view.detail = last.portError.text;
            } else {
                view.message = std::string(OutcomeMessage(last.download.end));
                view.detail = OutcomeDetail(last.download, slot.lastAttempt, 0);
                // Shows how far the write got: 14,847 acknowledged bytes of 29,694 give 50.
                // Widening to 64 bits before multiplying by 100 avoids overflow for large images,
                // and the size test avoids dividing by zero.
                view.percent = last.download.imageSize > 0
                                   ? static_cast<int>(static_cast<std::int64_t>(
                                                          last.download.ackedBytes) *
                                                      100 / last.download.imageSize)
                                   : 0;
            }
            break;
        }
        case SlotState::Interrupted:
            view.colour = TileColour::Amber;
            view.stateText = Text(StationText::Interrupted);
            view.time = MinutesText(attemptMs);
            view.message = std::string(OutcomeMessage(DownloadEnd::Cancelled));
            break;
        case SlotState::Gone:
            // Location, name and title remain, so the empty place keeps its position among the
            // tiles.
            view.colour = TileColour::Empty;
            view.stateText = Text(StationText::Gone);
            view.serial.clear();  // the adapter has left; its serial is no longer the slot's
            view.label.clear();
            break;
    }
    return view;
}

std::vector<SlotView> StationPresenter::PresentSlots(const std::vector<Slot>& slots,
                                                     std::int64_t nowMs) const {
    std::vector<SlotView> views;
    views.reserve(slots.size());
    for (const Slot& slot : slots) {
        views.push_back(PresentSlot(slot, nowMs));
    }
    // The tiles are sorted, not the slots, because the title exists only once PresentSlot has
    // chosen between name and location. The caller's vector is left as it was.
    std::stable_sort(views.begin(), views.end(), [](const SlotView& a, const SlotView& b) {
        // Slots with identical titles are ordered by location, so two places given the same name
        // do not depend on the order they arrived in.
        if (a.title != b.title) {
            return SlotTitleBefore(a.title, b.title);
        }
        return SlotTitleBefore(a.location, b.location);
    });
    return views;
}

CountersView StationPresenter::PresentCounters(const Totals& totals,
                                               std::optional<std::size_t> waitingRecords) const {
    CountersView view;
    view.written = totals.written;
    view.failed = totals.failed;
    // Interrupted boards are passed on as a number only; they get no counter and do not appear in
    // the line.
    view.interrupted = totals.interrupted;
    view.counters.push_back({Text(StationText::CounterWritten), std::to_string(totals.written)});
    view.counters.push_back(
        {Text(StationText::CounterFailed), std::to_string(totals.failed), totals.failed > 0});
    // The yield is empty when there is nothing to compute it from, and then the no-figure text
    // stands in for a number. Its alert follows the failed count, not a threshold, so both
    // counters light up together.
    const std::optional<double> yield = YieldPercent(totals);
    view.counters.push_back({Text(StationText::CounterYield),
                             yield ? Format("%.1f %%", *yield) : Text(StationText::NoFigure),
                             totals.failed > 0});
    view.counters.push_back(
        {Text(StationText::CounterPerHour), Format("%.0f", BoardsPerHour(totals))});
    // No value means records are not counted and the counter is left out; a value of 0 still shows
    // it, without an alert.
    if (waitingRecords) {
        view.counters.push_back({Text(StationText::CounterWaitingRecords),
                                 std::to_string(*waitingRecords), *waitingRecords > 0});
    }
    // Runs after all counters are in place, so the line has the same order and content, with two
    // spaces between entries.
    for (const CounterView& counter : view.counters) {
        view.line += (view.line.empty() ? "" : "  ") + counter.caption + " " + counter.value;
    }
    return view;
}

LineJobView StationPresenter::PresentLineJob(const JobState& job) const {
    LineJobView view;
    // Without a line's job the view stays empty: no job text, no units and no lines.
    if (job.line.empty()) {
        return view;
    }
    const char* line = job.line.c_str();
    view.job = Format(JobLineMessage(JobLineText::Job).data(), line, job.revision);
    const LineCount count = job.count.value_or(LineCount{});
    if (job.count && count.limit) {
        view.units = CounterView{Text(StationText::CounterUnits),
                                 Format("%d / %d", count.written, *count.limit),
                                 count.written >= *count.limit ||
                                     job.hold == JobHold::SettleRefused};
    }
    // Added before the switch so that the news of a revision stands above the reason for waiting.
    // A takenRevision of 0 means none was taken.
    if (job.takenRevision > 0) {
        view.lines.push_back(Format(JobLineMessage(JobLineText::NewRevision).data(), line,
                                    job.takenRevision, job.takenAt.c_str(),
                                    job.takenBy.c_str()));
    }
    // Falls back to the location for an unnamed slot, as a tile's title does. Only the Away texts
    // use it.
    const std::string slotName = m_names.NameOf(job.holdSlot).empty()
                                     ? job.holdSlot
                                     : m_names.NameOf(job.holdSlot);
    const int limit = count.limit.value_or(0);
    // At most one line is added here, since a job has a single hold at a time.
    switch (job.hold) {
        case JobHold::None:
            break;
        case JobHold::Complete:
            view.lines.push_back(Format(JobLineMessage(JobLineText::Complete).data(), line,
                                        job.revision, count.written, limit));
            break;
        case JobHold::AllClaimed:
            view.lines.push_back(Format(JobLineMessage(JobLineText::AllClaimed).data(), line,
                                        job.revision, count.written, limit, count.open));
            break;
        case JobHold::Retired:
            view.lines.push_back(Format(JobLineMessage(JobLineText::Retired).data(), line,
                                        job.when.c_str(), job.who.c_str()));
            break;
        case JobHold::NoJob:
            view.lines.push_back(Format(JobLineMessage(JobLineText::NoJob).data(), line));
            break;
        case JobHold::Away:
            view.lines.push_back(Format(JobLineMessage(job.holdSlotGoesOn ? JobLineText::AwayGoesOn
                                                                          : JobLineText::AwayWaits)
                                            .data(),
                                        slotName.c_str()));
            break;
        // The most specific reason is tried first: an image without data, then differing digests,
        // then the load error. One known digest is enough for the mismatch text, which prints the
        // other as empty.
        case JobHold::RevisionRefused:
            if (job.imageHasNoData) {
                view.lines.push_back(Format(JobLineMessage(JobLineText::RevisionNoData).data(),
                                            job.refusedRevision, line));
            } else if (!job.imageSha256.empty() || !job.storedSha256.empty()) {
                view.lines.push_back(Format(JobLineMessage(JobLineText::RevisionMismatch).data(),
                                            job.refusedRevision, line, job.imageSha256.c_str(),
                                            job.storedSha256.c_str()));
            } else {
                view.lines.push_back(Format(JobLineMessage(JobLineText::RevisionUnloaded).data(),
                                            job.refusedRevision, line, job.error.c_str()));
            }
            break;
        case JobHold::SettleRefused:
            view.lines.push_back(
                Format(JobLineMessage(JobLineText::SettleRefused).data(), job.error.c_str()));
            break;
    }
    return view;
}

JobView StationPresenter::PresentJob(const JobFacts& job) const {
    JobView view;
    // Both separators are searched for, so "C:\fw\sample.hex" and "/fw/sample.hex" each give
    // "sample.hex". A path with neither is shown whole.
    const std::size_t slash = job.imagePath.find_last_of("/\\");
    view.image = slash == std::string::npos ? job.imagePath : job.imagePath.substr(slash + 1);
    view.size = Grouped(job.imageSize) + " bytes";
    // Starting at 0, substr accepts an empty or shorter digest and returns what there is, so an
    // unknown one stays empty and is left out of the line below.
    view.sha256 = job.sha256.substr(0, 12);
    view.operatorName = job.operatorName;
    view.line = view.image + "  " + view.size;
    if (!view.sha256.empty()) {
        view.line += "  SHA-256 " + view.sha256;
    }
    // The operator part brings its own leading spaces and caption, so leaving it out leaves no gap
    // at the end.
    if (!view.operatorName.empty()) {
        view.line += "  " + Text(StationText::JobOperator) + " " + view.operatorName;
    }
    return view;
}

}  // namespace tamberlow::station
