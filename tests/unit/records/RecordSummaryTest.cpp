// The report's figures: what counts as written, medians, the UTC day, the filters, and a
// record that appears twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "records/RecordSummary.h"

namespace tamberlow::records {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t k20260610 = 1'781'049'600'000;  // 2026-06-10T00:00:00Z

AttemptRecord Attempt(const std::string& id, std::int64_t start, const std::string& outcome,
                      std::int64_t durationMs, const std::string& slot = "1-1.1",
                      const std::string& sha = std::string(64, 'a')) {
    AttemptRecord r;
    r.id = id;
    r.startUnixMs = start;
    r.durationMs = durationMs;
    r.outcome = outcome;
    r.slot = slot;
    r.imageSha256 = sha;
    r.imagePath = "C:\\images\\" + id + ".hex";
    return r;
}

TEST(RecordSummaryTest, CountsYieldAndMedianOfWrittenAttempts) {
    const std::vector<AttemptRecord> records = {
        Attempt("a", k20260610 + 1000, "written", 20'000),
        Attempt("b", k20260610 + 2000, "no_reply", 9'000),
        Attempt("c", k20260610 + 3000, "written", 22'000, "1-1.2"),
        Attempt("d", k20260610 + 4000, "cancelled", 500, "1-1.2"),
        Attempt("e", k20260610 + 5000, "written", 30'000, "1-1.2"),
        Attempt("f", k20260610 + 6000, "written", 21'000),
    };
    const RecordSummary summary = Summarise(records, {});
    EXPECT_EQ(summary.total.attempts, 6);
    EXPECT_EQ(summary.total.written, 4);
    EXPECT_EQ(summary.total.failed, 2);  // an interrupted attempt is no board written
    EXPECT_DOUBLE_EQ(Yield(summary.total), 4.0 / 6.0);
    EXPECT_THAT(summary.total.medianMs, Optional(21'500));  // 20, 21, 22, 30 s: even count
    ASSERT_EQ(summary.slots.size(), 2u);
    EXPECT_THAT(summary.slots[0].medianMs, Optional(20'500));
    EXPECT_THAT(summary.slots[1].medianMs, Optional(26'000));
    EXPECT_THAT(summary.failures,
                ElementsAre(Field(&AttemptRecord::id, "b"), Field(&AttemptRecord::id, "d")));
    ASSERT_EQ(summary.images.size(), 1u);
    EXPECT_EQ(summary.images[0].name, "f.hex");  // the latest attempt's file name

    const RecordSummary failedOnly = Summarise({records[1]}, {});
    EXPECT_EQ(failedOnly.total.medianMs, std::nullopt);
    EXPECT_EQ(Yield(Summarise({}, {}).total), 0.0);
}

// A record file is anyone's text: durations at the ends of the range still give a median
// between them, never one that wrapped around.
TEST(RecordSummaryTest, TheMedianOfExtremeDurationsDoesNotOverflow) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t a, b, median;
    } cases[] = {{kMax, kMax, kMax},
                 {kMax - 1, kMax, kMax - 1},
                 {kMin, kMin, kMin},
                 {kMin, kMax, -1},
                 {0, kMax, kMax / 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        const RecordSummary summary = Summarise(
            {Attempt("a", k20260610, "written", c.a), Attempt("b", k20260610, "written", c.b)}, {});
        EXPECT_THAT(summary.total.medianMs, Optional(c.median));
    }
}

TEST(RecordSummaryTest, DaysAreUtcAndTheSameRecordTwiceCountsOnce) {
    const std::vector<AttemptRecord> records = {
        Attempt("late", k20260610 - 1, "written", 1000),
        Attempt("midnight", k20260610, "written", 1000),
        Attempt("late", k20260610 - 1, "written", 1000),  // the file appended twice
        Attempt("next", k20260610 + kDay + 5, "rejected", 1000),
    };
    const RecordSummary summary = Summarise(records, {});
    EXPECT_EQ(summary.total.attempts, 3);
    EXPECT_THAT(summary.days, ElementsAre(Field(&SummaryRow::key, "2026-06-09"),
                                          Field(&SummaryRow::key, "2026-06-10"),
                                          Field(&SummaryRow::key, "2026-06-11")));
    EXPECT_THAT(summary.firstStartMs, Optional(k20260610 - 1));
    EXPECT_THAT(summary.lastStartMs, Optional(k20260610 + kDay + 5));
}

TEST(RecordSummaryTest, SinceAndImageFilters) {
    const std::string one = "3f2a" + std::string(60, '0');
    const std::string two = "3f2b" + std::string(60, '0');
    const std::vector<AttemptRecord> records = {
        Attempt("a", k20260610 - 1, "written", 1000, "s", one),
        Attempt("b", k20260610, "written", 1000, "s", one),
        Attempt("c", k20260610 + 1, "written", 1000, "s", two),
    };
    struct Case {
        std::optional<std::int64_t> since;
        std::string image;
        int attempts;
    };
    for (const Case& c : {Case{ParseDay("2026-06-10"), "", 2}, Case{std::nullopt, "3f2a", 2},
                          Case{std::nullopt, "3f2", 3}, Case{ParseDay("2026-06-10"), "3f2b", 1},
                          Case{ParseDay("2026-06-11"), "", 0}, Case{std::nullopt, one, 2}}) {
        EXPECT_EQ(Summarise(records, {c.since, c.image}).total.attempts, c.attempts) << c.image;
    }
}

// The streaming builder does not depend on the order the records come in: the failures come
// out oldest first, each image is named by its latest attempt, and each message keeps its
// newest boards, newest first.
TEST(RecordSummaryTest, OrderOfTheRecordsChangesNothing) {
    std::vector<AttemptRecord> records;
    for (int n = 0; n < 40; ++n) {
        AttemptRecord r = Attempt("00000000-0000-4000-8000-0000000000" + std::to_string(10 + n),
                                  k20260610 + (n * 7919 % 40) * 60'000,
                                  n % 3 == 0   ? "no_reply"
                                  : n % 5 == 0 ? "rejected"
                                               : "written",
                                  20'000 + n * 100, "1-1." + std::to_string(n % 4 + 1));
        r.message = n % 3 == 0 ? "오류 : 보드에 문제가 있을 수 있습니다" : "another";
        r.station = "line-" + std::to_string(n);
        records.push_back(r);
    }
    std::vector<AttemptRecord> reversed(records.rbegin(), records.rend());
    const RecordSummary forward = Summarise(records, {});
    const RecordSummary backward = Summarise(reversed, {});
    ASSERT_EQ(forward.failures.size(), backward.failures.size());
    for (std::size_t i = 0; i < forward.failures.size(); ++i) {
        EXPECT_EQ(forward.failures[i].id, backward.failures[i].id);
        if (i > 0) {
            EXPECT_LE(forward.failures[i - 1].startUnixMs, forward.failures[i].startUnixMs);
        }
    }
    EXPECT_EQ(forward.images[0].name, backward.images[0].name);
    ASSERT_EQ(forward.failureGroups.size(), 2u);
    EXPECT_EQ(forward.failureGroups[0].message, "오류 : 보드에 문제가 있을 수 있습니다");
    EXPECT_EQ(forward.failureGroups[0].count, 14);  // n % 3 == 0 of 0..39
    EXPECT_EQ(forward.failureGroups[1].count, 5);   // n % 5 == 0, not n % 3 == 0
    for (std::size_t g = 0; g < 2; ++g) {
        const auto& ahead = forward.failureGroups[g].latest;
        const auto& behind = backward.failureGroups[g].latest;
        ASSERT_EQ(ahead.size(), kLatestFailedBoards);
        for (std::size_t i = 0; i < ahead.size(); ++i) {
            EXPECT_EQ(ahead[i].station, behind[i].station);
            if (i > 0) {
                EXPECT_GT(ahead[i - 1].startUnixMs, ahead[i].startUnixMs);
            }
        }
    }
    // The newest of the "another" failures: the latest start among n % 5 == 0, n % 3 != 0.
    std::int64_t newest = 0;
    std::string station;
    for (const AttemptRecord& r : records) {
        if (r.message == "another" && r.outcome != "written" && r.startUnixMs > newest) {
            newest = r.startUnixMs;
            station = r.station;
        }
    }
    EXPECT_EQ(forward.failureGroups[1].latest[0].station, station);
    // The same UUID again (the file appended twice) counts once; a builder that keeps no
    // failures still counts them.
    SummaryBuilder builder({}, false);
    for (const AttemptRecord& r : records) {
        builder.Add(r);
    }
    EXPECT_FALSE(builder.Add(records[7]));
    const RecordSummary lean = builder.Finish();
    EXPECT_EQ(lean.total.attempts, 40);
    EXPECT_EQ(lean.total.failed, forward.total.failed);
    EXPECT_TRUE(lean.failures.empty());
}

// Slots are grouped by their name where the record has one, in counting order, and a slot
// far below the others is marked; chance and a handful of attempts are not enough.
TEST(RecordSummaryTest, SlotsByNameAndTheLowOnesMarked) {
    struct Slot {
        std::string name;
        int attempts;
        int written;
    };
    struct Case {
        const char* what;
        std::vector<Slot> slots;
        std::vector<std::string> marked;
    };
    const std::vector<Case> cases = {
        {"one worn slot among good ones",
         {{"1", 200, 196}, {"2", 200, 195}, {"3", 200, 170}, {"4", 200, 197}},
         {"3"}},
        {"spread a sound fixture shows",
         {{"1", 200, 196}, {"2", 200, 190}, {"3", 200, 193}, {"4", 200, 197}},
         {}},
        {"too few attempts to tell", {{"1", 200, 200}, {"2", 200, 200}, {"3", 3, 2}}, {}},
        {"a gap too small to matter though certain", {{"1", 5000, 4900}, {"2", 5000, 4800}}, {}},
        {"two bad slots of ten",
         {{"1", 100, 99},
          {"2", 100, 80},
          {"3", 100, 98},
          {"4", 100, 97},
          {"5", 100, 99},
          {"6", 100, 98},
          {"7", 100, 98},
          {"8", 100, 97},
          {"9", 100, 99},
          {"10", 100, 70}},
         {"2", "10"}},
        {"the unknown slot is never marked", {{"", 100, 50}, {"1", 100, 99}, {"2", 100, 99}}, {}},
        {"a single slot has nothing to be compared with", {{"1", 100, 10}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<AttemptRecord> records;
        int n = 0;
        for (const Slot& slot : c.slots) {
            for (int i = 0; i < slot.attempts; ++i, ++n) {
                AttemptRecord r = Attempt("r" + std::to_string(n), k20260610 + n,
                                          i < slot.written ? "written" : "no_reply", 1000,
                                          "1-1." + std::to_string(n % 7));
                r.slotName = slot.name;
                if (slot.name.empty()) {
                    r.slot = "";
                }
                records.push_back(r);
            }
        }
        const RecordSummary summary = Summarise(records, {});
        std::vector<std::string> keys, marked;
        for (const SummaryRow& row : summary.slots) {
            keys.push_back(row.key);
            if (row.lowYield) {
                marked.push_back(row.key);
            }
        }
        EXPECT_EQ(marked, c.marked);
        std::vector<std::string> expected;
        for (const Slot& slot : c.slots) {
            expected.push_back(slot.name);
        }
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        EXPECT_EQ(keys, expected);
    }
    // A named slot shows the USB location of its latest attempt; an unnamed one is its
    // location.
    AttemptRecord named = Attempt("x", k20260610, "written", 1000, "1-1.4");
    named.slotName = "3";
    AttemptRecord moved = Attempt("y", k20260610 + 1, "written", 1000, "1-2.4");
    moved.slotName = "3";
    const RecordSummary summary =
        Summarise({named, moved, Attempt("z", k20260610, "written", 1000, "1-1.9")}, {});
    EXPECT_THAT(summary.slots,
                ElementsAre(AllOf(Field(&SummaryRow::key, "1-1.9"), Field(&SummaryRow::name, "")),
                            AllOf(Field(&SummaryRow::key, "3"), Field(&SummaryRow::name, "1-2.4"),
                                  Field(&SummaryRow::attempts, 2))));
}

TEST(RecordSummaryTest, BinomialTail) {
    EXPECT_DOUBLE_EQ(BinomialAtMost(0, 10, 0.5), 1.0 / 1024);
    EXPECT_NEAR(BinomialAtMost(5, 10, 0.5), 638.0 / 1024, 1e-12);
    EXPECT_NEAR(BinomialAtMost(170, 200, 0.97), 5.7193e-13, 1e-17);
    EXPECT_EQ(BinomialAtMost(10, 10, 0.3), 1.0);
    EXPECT_EQ(BinomialAtMost(-1, 10, 0.3), 0.0);
}

// The distribution of a board's time: every written attempt in one bar, bars of one round
// width, the slow tail beyond the 99th percentile in one open bar.
TEST(RecordSummaryTest, DistributionOfABoardsTime) {
    std::vector<AttemptRecord> records;
    for (int n = 0; n < 300; ++n) {
        records.push_back(
            Attempt("w" + std::to_string(n), k20260610 + n, "written", 20'000 + (n % 100) * 50));
    }
    records.push_back(Attempt("slow", k20260610, "written", 600'000));
    records.push_back(Attempt("slower", k20260610, "written", 900'000));
    records.push_back(Attempt("failed", k20260610, "no_reply", 1'000'000));
    const RecordSummary summary = Summarise(records, {});
    ASSERT_FALSE(summary.durations.empty());
    int counted = 0;
    for (std::size_t i = 0; i < summary.durations.size(); ++i) {
        const DurationBin& bin = summary.durations[i];
        counted += bin.count;
        if (i + 1 < summary.durations.size()) {
            ASSERT_TRUE(bin.toMs.has_value());
            EXPECT_EQ(*bin.toMs - bin.fromMs, 500);  // 20.0 to 24.95 s over about 20 bars
            EXPECT_EQ(summary.durations[i + 1].fromMs, *bin.toMs);
        }
    }
    EXPECT_EQ(counted, 302);
    EXPECT_EQ(summary.durations.front().fromMs, 20'000);
    EXPECT_EQ(summary.durations.back().toMs, std::nullopt);
    EXPECT_EQ(summary.durations.back().count, 2);  // the two slow ones
    EXPECT_LE(summary.durations.size(), 22u);

    // One duration alone, or extreme ones, still make bars that hold them.
    for (const std::int64_t ms :
         {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::max(),
          std::numeric_limits<std::int64_t>::min()}) {
        const RecordSummary one =
            Summarise({Attempt("a", 0, "written", ms), Attempt("b", 0, "written", ms)}, {});
        int all = 0;
        for (const DurationBin& bin : one.durations) {
            all += bin.count;
        }
        EXPECT_EQ(all, 2) << ms;
        EXPECT_THAT(one.total.medianMs, Optional(ms));
    }
}

// A record's line and revision: the filter takes a line's records, or one revision of it,
// together with the other filters; records of no line are taken only when no line is asked.
RecordFilter LineFilter(const std::string& line, std::optional<int> revision = std::nullopt,
                        std::optional<std::int64_t> since = std::nullopt,
                        const std::string& image = "") {
    RecordFilter filter{since, image};
    filter.jobLine = line;
    filter.jobRevision = revision;
    return filter;
}

TEST(RecordSummaryTest, LineAndRevisionFilters) {
    const auto job = [](AttemptRecord r, const std::string& line, int revision) {
        r.jobLine = line;
        r.jobRevision = revision;
        return r;
    };
    const std::string other = "3f2b" + std::string(60, '0');
    const std::vector<AttemptRecord> records = {
        job(Attempt("a", k20260610 - 1, "written", 1000), "L3", 1),
        job(Attempt("b", k20260610, "written", 1000), "L3", 2),
        job(Attempt("c", k20260610 + 1, "no_reply", 1000, "s", other), "L3", 2),
        job(Attempt("d", k20260610 + 2, "written", 1000), "L30", 2),
        job(Attempt("e", k20260610 + 3, "written", 1000), "l3", 2),
        Attempt("f", k20260610 + 4, "written", 1000),
    };
    struct Case {
        const char* name;
        RecordFilter filter;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"no line asked: every record", {}, {"a", "b", "c", "d", "e", "f"}},
        {"a line: its records alone, not a longer name nor another case",
         LineFilter("L3"),
         {"a", "b", "c"}},
        {"a revision of the line", LineFilter("L3", 2), {"b", "c"}},
        {"a revision the line never had", LineFilter("L3", 3), {}},
        {"a line no record names", LineFilter("L9"), {}},
        {"with the day and the image", LineFilter("L3", std::nullopt, k20260610, "3f2b"), {"c"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> taken;
        for (const AttemptRecord& r : records) {
            if (Matches(c.filter, r)) {
                taken.push_back(r.id);
            }
        }
        EXPECT_EQ(taken, c.ids) << c.name;
        EXPECT_EQ(Summarise(records, c.filter).total.attempts, static_cast<int>(c.ids.size()))
            << c.name;
    }
}

// The summary's rows by line and revision: lines in the order a person counts them, each
// line's revisions by number, the records of no line (or of no revision) in rows of their
// own; and no rows at all when no record names a line, so that such a report is as before.
TEST(RecordSummaryTest, RowsByLineAndRevision) {
    const auto job = [](AttemptRecord r, const std::string& line, int revision) {
        r.jobLine = line;
        r.jobRevision = revision;
        return r;
    };
    std::vector<AttemptRecord> records = {
        job(Attempt("a", k20260610 + 1, "written", 4000), "L10", 1),
        job(Attempt("b", k20260610 + 2, "written", 2000), "L3", 10),
        job(Attempt("c", k20260610 + 3, "no_reply", 9000), "L3", 10),
        job(Attempt("d", k20260610 + 4, "written", 3000), "L3", 2),
        job(Attempt("e", k20260610 + 5, "written", 5000), "L3", 10),
        job(Attempt("f", k20260610 + 6, "written", 1000), "L3", -1),
        Attempt("g", k20260610 + 7, "no_reply", 1000),
    };
    const RecordSummary summary = Summarise(records, {});
    const auto row = [](const std::string& line, int revision, int attempts, int written,
                        std::optional<std::int64_t> median) {
        return AllOf(Field(&SummaryRow::key, line), Field(&SummaryRow::revision, revision),
                     Field(&SummaryRow::attempts, attempts), Field(&SummaryRow::written, written),
                     Field(&SummaryRow::failed, attempts - written),
                     Field(&SummaryRow::medianMs, median));
    };
    EXPECT_THAT(summary.jobs, ElementsAre(row("", -1, 1, 0, std::nullopt),
                                          row("L3", -1, 1, 1, 1000), row("L3", 2, 1, 1, 3000),
                                          row("L3", 10, 3, 2, 3500), row("L10", 1, 1, 1, 4000)));

    // The order the records come in changes nothing.
    std::reverse(records.begin(), records.end());
    EXPECT_EQ(Summarise(records, {}).jobs.size(), 5u);

    // A line asked for: its rows alone.
    EXPECT_THAT(Summarise(records, LineFilter("L3", 10)).jobs,
                ElementsAre(row("L3", 10, 3, 2, 3500)));

    // No record of a line (a revision without a line is no line's job): no rows.
    AttemptRecord lineless = Attempt("h", k20260610, "written", 1000);
    lineless.jobRevision = 4;
    EXPECT_THAT(Summarise({lineless, Attempt("i", k20260610, "written", 1000)}, {}).jobs,
                testing::IsEmpty());
}

TEST(RecordSummaryTest, DayAndImageArgumentsAreChecked) {
    EXPECT_THAT(ParseDay("2026-06-10"), Optional(k20260610));
    EXPECT_THAT(ParseDay("1970-01-01"), Optional(0));
    EXPECT_THAT(ParseDay("2024-02-29"), Optional(1'709'164'800'000));
    for (const char* bad :
         {"2026-02-30", "2026-13-01", "2026-6-10", "20260610", "2026-06-10T00", "", "abcd-ef-gh"}) {
        EXPECT_EQ(ParseDay(bad), std::nullopt) << bad;
    }
    EXPECT_THAT(ParseImagePrefix("3F2A"), Optional(std::string("3f2a")));
    EXPECT_THAT(ParseImagePrefix(std::string(64, 'E')), Optional(std::string(64, 'e')));
    for (const std::string& bad : {std::string(""), std::string("3f2g"), std::string(65, 'a')}) {
        EXPECT_EQ(ParseImagePrefix(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace tamberlow::records
