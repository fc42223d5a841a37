/*
 * Turns a list of attempt records into a total and rows per image, slot and day, and parses the
 * day and image prefix that a filter is made of. Summarise picks records with Matches, drops
 * repeated ids, sorts the rest by start and adds each to the Tally of the whole and of its image,
 * slot and day. Finish then makes a row of each Tally.
 */
#include "station/RecordSummary.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>

namespace tamberlow::station {
namespace {

std::string DayOf(std::int64_t unixMs) {
    using namespace std::chrono;
    // floor, not a cast that cuts towards zero: -1 ms belongs to 1969-12-31, not to 1970-01-01.
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unixMs)));
    const year_month_day date(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rows being summed, with the durations for their medians.
struct Tally {
    SummaryRow row;
    std::vector<std::int64_t> writtenMs;
    // The start of the attempt that row.name was taken from; used for images only.
    std::int64_t nameStartMs = 0;

    void Add(const AttemptRecord& record) {
        ++row.attempts;
        if (record.outcome == "written") {
            ++row.written;
            writtenMs.push_back(record.durationMs);
        } else {
            ++row.failed;
        }
    }
    // Sorts the durations in place and leaves medianMs empty when nothing was written. For 40, 10,
    // 25, 20 the sorted middle pair is 20 and 25, and the median is 22, rounded towards the lower.
    SummaryRow Finish() {
        if (!writtenMs.empty()) {
            std::sort(writtenMs.begin(), writtenMs.end());
            const std::size_t middle = writtenMs.size() / 2;
            // std::midpoint: a file's durations may be anything, and their sum may not fit.
            row.medianMs = writtenMs.size() % 2 == 1
                               ? writtenMs[middle]
                               : std::midpoint(writtenMs[middle - 1], writtenMs[middle]);
        }
        return row;
    }
};

// The rows come out in the map's key order, which for the zero-padded days is also the order of
// the dates.
std::vector<SummaryRow> Rows(std::map<std::string, Tally>& tallies) {
    std::vector<SummaryRow> rows;
    for (auto& [key, tally] : tallies) {
        tally.row.key = key;
        rows.push_back(tally.Finish());
    }
    return rows;
}

}  // namespace

std::optional<std::int64_t> ParseDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        }
    }
    // Needs no checks of its own, as the loop above has let only digits through.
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
    // Digits in the right places may still be no date: 2023-02-30 is refused here.
    if (!date.ok()) {
        return std::nullopt;
    }
    return duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count();
}

std::optional<std::string> ParseImagePrefix(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    std::string prefix;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        // Matches compares the characters exactly, so the case has to be settled here.
        prefix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return prefix;
}

bool Matches(const RecordFilter& filter, const AttemptRecord& record) {
    if (filter.sinceUnixMs && record.startUnixMs < *filter.sinceUnixMs) {
        return false;
    }
    // An empty prefix matches every record; a hash shorter than the prefix matches none.
    return record.imageSha256.compare(0, filter.imagePrefix.size(), filter.imagePrefix) == 0;
}

RecordSummary Summarise(const std::vector<AttemptRecord>& records, const RecordFilter& filter) {
    std::vector<const AttemptRecord*> chosen;
    std::set<std::string> ids;
    for (const AttemptRecord& record : records) {
        // The filter comes first, so a record it refuses does not use up its id for a later one
        // that matches.
        if (Matches(filter, record) && ids.insert(record.id).second) {
            chosen.push_back(&record);
        }
    }
    // Equal starts are ordered by id, and ids are unique by now, so the result does not depend on
    // the order the records were given in.
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) {
        return a->startUnixMs != b->startUnixMs ? a->startUnixMs < b->startUnixMs : a->id < b->id;
    });

    RecordSummary summary;
    Tally total;
    std::map<std::string, Tally> images, slots, days;
    for (const AttemptRecord* record : chosen) {
        total.Add(*record);
        Tally& image = images[record->imageSha256];
        image.Add(*record);
        // Records arrive oldest first, so the latest attempt names the image; at equal starts the
        // greater id wins.
        if (image.row.name.empty() || record->startUnixMs >= image.nameStartMs) {
            image.row.name = FileName(record->imagePath);
            image.nameStartMs = record->startUnixMs;
        }
        slots[record->slot].Add(*record);
        days[DayOf(record->startUnixMs)].Add(*record);
        if (record->outcome != "written") {
            summary.failures.push_back(*record);
        }
    }
    summary.total = total.Finish();
    // Relies on the sort above: the ends of the list are the earliest and latest starts. With no
    // records both stay empty.
    if (!chosen.empty()) {
        summary.firstStartMs = chosen.front()->startUnixMs;
        summary.lastStartMs = chosen.back()->startUnixMs;
    }
    summary.images = Rows(images);
    summary.slots = Rows(slots);
    summary.days = Rows(days);
    return summary;
}

double Yield(const SummaryRow& row) {
    // The cast comes before the division, so 3 written of 4 gives 0.75 and not 0.
    return row.attempts == 0 ? 0.0 : static_cast<double>(row.written) / row.attempts;
}

}  // namespace tamberlow::station
