/*
 * Turns attempt records into CSV text, with one call for the byte order mark and header and one
 * call per record for a row. CsvRow builds a single string that the helpers append to, and puts
 * the commas between the columns by hand. Nothing ties the two lists together, so the appends in
 * CsvRow have to follow the names in CsvHeader one for one, and a new column has to go into both
 * at the same place.
 */
#include "records/RecordsCsv.h"

#include <string_view>

namespace tamberlow::records {
namespace {

void Text(std::string& row, std::string_view text) {
    const bool formula =
        !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
    // A formula is quoted even when it holds no comma or quote: =1+2 comes out as "'=1+2".
    const bool quoted = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quoted) {
        row += text;
        return;
    }
    row += '"';
    if (formula) {
        row += '\'';
    }
    for (const char c : text) {
        if (c == '"') {
            row += '"';
        }
        row += c;
    }
    row += '"';
}

void Number(std::string& row, std::int64_t value) {
    row += std::to_string(value);
}

}  // namespace

std::string CsvHeader() {
    return "\xEF\xBB\xBF"
           "v,id,station,operator,slot,port,serial,image,image_size,image_sha256,start,end,"
           "outcome,exit_code,message,detail,blocks,bytes_accepted,resends,failed_offset,"
           "late_reply_ms,duration_ms,version,slot_name,label,job_line,job_revision\r\n";
}

std::string CsvRow(const records::AttemptRecord& r) {
    std::string row;
    row.reserve(512);
    const auto next = [&row] { row += ','; };
    Number(row, records::kRecordVersion);
    next();
    Text(row, r.id);
    next();
    Text(row, r.station);
    next();
    Text(row, r.operatorName);
    next();
    Text(row, r.slot);
    next();
    Text(row, r.port);
    next();
    Text(row, r.serial);
    next();
    Text(row, r.imagePath);
    next();
    Number(row, r.imageSize);
    next();
    Text(row, r.imageSha256);
    next();
    row += records::FormatUtcMs(r.startUnixMs);
    next();
    row += records::FormatUtcMs(r.endUnixMs);
    next();
    Text(row, r.outcome);
    next();
    Number(row, r.exitCode);
    next();
    Text(row, r.message);
    next();
    Text(row, r.detail);
    next();
    Number(row, r.blocks);
    next();
    Number(row, r.bytesAccepted);
    next();
    Number(row, r.resends);
    next();
    // A negative offset stands for none and leaves the column empty; the comma after it is still
    // written, or the later columns would shift left.
    if (r.failedOffset >= 0) {
        Number(row, r.failedOffset);
    }
    next();
    if (r.lateReplyMs >= 0) {
        Number(row, r.lateReplyMs);
    }
    next();
    Number(row, r.durationMs);
    next();
    Text(row, r.version);
    next();
    Text(row, r.slotName);
    next();
    Text(row, r.label);
    next();
    Text(row, r.jobLine);
    next();
    if (r.jobRevision >= 0) {
        Number(row, r.jobRevision);
    }
    row += "\r\n";
    return row;
}

}  // namespace tamberlow::records
