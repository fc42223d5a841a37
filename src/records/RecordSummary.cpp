/*
 * Turns attempt records into the rows, bars and failure lists of a report. Each record passes the
 * filter and the id check before it touches a count; it then adds to the total and to one tally
 * each for its image, slot, day and job, and a failed one also joins the group of its message. The
 * builder's state holds these tallies until Finish, which sorts the durations, takes medians and
 * bars from them, puts the rows in display order and marks the weak slots. Finish moves data out
 * of that state, so it comes after the last Add. The parsing, label and probability functions at
 * the end keep no state.
 */
#include "records/RecordSummary.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <unordered_set>

namespace tamberlow::records {
namespace {

std::string DayOf(std::int64_t unixMs) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so that times before 1970 fall on the right day: -1 ms is
    // 1969-12-31.
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unixMs)));
    const year_month_day date(day);
    char text[16];
    // The padding with zeros makes text order equal date order for four-digit years, which the map
    // of days relies on.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::string FileName(const std::string& path) {
    // Accepts both separators, whichever system wrote the path. A path that ends in one gives an
    // empty name.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Needs a sorted list with at least one value; an empty one would be read out of bounds.
std::int64_t Median(std::vector<std::int64_t>& sorted) {
    const std::size_t middle = sorted.size() / 2;
    // std::midpoint cannot overflow on large durations and rounds towards its first argument, so
    // 10 and 13 give 11.
    return sorted.size() % 2 == 1 ? sorted[middle]
                                  : std::midpoint(sorted[middle - 1], sorted[middle]);
}

// Rows being summed, with the durations for their medians.
struct Tally {
    SummaryRow row;
    std::vector<std::int64_t> writtenMs;
    std::int64_t nameStartMs = 0;
    std::string nameId;

    // Every outcome other than "written" counts as failed, so written + failed equals attempts.
    void Add(const AttemptRecord& record) {
        ++row.attempts;
        if (record.outcome == "written") {
            ++row.written;
            writtenMs.push_back(record.durationMs);
        } else {
            ++row.failed;
        }
    }
    // `name` when the record is the latest given so far (by start, then id).
    void Name(const AttemptRecord& record, const std::string& name) {
        // Call Add first: attempts == 1 tells the first record of the tally, which sets the name
        // whatever its start. With equal starts the greater id wins, so the order in which records
        // arrive does not change the name.
        if (row.attempts == 1 || record.startUnixMs > nameStartMs ||
            (record.startUnixMs == nameStartMs && record.id >= nameId)) {
            row.name = name;
            nameStartMs = record.startUnixMs;
            nameId = record.id;
        }
    }
    // Leaves writtenMs sorted in place, which Distribution needs for the total. Without a written
    // attempt the median stays unset.
    SummaryRow Finish() {
        if (!writtenMs.empty()) {
            std::sort(writtenMs.begin(), writtenMs.end());
            row.medianMs = Median(writtenMs);
        }
        return row;
    }
};

// The rows come out in the map's order, by the text of the key. Callers that want another order
// sort them afterwards.
std::vector<SummaryRow> Rows(std::map<std::string, Tally>& tallies) {
    std::vector<SummaryRow> rows;
    for (auto& [key, tally] : tallies) {
        tally.row.key = key;
        rows.push_back(tally.Finish());
        // Swapping with an empty vector gives the memory back at once; clear() would keep the
        // capacity.
        std::vector<std::int64_t>().swap(tally.writtenMs);
    }
    return rows;
}

// Slot names and locations in the order a person counts them: runs of digits by their value
// ("2" before "10", "1-1.2" before "1-1.10").
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        // Two runs of digits are compared as numbers. In "1-1.2" and "1-1.10" all is equal up to
        // the last run, where one digit against two puts "1-1.2" first.
        if (digit(a[i]) && digit(b[j])) {
            std::size_t iEnd = i, jEnd = j;
            while (iEnd < a.size() && digit(a[iEnd]))
                ++iEnd;
            while (jEnd < b.size() && digit(b[jEnd]))
                ++jEnd;
            std::size_t iSig = i, jSig = j;  // leading zeros aside
            // Stops at the last digit of the run, so that "000" still counts as "0".
            while (iSig + 1 < iEnd && a[iSig] == '0')
                ++iSig;
            while (jSig + 1 < jEnd && b[jSig] == '0')
                ++jSig;
            // Without leading zeros the longer run is the larger number. Nothing is converted to
            // an integer, so a run of any length is compared without overflow.
            if (iEnd - iSig != jEnd - jSig) {
                return iEnd - iSig < jEnd - jSig;
            }
            // Both runs have the same length here, so text order is number order.
            const int order = a.compare(iSig, iEnd - iSig, b, jSig, jEnd - jSig);
            if (order != 0) {
                return order < 0;
            }
            i = iEnd;
            j = jEnd;
        } else {
            if (a[i] != b[j]) {
                // Compared as unsigned bytes, so that UTF-8 names sort after ASCII whether or not
                // char is signed.
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            }
            ++i;
            ++j;
        }
    }
    // What is left over decides: the text that ran out first comes first. If both ran out, plain
    // text order separates "01" from "1", so two different texts never rank as equal, as the sort
    // of the jobs needs.
    return a.size() - i != b.size() - j ? a.size() - i < b.size() - j : a < b;
}

bool Before(std::int64_t aStart, const std::string& aId, std::int64_t bStart,
            const std::string& bId) {
    return aStart != bStart ? aStart < bStart : aId < bId;
}

// Compares each known slot with the sum of the other known ones. With slot A at 60 of 100 and B at
// 198 of 200, A faces a yield of 0.99 and a rate of 198.5 / 201, and is marked; B faces 0.6 and is
// not.
void MarkLowSlots(std::vector<SummaryRow>& slots) {
    int known = 0, attempts = 0, written = 0;
    for (const SummaryRow& slot : slots) {
        if (!slot.key.empty()) {
            ++known;
            attempts += slot.attempts;
            written += slot.written;
        }
    }
    // A single known slot has no others to be compared with.
    if (known < 2) {
        return;
    }
    for (SummaryRow& slot : slots) {
        const int otherAttempts = attempts - slot.attempts;
        const int otherWritten = written - slot.written;
        if (slot.key.empty() || otherAttempts == 0) {
            continue;
        }
        const double otherYield = static_cast<double>(otherWritten) / otherAttempts;
        // The added half keeps the rate strictly between 0 and 1 even when the others wrote
        // everything or nothing; BinomialAtMost takes the logarithm of both p and 1 - p.
        const double rate = (otherWritten + 0.5) / (otherAttempts + 1.0);
        // The cheap test of the gap comes first, so the sum over the tail is worked out only for
        // slots that pass it.
        slot.lowYield = otherYield - Yield(slot) >= kLowYieldGap &&
                        BinomialAtMost(slot.written, slot.attempts, rate) < kLowYieldAlpha / known;
    }
}

// A round bar width: 1, 2 or 5 times a power of ten ms, at least 100 ms and at least `span`
// / 20.
std::int64_t RoundWidth(std::int64_t span) {
    for (std::int64_t power = 100;; power *= 10) {
        for (const std::int64_t step : {power, 2 * power, 5 * power}) {
            // For a span of 3000, 100 * 20 is too small and 200 * 20 is enough, so the width is
            // 200. The second test ends the search before the products can overflow.
            if (step * 20 >= span || step > std::numeric_limits<std::int64_t>::max() / 200) {
                return step;
            }
        }
    }
}

// The largest multiple of `width` not above `value`; `width` must be positive. Close to the lowest
// integer it returns that integer, as the multiple below might not fit.
std::int64_t FloorTo(std::int64_t value, std::int64_t width) {
    if (value < std::numeric_limits<std::int64_t>::min() + width) {
        return std::numeric_limits<std::int64_t>::min();
    }
    const std::int64_t q = value / width;
    // Division rounds towards zero, so a negative value with a remainder needs one step down: -250
    // with width 100 gives -300.
    return (value % width != 0 && value < 0 ? q - 1 : q) * width;
}

// `sorted` must be in ascending order. For 1000, 1100, 1200, 1300 and 9000 the 99th percentile is
// the fourth value, the span 300 and the width 100: four closed bars from 1000 to 1400 hold one
// each, and an open bar from 1400 holds the 9000.
std::vector<DurationBin> Distribution(const std::vector<std::int64_t>& sorted) {
    std::vector<DurationBin> bins;
    if (sorted.empty()) {
        return bins;
    }
    const std::int64_t low = sorted.front();
    const std::int64_t p99 = sorted[(sorted.size() - 1) * 99 / 100];
    // The span as an unsigned difference: durations are whatever a record says.
    const auto span = static_cast<std::uint64_t>(p99) - static_cast<std::uint64_t>(low);
    const std::int64_t width = RoundWidth(static_cast<std::int64_t>(
        std::min<std::uint64_t>(span, std::numeric_limits<std::int64_t>::max() / 2)));
    const std::int64_t from = FloorTo(low, width);
    std::size_t at = 0;
    // Ends when every duration is counted, so there is no open bar when the slowest one falls
    // within the closed bars. Empty bars in between are kept.
    for (std::int64_t edge = from; at < sorted.size();) {
        DurationBin bin;
        bin.fromMs = edge;
        // The second test turns the bar into the open one before adding the width could overflow.
        const bool last = edge > p99 || edge > std::numeric_limits<std::int64_t>::max() - width;
        if (!last) {
            edge += width;
            bin.toMs = edge;
        }
        // A duration equal to the upper edge belongs to the next bar.
        const auto end = last ? sorted.end()
                              : std::lower_bound(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                                                 sorted.end(), edge);
        const auto next = static_cast<std::size_t>(end - sorted.begin());
        bin.count = static_cast<int>(next - at);
        at = next;
        bins.push_back(bin);
    }
    return bins;
}

// A UUID ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", either case) as its 16 bytes.
std::optional<std::array<std::uint64_t, 2>> UuidBits(const std::string& id) {
    if (id.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint64_t, 2> bits{};
    int digits = 0;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::nullopt;
            }
            continue;
        }
        int value = 0;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // The first 16 hex digits fill the first word and the other 16 the second, each digit
        // pushed in from the right.
        std::uint64_t& word = bits[static_cast<std::size_t>(digits / 16)];
        word = (word << 4) | static_cast<std::uint64_t>(value);
        ++digits;
    }
    return bits;
}

// Spreads the input over all bits, since the table uses only the low ones. Each step can be
// undone, so different inputs give different results.
std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

// The ids taken so far: UUIDs in an open-addressed table of their bits (half full at most),
// other ids as text. Upper and lower case of a UUID are different ids, as in the database.
struct RecordSelector::Ids {
    std::vector<std::array<std::uint64_t, 2>> table =
        std::vector<std::array<std::uint64_t, 2>>(1024);
    // Kept apart from the table because any pair of words can be an id, so no value there could
    // stand for an empty place.
    std::vector<bool> used = std::vector<bool>(1024);
    std::size_t count = 0;
    std::unordered_set<std::string> others;

    bool Insert(const std::array<std::uint64_t, 2>& bits) {
        // Growing before the search leaves a free place, without which the loop below might not
        // end. A table of 1024 takes 512 ids and doubles when the next Insert is called.
        if (2 * (count + 1) > table.size()) {
            Grow();
        }
        // The size must stay a power of two for this mask to reach every place.
        const std::size_t mask = table.size() - 1;
        for (std::size_t at = Mix(bits[0] ^ Mix(bits[1])) & mask;; at = (at + 1) & mask) {
            // Ids are never removed, so the first free place proves that the id is new.
            if (!used[at]) {
                used[at] = true;
                table[at] = bits;
                ++count;
                return true;
            }
            if (table[at] == bits) {
                return false;
            }
        }
    }
    void Grow() {
        std::vector<std::array<std::uint64_t, 2>> old = std::move(table);
        std::vector<bool> oldUsed = std::move(used);
        table.assign(old.size() * 2, {});
        used.assign(old.size() * 2, false);
        // Insert counts each id again as it moves it. The places have to be found anew because
        // they depend on the mask.
        count = 0;
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (oldUsed[i]) {
                Insert(old[i]);
            }
        }
    }
    bool Insert(const std::string& id) {
        // A UUID written in upper case is kept as text, so that it stays apart from the
        // same digits in lower case.
        const bool lower = id.find_first_of("ABCDEF") == std::string::npos;
        if (const auto bits = lower ? UuidBits(id) : std::nullopt) {
            return Insert(*bits);
        }
        return others.insert(id).second;
    }
};

RecordSelector::RecordSelector(RecordFilter filter)
    : m_filter(std::move(filter)), m_ids(std::make_unique<Ids>()) {}

// Defined here, where Ids is complete, because the unique_ptr must be able to delete it.
RecordSelector::~RecordSelector() = default;

bool RecordSelector::Take(const AttemptRecord& record) {
    // The filter comes first, so a record it rejects does not use up its id: a later one with the
    // same id that matches is still taken.
    return Matches(m_filter, record) && m_ids->Insert(record.id);
}

struct SummaryBuilder::State {
    explicit State(RecordFilter filter, bool keep)
        : selector(std::move(filter)), keepFailures(keep) {}
    RecordSelector selector;
    bool keepFailures;
    Tally total;
    std::map<std::string, Tally> images, slots, days;
    // By line and revision; kept as rows only when some record names a line.
    std::map<std::pair<std::string, int>, Tally> jobs;
    bool anyLine = false;
    std::optional<std::int64_t> firstStartMs, lastStartMs;
    std::vector<AttemptRecord> failures;
    struct Group {
        int count = 0;
        std::vector<std::pair<std::string, FailedBoard>> latest;  // (id, board)
    };
    std::map<std::string, Group> groups;
    // The day of the last record, which is mostly the next record's day too.
    std::int64_t dayStartMs = 1, dayEndMs = 0;
    std::string day;

    // Formats a date only when the day changes. The reference is to the cached text, which the
    // next call may overwrite.
    const std::string& DayOfRecord(std::int64_t startMs) {
        if (startMs < dayStartMs || startMs >= dayEndMs) {
            day = DayOf(startMs);
            constexpr std::int64_t kDayMs = 86'400'000;
            dayStartMs = FloorTo(startMs, kDayMs);
            dayEndMs = dayStartMs + kDayMs;
        }
        return day;
    }
};

SummaryBuilder::SummaryBuilder(RecordFilter filter, bool keepFailures)
    : m_state(std::make_unique<State>(std::move(filter), keepFailures)) {}

SummaryBuilder::~SummaryBuilder() = default;

bool SummaryBuilder::Add(const AttemptRecord& record) {
    State& s = *m_state;
    // Nothing is counted before this test, so a rejected record leaves every figure as it was.
    if (!s.selector.Take(record)) {
        return false;
    }
    s.total.Add(record);
    if (!s.firstStartMs || record.startUnixMs < *s.firstStartMs) {
        s.firstStartMs = record.startUnixMs;
    }
    if (!s.lastStartMs || record.startUnixMs > *s.lastStartMs) {
        s.lastStartMs = record.startUnixMs;
    }
    // Grouped by hash, not by path, so that the same image under two file names is one row.
    Tally& image = s.images[record.imageSha256];
    image.Add(record);
    image.Name(record, FileName(record.imagePath));
    Tally& slot = s.slots[SlotShown(record)];
    slot.Add(record);
    // Without a fixture name the key is already the USB location, and naming the row would show it
    // twice.
    if (!record.slotName.empty()) {
        slot.Name(record, record.slot);
    }
    s.days[s.DayOfRecord(record.startUnixMs)].Add(record);
    // A revision without a line is no line's job: such a board counts with those of none.
    s.jobs[{record.jobLine, record.jobLine.empty() ? -1 : record.jobRevision}].Add(record);
    s.anyLine = s.anyLine || !record.jobLine.empty();
    if (record.outcome != "written") {
        if (s.keepFailures) {
            s.failures.push_back(record);
        }
        State::Group& group = s.groups[record.message];
        ++group.count;
        auto& latest = group.latest;
        // Before with its arguments exchanged, so the list runs from newest to oldest and back()
        // is the oldest board kept.
        const auto newer = [](const auto& a, const auto& b) {
            return Before(b.second.startUnixMs, b.first, a.second.startUnixMs, a.first);
        };
        std::pair<std::string, FailedBoard> board{
            record.id,
            {record.startUnixMs, record.station, SlotLabel(record), record.serial,
             JobLabel(record)}};
        // back() is read only when the list is full. With starts 900, 800, 700, 600 and 500, a
        // board at 650 pushes out 500 and goes in after 700; one at 400 is left out.
        if (latest.size() < kLatestFailedBoards || newer(board, latest.back())) {
            if (latest.size() == kLatestFailedBoards) {
                latest.pop_back();
            }
            // The board is moved only inside insert, after upper_bound has compared it.
            latest.insert(std::upper_bound(latest.begin(), latest.end(), board, newer),
                          std::move(board));
        }
    }
    return true;
}

RecordSummary SummaryBuilder::Finish() {
    State& s = *m_state;
    RecordSummary summary;
    // Must come before Distribution, as it is what sorts the durations.
    summary.total = s.total.Finish();
    summary.durations = Distribution(s.total.writtenMs);
    std::vector<std::int64_t>().swap(s.total.writtenMs);
    summary.firstStartMs = s.firstStartMs;
    summary.lastStartMs = s.lastStartMs;
    summary.images = Rows(s.images);
    summary.slots = Rows(s.slots);
    // The map gave text order, with "10" before "2".
    std::stable_sort(
        summary.slots.begin(), summary.slots.end(),
        [](const SummaryRow& a, const SummaryRow& b) { return NaturalLess(a.key, b.key); });
    MarkLowSlots(summary.slots);
    summary.days = Rows(s.days);
    if (s.anyLine) {
        // Not done by Rows, because the key here is a pair that fills two fields of the row.
        for (auto& [key, tally] : s.jobs) {
            tally.row.key = key.first;
            tally.row.revision = key.second;
            summary.jobs.push_back(tally.Finish());
        }
        std::stable_sort(summary.jobs.begin(), summary.jobs.end(),
                         [](const SummaryRow& a, const SummaryRow& b) {
                             // When neither line is less they are the same line, and the revision
                             // decides. -1 comes before revision 0, and the empty line before
                             // every other.
                             if (NaturalLess(a.key, b.key) || NaturalLess(b.key, a.key)) {
                                 return NaturalLess(a.key, b.key);
                             }
                             return a.revision < b.revision;
                         });
    }
    s.jobs.clear();
    // Sorted by start and id, so the list does not depend on the order of the input.
    std::stable_sort(s.failures.begin(), s.failures.end(), [](const auto& a, const auto& b) {
        return Before(a.startUnixMs, a.id, b.startUnixMs, b.id);
    });
    summary.failures = std::move(s.failures);
    for (auto& [message, group] : s.groups) {
        FailureGroup out{message, group.count, {}};
        for (auto& [id, board] : group.latest) {
            out.latest.push_back(std::move(board));
        }
        summary.failureGroups.push_back(std::move(out));
    }
    // The groups arrive sorted by message, and the stable sort keeps that order among equal
    // counts.
    std::stable_sort(summary.failureGroups.begin(), summary.failureGroups.end(),
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    return summary;
}

std::optional<std::int64_t> ParseDay(std::string_view text) {
    // The length is checked first, which makes the fixed positions below valid.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        // The cast is needed because isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        }
    }
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    using namespace std::chrono;
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    // Rejects dates that have the right form but do not exist, such as 2023-02-30.
    if (!date.ok()) {
        return std::nullopt;
    }
    return duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count();
}

// Empty text is refused here, though an empty prefix in a filter means all images.
std::optional<std::string> ParseImagePrefix(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    std::string prefix;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        // Matches compares characters exactly, so the prefix has to be in lower case: "AB12"
        // becomes "ab12".
        prefix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return prefix;
}

bool Matches(const RecordFilter& filter, const AttemptRecord& record) {
    if (filter.sinceUnixMs && record.startUnixMs < *filter.sinceUnixMs) {
        return false;
    }
    if (!filter.jobLine.empty() && record.jobLine != filter.jobLine) {
        return false;
    }
    if (filter.jobRevision && record.jobRevision != *filter.jobRevision) {
        return false;
    }
    // Compares at most as many characters as the prefix has. An empty prefix fits every hash, and
    // a hash shorter than the prefix fits none.
    return record.imageSha256.compare(0, filter.imagePrefix.size(), filter.imagePrefix) == 0;
}

RecordSummary Summarise(const std::vector<AttemptRecord>& records, const RecordFilter& filter) {
    SummaryBuilder builder(filter);
    for (const AttemptRecord& record : records) {
        builder.Add(record);
    }
    return builder.Finish();
}

// The reference points into `record` and is valid only as long as it.
const std::string& SlotShown(const AttemptRecord& record) {
    return record.slotName.empty() ? record.slot : record.slotName;
}

std::string SlotLabel(const AttemptRecord& record) {
    // Brackets need both parts; with only one of them known, SlotShown gives that one.
    return record.slotName.empty() || record.slot.empty()
               ? SlotShown(record)
               : record.slotName + " (" + record.slot + ")";
}

std::string SlotLabel(const SummaryRow& slot) {
    return slot.name.empty() ? slot.key : slot.key + " (" + slot.name + ")";
}

namespace {

std::string JobLabel(const std::string& line, int revision) {
    if (line.empty()) {
        return {};
    }
    // Revision 0 is a real revision and is shown; only negative values mean none.
    return revision >= 0 ? line + " revision " + std::to_string(revision) : line;
}

}  // namespace

std::string JobLabel(const AttemptRecord& record) {
    return JobLabel(record.jobLine, record.jobRevision);
}

std::string JobLabel(const SummaryRow& job) {
    return JobLabel(job.key, job.revision);
}

// Adds the k + 1 terms through logarithms, since factorials of large n do not fit a double;
// lgamma(n + 1) is the logarithm of n!. For k = 1, n = 2 and p = 0.5 the terms are 0.25 and 0.5,
// together 0.75.
double BinomialAtMost(int k, int n, double p) {
    if (k >= n) {
        return 1.0;
    }
    if (k < 0) {
        return 0.0;
    }
    const double logP = std::log(p), logQ = std::log1p(-p);
    const double logN = std::lgamma(n + 1.0);
    double sum = 0.0;
    for (int i = 0; i <= k; ++i) {
        sum += std::exp(logN - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) + i * logP +
                        (n - i) * logQ);
    }
    // Rounding can carry the sum slightly above 1.
    return std::min(sum, 1.0);
}

double Yield(const SummaryRow& row) {
    // The cast comes before the division, as integers would give 0 for 9 of 10.
    return row.attempts == 0 ? 0.0 : static_cast<double>(row.written) / row.attempts;
}

}  // namespace tamberlow::records
