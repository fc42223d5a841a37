// `tamberlow-cli records SOURCE`: a report of the attempt records in a record file or in
// the database they were forwarded to (docs/station.md).
#include <cstdio>
#include <fstream>

#include "cli/Commands.h"
#include "cli/DatabaseRecords.h"
#include "cli/ExitCode.h"
#include "cli/RecordsReport.h"
#include "station/DatabaseUri.h"
#include "station/RecordSummary.h"

namespace tamberlow::cli {
namespace {

// The records of a record file; lines that are no record (a torn last line) are skipped and
// counted.
bool ReadRecordLines(const std::string& path, std::vector<station::AttemptRecord>& records,
                     int& skipped, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        if (std::optional<station::AttemptRecord> record = station::ParseJsonLine(line)) {
            records.push_back(std::move(*record));
        } else if (!line.empty()) {
            ++skipped;
        }
    }
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace

int RunRecords(const RecordsOptions& options) {
    station::RecordFilter filter;
    if (!options.since.empty()) {
        filter.sinceUnixMs = station::ParseDay(options.since);
    }
    if (!options.image.empty()) {
        filter.imagePrefix = station::ParseImagePrefix(options.image).value_or("");
    }
    std::vector<station::AttemptRecord> records;
    std::string error;
    RecordsRequest request{options.source, options.since, filter.imagePrefix};
    if (station::IsDatabaseUri(options.source)) {
        request.source = station::MaskPassword(options.source);
        if (!ReadDatabaseRecords(options.source, filter, records, error)) {
            std::fprintf(stderr, "tamberlow-cli records: %s\n", error.c_str());
            return kExitFileUnopenable;
        }
    } else {
        int skipped = 0;
        if (!ReadRecordLines(options.source, records, skipped, error)) {
            std::fprintf(stderr, "tamberlow-cli records: %s\n", error.c_str());
            return kExitFileUnopenable;
        }
        if (skipped > 0) {
            std::fprintf(stderr, "tamberlow-cli records: %d line%s of %s skipped (no record)\n",
                         skipped, skipped == 1 ? "" : "s", options.source.c_str());
        }
    }
    const station::RecordSummary summary = station::Summarise(records, filter);
    const std::string report =
        options.json ? RecordsJson(summary, request) : RecordsText(summary, request);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

}  // namespace tamberlow::cli
