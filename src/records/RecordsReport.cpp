/*
 * Writes a summary as text for a terminal or as JSON. The text side makes a heading, then the
 * tables and then a line per failed board, and passes the texts of the request and the records
 * through Printable, which needs Utf8Length to tell characters from stray bytes. The JSON side
 * builds an object per row through RowJson and nests the rows in the report. A summary without
 * attempts ends the text early, whereas the JSON goes on and writes null for a value that is
 * absent.
 */
#include "records/RecordsReport.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "messages/TextColumns.h"
#include "records/Json.h"

namespace tamberlow::records {
namespace {

using records::RecordSummary;
using records::SummaryRow;

std::string Format(const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string Seconds(const std::optional<std::int64_t>& ms) {
    return ms ? Format("%.1f s", static_cast<double>(*ms) / 1000.0) : "-";
}

// The length of the UTF-8 sequence at `pos`, 0 when the byte there begins none (a lone
// continuation byte, an overlong or cut sequence, a surrogate, beyond U+10FFFF).
std::size_t Utf8Length(std::string_view text, std::size_t pos) {
    // Reads without a bounds check: the caller's position has to lie inside the text, and the
    // bytes after the first are read only once the length is known to fit.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range is narrowed where the lead alone does not settle the matter: E0
        // 80 80 would be an overlong form, so E0 needs A0 or more, and ED A0 80 would be the
        // surrogate U+D800, so ED stops at 9F.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs 90 or more to get past U+FFFF, and F4 8F BF BF is U+10FFFF, the last code
        // point.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test stands first so that a sequence cut off by the end of the text is refused
    // before its second byte is read.
    if (pos + length > text.size() || at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (at(k) < 0x80 || at(k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Text from a record or a database as the terminal may be given it: on one line (a tab or a
// line end is a space), every other C0 character, DEL and any byte that is not UTF-8 as
// \xNN, and the C1 characters (U+0080 to U+009F) as \u00NN. A record is anyone's text: an
// escape sequence in it must not retitle the window, clear the screen or move the cursor.
std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            shown += ' ';
            ++pos;
        } else if (byte < 0x20 || byte == 0x7F) {
            shown += Format("\\x%02x", byte);
            ++pos;
        } else if (byte < 0x80) {
            shown += static_cast<char>(byte);
            ++pos;
        } else if (const std::size_t length = Utf8Length(text, pos); length == 0) {
            // Only one byte is given up, so decoding starts afresh at the next: E2 41 comes out as
            // \xe2 followed by A.
            shown += Format("\\x%02x", byte);
            ++pos;
        } else if (byte == 0xC2 && static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
            shown += Format("\\u%04x", static_cast<unsigned char>(text[pos + 1]));
            pos += 2;
        } else {
            shown.append(text.substr(pos, length));
            pos += length;
        }
    }
    return shown;
}

std::string Or(const std::string& text, const char* none) {
    return text.empty() ? none : Printable(text);
}

// The first column, `heading` and the row keys padded to the columns of a terminal (a Hangul
// syllable takes two) of the widest of them, 16 at least, then the figures. Images end with
// their file name, slots with the low mark that the page shows.
enum class TableOf { Images, Jobs, Slots, Days };

// Takes two passes, since the first column's width is known only after the last key. The keys are
// made printable before they are measured: an escape such as \x1b takes four columns in place of
// one raw byte, and padding by the raw text would push the figures out of line.
std::string Table(const char* heading, const std::vector<SummaryRow>& rows, TableOf what) {
    const bool images = what == TableOf::Images;
    std::vector<std::string> keys;
    std::size_t keyColumns = std::max<std::size_t>(16, DisplayWidth(heading));
    for (const SummaryRow& row : rows) {
        keys.push_back(Or(images                   ? row.key.substr(0, 12)
                          : what == TableOf::Slots ? records::SlotLabel(row)
                          : what == TableOf::Jobs  ? records::JobLabel(row)
                                                   : row.key,
                          "-"));
        keyColumns = std::max(keyColumns, DisplayWidth(keys.back()));
    }
    std::string text = PadToWidth(heading, keyColumns) +
                       Format(" %8s %8s %8s %8s %8s%s\n", "attempts", "written", "failed", "yield",
                              "median", images ? "  file" : "");
    int low = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const SummaryRow& row = rows[k];
        // The yield is six places, a space and the percent sign, eight columns in all, to match
        // the eight of its heading.
        text += PadToWidth(keys[k], keyColumns) +
                Format(" %8d %8d %8d %6.1f %% %8s", row.attempts, row.written, row.failed,
                       100.0 * records::Yield(row), Seconds(row.medianMs).c_str());
        if (images) {
            text += "  " + Printable(row.name);
        }
        if (row.lowYield) {
            text += "  \u25BC low";
            ++low;
        }
        text += "\n";
    }
    if (low > 0) {
        text += Format("\u25BC low: %d slot%s far below the others.\n", low, low == 1 ? "" : "s");
    }
    return text;
}

JsonObject RowJson(const char* keyName, const SummaryRow& row, TableOf what) {
    JsonObject object;
    // For jobs the key names are fixed here and keyName is not used, which is why the caller
    // passes an empty one. A missing line and a negative revision become null, while revision 0 is
    // a number.
    if (what == TableOf::Jobs) {
        row.key.empty() ? object.Null("line") : object.String("line", row.key);
        row.revision >= 0 ? object.Number("revision", row.revision) : object.Null("revision");
    } else {
        object.String(keyName, row.key);
    }
    if (what == TableOf::Images) {
        object.String("name", row.name);
    }
    if (what == TableOf::Slots) {
        // The USB location of a slot known by name; an unnamed slot's key is its location.
        object.String("location", row.name.empty() ? row.key : row.name);
    }
    // The yield goes out as a fraction of 1 here, not as the percentage that the text shows.
    object.Number("attempts", row.attempts)
        .Number("written", row.written)
        .Number("failed", row.failed)
        .Fixed("yield", records::Yield(row), 4);
    row.medianMs ? object.Number("median_ms", *row.medianMs) : object.Null("median_ms");
    if (what == TableOf::Slots) {
        object.Bool("low", row.lowYield);
    }
    return object;
}

std::vector<JsonObject> RowsJson(const char* keyName, const std::vector<SummaryRow>& rows,
                                 TableOf what) {
    std::vector<JsonObject> objects;
    for (const SummaryRow& row : rows) {
        objects.push_back(RowJson(keyName, row, what));
    }
    return objects;
}

}  // namespace

std::string RecordsText(const RecordSummary& summary, const RecordsRequest& request) {
    std::string text = "Records of " + Printable(request.source);
    if (!request.since.empty()) {
        text += ", since " + Printable(request.since);
    }
    if (!request.image.empty()) {
        text += ", image " + Printable(request.image) + "...";
    }
    if (!request.line.empty()) {
        text += ", line " + Printable(request.line);
    }
    if (request.revision) {
        text += ", revision " + std::to_string(*request.revision);
    }
    text += "\n";
    const SummaryRow& total = summary.total;
    // Returns before the optional start times are dereferenced; past this point a summary with
    // attempts has to have both set.
    if (total.attempts == 0) {
        return text + "No attempts.\n";
    }
    text += Format(
        "%d attempts from %s to %s (UTC): %d written, %d failed, yield %.1f %%, "
        "median %s\n\n",
        total.attempts, records::FormatUtcMs(*summary.firstStartMs).c_str(),
        records::FormatUtcMs(*summary.lastStartMs).c_str(), total.written, total.failed,
        100.0 * records::Yield(total), Seconds(total.medianMs).c_str());
    text += Table("Image (SHA-256)", summary.images, TableOf::Images) + "\n";
    if (!summary.jobs.empty()) {
        text += Table("Job (line, revision)", summary.jobs, TableOf::Jobs) + "\n";
    }
    text += Table("Slot", summary.slots, TableOf::Slots) + "\n";
    text += Table("Day (UTC)", summary.days, TableOf::Days);
    if (!summary.failures.empty()) {
        text += "\nFailed boards\n";
        // Fields are parted by two spaces, and an empty slot or serial shows as a dash so that the
        // word before it still has a value; the job appears only with a line, the detail only when
        // there is one.
        for (const records::AttemptRecord& r : summary.failures) {
            text += records::FormatUtcMs(r.startUnixMs) + "  " + Printable(r.station) + "  slot " +
                    Or(records::SlotLabel(r), "-") + "  serial " + Or(r.serial, "-") + "  " +
                    Printable(r.port) + "  " + Printable(r.imageSha256.substr(0, 12)) + "  " +
                    (r.jobLine.empty() ? "" : "job " + Printable(records::JobLabel(r)) + "  ") +
                    Printable(r.outcome) + "  " + Printable(r.message);
            if (!r.detail.empty()) {
                text += " (" + Printable(r.detail) + ")";
            }
            text += "\n";
        }
    }
    return text;
}

std::string RecordsJson(const RecordSummary& summary, const RecordsRequest& request) {
    // Texts are handed to JsonObject raw, not through Printable, whose escapes would change the
    // record's own characters for a program that reads the report.
    JsonObject report;
    request.since.empty() ? report.Null("since") : report.String("since", request.since);
    request.image.empty() ? report.Null("image") : report.String("image", request.image);
    // Asked for only: the report of no line stays as it was.
    if (!request.line.empty()) {
        report.String("line", request.line);
        request.revision ? report.Number("revision", *request.revision) : report.Null("revision");
    }
    const SummaryRow& total = summary.total;
    report.Number("attempts", total.attempts)
        .Number("written", total.written)
        .Number("failed", total.failed)
        .Fixed("yield", records::Yield(total), 4);
    total.medianMs ? report.Number("median_ms", *total.medianMs) : report.Null("median_ms");
    // Unlike the text report there is no early return, so the optional times are tested here and
    // written as null when absent.
    summary.firstStartMs ? report.String("first_start", records::FormatUtcMs(*summary.firstStartMs))
                         : report.Null("first_start");
    summary.lastStartMs ? report.String("last_start", records::FormatUtcMs(*summary.lastStartMs))
                        : report.Null("last_start");
    report.Array("images", RowsJson("sha256", summary.images, TableOf::Images));
    // Only when some record names a line, as in the text.
    const bool jobs = !summary.jobs.empty();
    // The same flag governs the job keys of the failures below, so a report has either the jobs
    // array and these keys in each failure, or neither.
    if (jobs) {
        report.Array("jobs", RowsJson("", summary.jobs, TableOf::Jobs));
    }
    report.Array("slots", RowsJson("slot", summary.slots, TableOf::Slots));
    report.Array("days", RowsJson("day", summary.days, TableOf::Days));
    std::vector<JsonObject> failures;
    for (const records::AttemptRecord& r : summary.failures) {
        JsonObject failure;
        failure.String("id", r.id)
            .String("start", records::FormatUtcMs(r.startUnixMs))
            .String("station", r.station)
            .String("operator", r.operatorName)
            .String("slot", r.slot)
            .String("slot_name", r.slotName)
            .String("port", r.port)
            .String("serial", r.serial)
            .String("image_sha256", r.imageSha256)
            .String("outcome", r.outcome)
            .Number("exit_code", r.exitCode)
            .String("message", r.message)
            .String("detail", r.detail);
        if (jobs) {
            // In such a report a failure of no line still gets both keys, null where there is no
            // value, so the failures share one set of keys.
            r.jobLine.empty() ? failure.Null("job_line") : failure.String("job_line", r.jobLine);
            r.jobRevision >= 0 ? failure.Number("job_revision", r.jobRevision)
                               : failure.Null("job_revision");
        }
        failures.push_back(failure);
    }
    report.Array("failures", failures);
    return report.Text() + "\n";
}

}  // namespace tamberlow::records
