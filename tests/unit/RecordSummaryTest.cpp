// The report's figures: what counts as written, medians, the UTC day, the filters, and a
// record that appears twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "station/RecordSummary.h"

namespace tamberlow::station {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t k20260610 = 1'781'049'600'000;  // 2026-06-10T00:00:00Z

// Builds a record from the fields these tests vary. The defaults put attempts in one slot and
// under one image hash, so a test that passes neither gets a single slot row and a single image
// row.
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
    // Backslashes whatever the host system: the summary is expected to show "f.hex" for such a
    // path, so it has to cut at a backslash even where the native separator is a slash.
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
    // The empty braces give a default filter, neither a first day nor an image, so the six records
    // are all counted.
    const RecordSummary summary = Summarise(records, {});
    EXPECT_EQ(summary.total.attempts, 6);
    EXPECT_EQ(summary.total.written, 4);
    EXPECT_EQ(summary.total.failed, 2);  // an interrupted attempt is no board written
    EXPECT_DOUBLE_EQ(Yield(summary.total), 4.0 / 6.0);
    EXPECT_THAT(summary.total.medianMs, Optional(21'500));  // 20, 21, 22, 30 s: even count
    ASSERT_EQ(summary.slots.size(), 2u);
    // Slot 1-1.1 holds attempts a and f: (20,000 + 21,000) / 2 = 20,500.
    EXPECT_THAT(summary.slots[0].medianMs, Optional(20'500));
    // Slot 1-1.2 holds c, d and e. The cancelled d stays out of the median, so it is (22,000 +
    // 30,000) / 2 = 26,000; with d's 500 ms it would have been 22,000.
    EXPECT_THAT(summary.slots[1].medianMs, Optional(26'000));
    EXPECT_THAT(summary.failures, ElementsAre(Field(&AttemptRecord::id, "b"),
                                              Field(&AttemptRecord::id, "d")));
    // The six attempts share the default hash, so they fall into one image row although their
    // paths differ.
    ASSERT_EQ(summary.images.size(), 1u);
    EXPECT_EQ(summary.images[0].name, "f.hex");  // the latest attempt's file name

    // Nothing written means no median, told apart from a median of 0 ms. With no attempts the
    // yield is a plain 0.0, where a bare 0 / 0 in floating point would give NaN.
    const RecordSummary failedOnly = Summarise({records[1]}, {});
    EXPECT_EQ(failedOnly.total.medianMs, std::nullopt);
    EXPECT_EQ(Yield(Summarise({}, {}).total), 0.0);
}

// A record file is anyone's text: durations at the ends of the range still give a median
// between them, never one that wrapped around.
TEST(RecordSummaryTest, TheMedianOfExtremeDurationsDoesNotOverflow) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Adding the two values first would overflow in the first three rows. Where the midpoint is
    // not whole the lower neighbour is expected: kMin and kMax sum to -1, half of that is -0.5,
    // and the median is -1.
    const struct {
        std::int64_t a, b, median;
    } cases[] = {{kMax, kMax, kMax}, {kMax - 1, kMax, kMax - 1}, {kMin, kMin, kMin},
                 {kMin, kMax, -1}, {0, kMax, kMax / 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        // The ids differ while start and outcome are equal, so the pair stays two records even
        // when both durations are the same.
        const RecordSummary summary = Summarise(
            {Attempt("a", k20260610, "written", c.a), Attempt("b", k20260610, "written", c.b)},
            {});
        EXPECT_THAT(summary.total.medianMs, Optional(c.median));
    }
}

// One millisecond before midnight still belongs to 9 June, midnight itself opens 10 June, and
// `kDay + 5` lands 5 ms into 11 June. The repeated "late" record is equal in every field to the
// first, so four entries count as three.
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
    // The two hashes agree in their first three digits and differ in the fourth, so "3f2" selects
    // both images and "3f2a" or "3f2b" just one.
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
    // The first day is inclusive: b starts exactly at midnight of 10 June and is counted with c,
    // while a, 1 ms earlier, is not. An empty image filters nothing, and the full 64 digits work
    // as a prefix too.
    for (const Case& c : {Case{ParseDay("2026-06-10"), "", 2}, Case{std::nullopt, "3f2a", 2},
                          Case{std::nullopt, "3f2", 3}, Case{ParseDay("2026-06-10"), "3f2b", 1},
                          Case{ParseDay("2026-06-11"), "", 0}, Case{std::nullopt, one, 2}}) {
        EXPECT_EQ(Summarise(records, {c.since, c.image}).total.attempts, c.attempts)
            << c.image;
    }
}

TEST(RecordSummaryTest, DayAndImageArgumentsAreChecked) {
    EXPECT_THAT(ParseDay("2026-06-10"), Optional(k20260610));
    // The epoch is a valid day whose value is 0, so a failed parse has to be nullopt and not zero.
    EXPECT_THAT(ParseDay("1970-01-01"), Optional(0));
    EXPECT_THAT(ParseDay("2024-02-29"), Optional(1'709'164'800'000));
    // Days missing from the calendar, a month without its leading zero, missing dashes, trailing
    // text, and letters in a string of the right length and shape.
    for (const char* bad : {"2026-02-30", "2026-13-01", "2026-6-10", "20260610", "2026-06-10T00",
                            "", "abcd-ef-gh"}) {
        EXPECT_EQ(ParseDay(bad), std::nullopt) << bad;
    }
    // Upper-case digits come back in lower case, so they can match hashes written in lower case.
    EXPECT_THAT(ParseImagePrefix("3F2A"), Optional(std::string("3f2a")));
    EXPECT_THAT(ParseImagePrefix(std::string(64, 'E')), Optional(std::string(64, 'e')));
    // An empty prefix is refused here although an empty image in the filter means no filter. 64
    // digits are the most accepted, the length of a whole hash.
    for (const std::string& bad : {std::string(""), std::string("3f2g"), std::string(65, 'a')}) {
        EXPECT_EQ(ParseImagePrefix(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace tamberlow::station
