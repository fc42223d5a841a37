// RecordsPage: `tamberlow-cli records --html FILE`, the records as one page for a browser or
// for print (A4).
//
// The page stands alone: its style is inline, its charts are SVG written here, and it has no
// script; its Content-Security-Policy forbids loading anything, so opening it never touches
// the network. It shows the figures of the summary the text and JSON reports print
// (records/RecordSummary.h): the headline figures, written and failed boards per UTC day,
// the yield per slot with the low slots marked (in words and a symbol as well as in colour),
// the distribution of a board's time, the failures by message with their last boards, and
// the images. Like the JSON report it does not name the source, so a record file and the
// database it was forwarded to give the same page, byte for byte.
//
// Every text that comes from a record is HTML-escaped; control characters (C0, DEL, C1) are
// shown as \xHH (\u0080 and up for C1), marked out in the page's text, plain in attributes
// and in the charts; a line feed in a message is a line break. A slot's name is cut to 24
// characters in its chart (whole in the bar's title).
//
// The marks a reader (or a test) can count: one `g.day-bar` per day row, one `g.slot-bar`
// per slot row (`g.slot-bar.low` for a marked one, its slot in `data-slot`), one
// `g.time-bar` per bar of the distribution.
#pragma once

#include <string>

#include "records/RecordSummary.h"
#include "records/RecordsReport.h"

namespace tamberlow::records {

std::string RecordsPage(const records::RecordSummary& summary, const RecordsRequest& request);

enum class HtmlUse {
    kPlain,   // an attribute, or text inside SVG: escapes only, no markup
    kText,    // the page's text: control characters marked out (<span class="ctl">)
    kBreaks,  // the same, a line feed as <br>
};

// `text` fit for HTML (the rule above).
std::string HtmlText(std::string_view text, HtmlUse use = HtmlUse::kPlain);

}  // namespace tamberlow::records
