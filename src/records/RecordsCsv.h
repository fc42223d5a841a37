// RecordsCsv: `tamberlow-cli records --csv FILE`, every attempt as one row of a spreadsheet.
//
// The file is UTF-8 with a byte order mark (a spreadsheet on Windows then reads the Korean
// messages as they are), in RFC 4180's form: a header row of the record's keys, then one
// row per record, every field of the record as a column in the record's own order
// (records/AttemptRecord.h), lines ended by CR LF. A field holding a comma, a quote, a CR or
// a LF is quoted, its quotes doubled. None (a null of the JSON line) is an empty field; the
// times are the record's own text ("2026-12-16T10:51:11.577Z").
//
// A text field that a spreadsheet would take for a formula (starting with =, +, -, @, a tab
// or a CR) gets a leading apostrophe, so that opening the file never runs a formula that a
// record's text (a scanned label, a file name) brought in. The numeric fields are numbers and
// never start so.
#pragma once

#include <string>

#include "records/AttemptRecord.h"

namespace tamberlow::records {

// The byte order mark and the header row.
std::string CsvHeader();

// One record as one row, CR LF included.
std::string CsvRow(const records::AttemptRecord& record);

}  // namespace tamberlow::records
