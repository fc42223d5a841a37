// RecordsPage: `tamberlow-cli records --html FILE`, the records as one page for a browser or
// for print (A4).
//
// The page stands alone: its style is inline, its charts are SVG written here, and it has no
// script; its Content-Security-Policy forbids loading anything, so opening it never touches
// the network. It shows the figures of the summary the text and JSON reports print
// (station/RecordSummary.h): the headline figures, written and failed boards per UTC day,
// the yield per slot with the low slots marked (in words and a symbol as well as in colour),
// the distribution of a board's time, the failures by message with their last boards, and
// the images. Like the JSON report it does not name the source, so a record file and the
// database it was forwarded to give the same page, byte for byte.
//
// Every text that comes from a record is HTML-escaped; control characters (C0, DEL, C1) are
// shown as \xHH (\u0080 and up for C1), a line feed in a message as a line break.
//
// The marks a reader (or a test) can count: one `g.day-bar` per day row, one `g.slot-bar`
// per slot row (`g.slot-bar.low` for a marked one, its slot in `data-slot`), one
// `g.time-bar` per bar of the distribution.
#pragma once

#include <string>

#include "cli/RecordsReport.h"
#include "station/RecordSummary.h"

namespace tamberlow::cli {

std::string RecordsPage(const station::RecordSummary& summary, const RecordsRequest& request);

// `text` fit for HTML text or a quoted attribute (the rule above); `breaks`: a line feed
// becomes <br>, else it is shown as \x0A.
std::string HtmlText(std::string_view text, bool breaks = false);

}  // namespace tamberlow::cli
