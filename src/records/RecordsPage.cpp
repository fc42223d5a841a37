/*
 * Builds the HTML report as one string, from the request line down to the tables, with bar charts
 * drawn as SVG. RecordsPage walks the summary section by section and hands its rows to the chart
 * functions, which turn counts into coordinates through shared helpers for bars, text, grid lines
 * and the frame. Text from records goes through HtmlText once, on its way into the markup; the
 * helpers that take finished markup do not escape it again. A summary without attempts ends the
 * page early, and the code after that point relies on the start times being present.
 */
#include "records/RecordsPage.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tamberlow::records {
namespace {

using records::RecordSummary;
using records::SummaryRow;

// The result is cut at 511 bytes, so text of unknown length, such as names and messages from
// records, is joined on outside the call and only numbers and fixed words go through the format.
std::string Format(const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string Percent(double fraction) {
    return Format("%.1f %%", 100.0 * fraction);
}

std::string Seconds(std::int64_t ms) {
    return Format("%.1f s", static_cast<double>(ms) / 1000.0);
}

std::string Seconds(const std::optional<std::int64_t>& ms) {
    return ms ? Seconds(*ms) : "-";
}

// The time of a record without the date's year and the seconds' fraction is ambiguous over a
// long report: the whole UTC time, "2026-06-10 14:03:07".
std::string When(std::int64_t unixMs) {
    std::string text = records::FormatUtcMs(unixMs);
    // Index 10 is the T between date and time, and the first 19 characters end with the seconds,
    // so the fraction and the Z are dropped.
    text[10] = ' ';
    return text.substr(0, 19);
}

// The class names here are tied to the markup below: the bars get their colours only through these
// rules, and a class renamed in a chart function leaves its bars in SVG's default black. The
// print-color-adjust rules ask the browser to keep the key squares and shaded headings when
// printing, where backgrounds are often dropped.
constexpr const char* kStyle = R"css(
@page { size: A4; margin: 14mm 12mm; }
* { box-sizing: border-box; }
body { font: 10.5pt/1.4 "DejaVu Sans", "NanumGothic", "Noto Sans CJK KR", "Malgun Gothic", sans-serif;
       color: #1a1a1a; background: #fff; margin: 0 auto; max-width: 186mm; padding: 8mm 4mm; }
h1 { font-size: 17pt; margin: 0 0 2mm; }
h2 { font-size: 12.5pt; margin: 7mm 0 2mm; border-bottom: 1px solid #999; }
p.request, p.note { color: #444; margin: 1mm 0; font-size: 9pt; }
section { break-inside: avoid; page-break-inside: avoid; }
dl.figures { display: grid; grid-template-columns: repeat(4, 1fr); gap: 2mm; margin: 3mm 0; }
dl.figures div { border: 1px solid #bbb; border-radius: 2mm; padding: 2mm 3mm; }
dl.figures dt { font-size: 8.5pt; color: #555; }
dl.figures dd { margin: 0; font-size: 13pt; font-weight: bold; }
svg { width: 100%; height: auto; display: block; }
svg text { font: 10px "DejaVu Sans", "NanumGothic", "Noto Sans CJK KR", "Malgun Gothic", sans-serif; fill: #1a1a1a; }
svg .axis { stroke: #888; stroke-width: 1; }
svg .grid { stroke: #ddd; stroke-width: 1; }
.written { fill: #2f7d32; }
.failed { fill: #c62828; }
.slot-bar .bar { fill: #2f7d32; }
.slot-bar.low .bar { fill: #c62828; }
.slot-bar.low text.mark { fill: #c62828; font-weight: bold; }
.time-bar rect { fill: #37618f; }
.key { display: inline-block; width: 3mm; height: 3mm; vertical-align: middle; }
.key.written { background: #2f7d32; } .key.failed { background: #c62828; }
table { border-collapse: collapse; width: 100%; font-size: 9pt; }
th, td { border: 1px solid #bbb; padding: 1mm 1.5mm; text-align: left; vertical-align: top; }
th { background: #eee; }
td.n { text-align: right; white-space: nowrap; }
tr { break-inside: avoid; page-break-inside: avoid; }
.ctl { color: #a0522d; font-family: monospace; }
ul.boards { margin: 0; padding-left: 4mm; }
@media print {
  body { padding: 0; max-width: none; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
)css";

// An SVG chart's frame: `width` by `height` user units, drawn to the page's width.
std::string Svg(int width, int height, const std::string& label, const std::string& body) {
    return Format(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" role=\"img\" "
               "aria-label=\"",
               width, height) +
           HtmlText(label) + "\">\n" + body + "</svg>\n";
}

std::string Rect(const char* cls, double x, double y, double w, double h) {
    // SVG treats a negative width or height as an error, so a size below zero is drawn as zero.
    return Format("<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", cls,
                  x, y, std::max(w, 0.0), std::max(h, 0.0));
}

// The text goes in unescaped, so a caller passes it through HtmlText first or gives fixed text or
// digits. Extra attributes need their own leading space, as they follow the anchor's closing quote
// directly.
std::string Text(double x, double y, const char* anchor, const std::string& escaped,
                 const char* extra = "") {
    return Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\"%s>", x, y, anchor, extra) +
           escaped + "</text>";
}

// One label every `every` bars, so that labels never overlap.
int LabelEvery(std::size_t bars, double barWidth, double labelWidth) {
    // For 100 days in 668 units a bar has 6.68; 62 / 6.68 is 9.28, cut to 9, and 1 more makes
    // every tenth bar, so the labels stand 66.8 units apart and one of 62 fits. The floor of 1.0
    // keeps a tiny bar width from blowing up the quotient.
    const int every = static_cast<int>(labelWidth / std::max(barWidth, 1.0)) + 1;
    return bars == 0 ? 1 : every;
}

// The horizontal lines of a bar chart's count axis at 0, half and `most`, with their numbers.
std::string CountGrid(int most, int left, int right, int top, double plotH) {
    std::string grid;
    // The half is an integer division and the line is placed at that rounded value, so number and
    // line agree: for 5 the ticks are 0, 2 and 5, the middle one at two fifths of the height.
    // Callers pass at least 1, which keeps the scale from dividing by zero.
    for (const int tick : {0, most / 2, most}) {
        const double y = top + plotH - plotH * tick / most;
        grid += Format("<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>", left,
                       y, right, y) +
                Text(left - 4, y + 3.5, "end", std::to_string(tick)) + "\n";
    }
    return grid;
}

std::string DayChart(const std::vector<SummaryRow>& days) {
    constexpr int kWidth = 720, kHeight = 240, kLeft = 44, kRight = 8, kTop = 10, kBottom = 40;
    const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
    // Starting at 1 keeps the scale from dividing by zero when there are no days.
    int most = 1;
    for (const SummaryRow& day : days) {
        most = std::max(most, day.attempts);
    }
    std::string body = CountGrid(most, kLeft, kWidth - kRight, kTop, plotH);
    const double slot = plotW / static_cast<double>(std::max<std::size_t>(days.size(), 1));
    const double barW = std::max(slot * 0.8, 0.5);
    const int every = LabelEvery(days.size(), slot, 62);
    for (std::size_t i = 0; i < days.size(); ++i) {
        const SummaryRow& day = days[i];
        const double x = kLeft + slot * static_cast<double>(i) + (slot - barW) / 2;
        // Both parts are scaled by the busiest day's attempts and stacked, failed on top of
        // written. With 20 as the highest count and 190 units of height, 15 written and 5 failed
        // give 142.5 and 47.5: the green bar starts at y 57.5, the red one at y 10, the top of the
        // plot.
        const double writtenH = plotH * day.written / most;
        const double failedH = plotH * day.failed / most;
        const double base = kTop + plotH;
        body += "<g class=\"day-bar\" data-day=\"" + HtmlText(day.key) + "\"><title>" +
                HtmlText(day.key) +
                Format(": %d written, %d failed</title>", day.written, day.failed) +
                Rect("written", x, base - writtenH, barW, writtenH) +
                Rect("failed", x, base - writtenH - failedH, barW, failedH);
        if (static_cast<int>(i) % every == 0) {
            // Leaves out the year and its dash, 2026-12-16 becoming 12-16; the caption under the
            // axis shows the whole dates. A key shorter than five characters would make substr
            // throw.
            body += Text(x + barW / 2, base + 14, "middle", HtmlText(day.key.substr(5)));
        }
        body += "</g>\n";
    }
    body += Format("<line class=\"axis\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", kLeft,
                   kTop + plotH, kWidth - kRight, kTop + plotH);
    // The span is read off the first and last rows, so the days have to come in date order.
    // Without days there is no front or back to read.
    if (!days.empty()) {
        body += Text(kLeft, kHeight - 6, "start",
                     HtmlText(days.front().key + " \u2013 " + days.back().key + " (UTC)"));
    }
    return Svg(kWidth, kHeight, "Written and failed boards per day", body);
}

// At most `count` characters of UTF-8 `text`, "…" for the rest.
std::string Cut(const std::string& text, std::size_t count) {
    // Each round steps over one lead byte and the continuation bytes after it, so a cut never
    // falls inside a UTF-8 character. The limit is tested only while text remains, so a name of
    // exactly the allowed length comes back whole, without the ellipsis.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++seen) {
        if (seen == count) {
            return text.substr(0, at) + "\u2026";
        }
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            ++at;
        }
    }
    return text;
}

std::string SlotName(const SummaryRow& slot) {
    return slot.key.empty() ? "(unknown)" : records::SlotLabel(slot);
}

std::string SlotChart(const std::vector<SummaryRow>& slots) {
    constexpr int kWidth = 720, kRow = 20, kTop = 6, kLabel = 150, kValue = 190;
    // Grows with the rows: 10 slots give 12 + 200 + 16 = 228 units, the last 16 for the percent
    // numbers under the grid.
    const int height = kTop * 2 + kRow * static_cast<int>(slots.size()) + 16;
    // The bars get what the name column on the left and the figures on the right leave over, 720 -
    // 150 - 190 = 380 units, so a yield of 0.9 is a bar 342 long.
    const double plotW = kWidth - kLabel - kValue;
    std::string body;
    for (const int tick : {0, 50, 100}) {
        const double x = kLabel + plotW * tick / 100;
        body += Format("<line class=\"grid\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>", x,
                       kTop, x, height - 16) +
                Text(x, height - 4, "middle", std::to_string(tick) + " %") + "\n";
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const SummaryRow& slot = slots[i];
        const double y = kTop + kRow * static_cast<double>(i);
        const std::string name = HtmlText(SlotName(slot));
        // Cut first, escape second: the other way round the cut could fall inside the escape of an
        // ampersand or a quote, and its letters would count as characters of the name.
        const std::string label = HtmlText(Cut(SlotName(slot), 24));
        body += std::string("<g class=\"slot-bar") + (slot.lowYield ? " low" : "") +
                "\" data-slot=\"" + HtmlText(slot.key) + "\"><title>" + name + ": " +
                Format("%d of %d written", slot.written, slot.attempts) +
                (slot.lowYield ? ", far below the other slots" : "") + "</title>" +
                Text(kLabel - 6, y + 14, "end", label) +
                Rect("bar", kLabel, y + 3, plotW * records::Yield(slot), kRow - 6) +
                Text(kLabel + plotW + 6, y + 14, "start",
                     HtmlText(Percent(records::Yield(slot)) +
                              Format(" (%d/%d)", slot.written, slot.attempts)));
        if (slot.lowYield) {
            body += Text(kWidth - 4, y + 14, "end", "\u25BC low", " class=\"mark\"");
        }
        body += "</g>\n";
    }
    return Svg(kWidth, height, "Yield per slot", body);
}

std::string TimeChart(const std::vector<records::DurationBin>& bins) {
    constexpr int kWidth = 720, kHeight = 200, kLeft = 44, kRight = 8, kTop = 10, kBottom = 34;
    const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
    int most = 1;
    for (const records::DurationBin& bin : bins) {
        most = std::max(most, bin.count);
    }
    std::string body = CountGrid(most, kLeft, kWidth - kRight, kTop, plotH);
    const double slot = plotW / static_cast<double>(std::max<std::size_t>(bins.size(), 1));
    const int every = LabelEvery(bins.size(), slot, 44);
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const records::DurationBin& bin = bins[i];
        const double x = kLeft + slot * static_cast<double>(i);
        const double h = plotH * bin.count / most;
        // A bin without an upper end is the open one, worded "or more" in the title and given a
        // greater-or-equal sign on the axis.
        const std::string range = bin.toMs ? Seconds(bin.fromMs) + " to " + Seconds(*bin.toMs)
                                           : Seconds(bin.fromMs) + " or more";
        body += "<g class=\"time-bar\"><title>" + HtmlText(range) +
                Format(": %d boards</title>", bin.count) +
                Rect("", x + slot * 0.05, kTop + plotH - h, slot * 0.9, h);
        if (static_cast<int>(i) % every == 0) {
            // The label is centred on the slot's left edge, not its middle, since it names the
            // time at which the bin begins.
            body += Text(x, kTop + plotH + 14, "middle",
                         HtmlText((bin.toMs ? "" : "\u2265 ") + Seconds(bin.fromMs)));
        }
        body += "</g>\n";
    }
    body += Format("<line class=\"axis\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", kLeft,
                   kTop + plotH, kWidth - kRight, kTop + plotH);
    return Svg(kWidth, kHeight, "Distribution of a written board's time", body);
}

std::string Figure(const std::string& name, const std::string& value) {
    return "<div><dt>" + name + "</dt><dd>" + value + "</dd></div>";
}

}  // namespace

// Works byte by byte. The five characters that mean something to HTML are replaced first and skip
// the rest; control characters are then made visible, and other bytes, those of longer UTF-8
// characters included, are copied as they are. The use decides whether a control's escape is
// wrapped in a span, which would be broken markup inside an attribute or an SVG title.
std::string HtmlText(std::string_view text, HtmlUse use) {
    const auto control = [use](const std::string& shown) {
        return use == HtmlUse::kPlain ? shown : "<span class=\"ctl\">" + shown + "</span>";
    };
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            case '"':
                out += "&quot;";
                continue;
            case '\'':
                out += "&#39;";
                continue;
            default:
                break;
        }
        if (c == '\n' && use == HtmlUse::kBreaks) {
            out += "<br>";
        } else if (c < 0x20 || c == 0x7F) {
            out += control(Format("\\x%02X", c));
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls, U+0080 to U+009F, as UTF-8.
            out += control(Format("\\u%04X", static_cast<unsigned char>(text[i + 1])));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string RecordsPage(const RecordSummary& summary, const RecordsRequest& request) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Attempt records</title>\n<style>";
    page += kStyle;
    page += "</style>\n</head>\n<body>\n<h1>Attempt records</h1>\n<p class=\"request\">";
    // Collected as raw text and escaped once as a whole below; escaping the parts as well would
    // show the escapes themselves to the reader.
    std::string asked = "Every attempt";
    if (!request.since.empty()) {
        asked += ", since " + request.since + " (UTC)";
    }
    if (!request.image.empty()) {
        asked += ", images " + request.image + "\u2026";
    }
    if (!request.line.empty()) {
        asked += ", line " + request.line;
    }
    if (request.revision) {
        asked += ", revision " + std::to_string(*request.revision);
    }
    page += HtmlText(asked) + "</p>\n";
    const SummaryRow& total = summary.total;
    // Has to come before the start times are dereferenced, as they are optional. The rest of the
    // page takes it that a summary with at least one attempt has both of them set.
    if (total.attempts == 0) {
        return page + "<p>No attempts.</p>\n</body>\n</html>\n";
    }
    page += "<p class=\"request\">" +
            HtmlText(When(*summary.firstStartMs) + " to " + When(*summary.lastStartMs) + " (UTC)") +
            "</p>\n";

    page += "<section>\n<dl class=\"figures\">" +
            Figure("attempts", std::to_string(total.attempts)) +
            Figure("written", std::to_string(total.written)) +
            Figure("failed", std::to_string(total.failed)) +
            Figure("yield", Percent(records::Yield(total))) +
            Figure("median time (written)", Seconds(total.medianMs)) +
            Figure("days", std::to_string(summary.days.size())) +
            Figure("slots", std::to_string(summary.slots.size())) +
            Figure("images", std::to_string(summary.images.size())) + "</dl>\n</section>\n";

    page +=
        "<section>\n<h2>Boards per day (UTC)</h2>\n<p class=\"note\"><span class=\"key "
        "written\"></span> written &#160; <span class=\"key failed\"></span> failed</p>\n" +
        DayChart(summary.days) + "</section>\n";

    int low = 0;
    for (const SummaryRow& slot : summary.slots) {
        low += slot.lowYield ? 1 : 0;
    }
    // The two limits in the note are formatted from the constants, so changing one changes the
    // sentence too; the description of the test is fixed text and has to be edited by hand if the
    // rule changes.
    page +=
        "<section>\n<h2>Yield per slot</h2>\n" + SlotChart(summary.slots) + "<p class=\"note\">" +
        (low == 0
             ? std::string("No slot is far below the others.")
             : Format("\u25BC low: %d slot%s far below the others.", low, low == 1 ? "" : "s")) +
        Format(
            " A slot is marked when its yield is at least %.0f points below the other "
            "slots' together and so few written boards would come by chance, at their "
            "rate, with a probability under %.0f %% divided by the number of slots "
            "(one-sided binomial test).",
            100.0 * records::kLowYieldGap, 100.0 * records::kLowYieldAlpha) +
        "</p>\n</section>\n";

    if (!summary.durations.empty()) {
        page += "<section>\n<h2>A written board's time</h2>\n" + TimeChart(summary.durations) +
                "<p class=\"note\">" +
                HtmlText("Median " + Seconds(total.medianMs) +
                         Format(" over %d boards.", total.written)) +
                "</p>\n</section>\n";
    }

    page += "<section>\n<h2>Failures by message</h2>\n";
    if (summary.failureGroups.empty()) {
        page += "<p>No failed attempt.</p>\n";
    } else {
        page +=
            "<table>\n<tr><th>message</th><th>count</th><th>last boards (UTC time, station, "
            "slot, serial)</th></tr>\n";
        for (const records::FailureGroup& group : summary.failureGroups) {
            page += "<tr><td>" + HtmlText(group.message, HtmlUse::kBreaks) +
                    "</td><td class=\"n\">" + std::to_string(group.count) +
                    "</td><td><ul class=\"boards\">";
            for (const records::FailedBoard& board : group.latest) {
                // An empty slot or serial becomes a dash, so that the list keeps to the heading's
                // order of time, station, slot and serial; a job is added at the end only when
                // there is one.
                page += "<li>" + HtmlText(When(board.startUnixMs)) + ", " +
                        HtmlText(board.station, HtmlUse::kText) + ", slot " +
                        HtmlText(board.slot.empty() ? "-" : board.slot, HtmlUse::kText) +
                        ", serial " +
                        HtmlText(board.serial.empty() ? "-" : board.serial, HtmlUse::kText) +
                        (board.job.empty() ? "" : ", job " + HtmlText(board.job, HtmlUse::kText)) +
                        "</li>";
            }
            page += "</ul></td></tr>\n";
        }
        page += "</table>\n";
    }
    page += "</section>\n";

    page +=
        "<section>\n<h2>Images</h2>\n<table>\n<tr><th>SHA-256</th><th>file</th><th>"
        "attempts</th><th>written</th><th>failed</th><th>yield</th><th>median</th></tr>\n";
    for (const SummaryRow& image : summary.images) {
        page += "<tr><td><code>" + HtmlText(image.key.substr(0, 16)) + "</code></td><td>" +
                HtmlText(image.name, HtmlUse::kText) + "</td>" +
                Format("<td class=\"n\">%d</td><td class=\"n\">%d</td><td class=\"n\">%d</td>",
                       image.attempts, image.written, image.failed) +
                "<td class=\"n\">" + Percent(records::Yield(image)) + "</td><td class=\"n\">" +
                Seconds(image.medianMs) + "</td></tr>\n";
    }
    page += "</table>\n</section>\n";

    // Only when some record names a line: the page of boards of no line's job is as before.
    if (!summary.jobs.empty()) {
        page +=
            "<section>\n<h2>Jobs (line, revision)</h2>\n<table>\n<tr><th>line</th><th>"
            "revision</th><th>attempts</th><th>written</th><th>failed</th><th>yield</th><th>"
            "median</th></tr>\n";
        for (const SummaryRow& job : summary.jobs) {
            // A row may have no line, and a negative revision means none; both are shown as a
            // dash, while revision 0 is printed as a number.
            page += "<tr><td>" + HtmlText(job.key.empty() ? "-" : job.key, HtmlUse::kText) +
                    "</td><td class=\"n\">" +
                    (job.revision >= 0 ? std::to_string(job.revision) : "-") + "</td>" +
                    Format("<td class=\"n\">%d</td><td class=\"n\">%d</td><td class=\"n\">%d</td>",
                           job.attempts, job.written, job.failed) +
                    "<td class=\"n\">" + Percent(records::Yield(job)) + "</td><td class=\"n\">" +
                    Seconds(job.medianMs) + "</td></tr>\n";
        }
        page += "</table>\n</section>\n";
    }
    page += "</body>\n</html>\n";
    return page;
}

}  // namespace tamberlow::records
