// `tamberlow-cli records SOURCE`: a report of the attempt records in a record file or in
// the database they were forwarded to (docs/station.md).
#include <cstdio>

#include "cli/Commands.h"
#include "cli/DatabaseRecords.h"
#include "cli/ExitCode.h"
#include "cli/RecordsReport.h"
#include "station/DatabaseUri.h"
#include "station/RecordFile.h"
#include "station/RecordSummary.h"

namespace tamberlow::cli {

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
        request.source = ShownDatabase(options.source);
        if (!ReadDatabaseRecords(options.source, filter, records, error)) {
            std::fprintf(stderr, "tamberlow-cli records: %s\n", error.c_str());
            return kExitFileUnopenable;
        }
    } else {
        station::RecordFileContents file = station::ReadRecordFile(options.source);
        if (!file.opened) {
            std::fprintf(stderr, "tamberlow-cli records: %s\n", file.error.c_str());
            return kExitFileUnopenable;
        }
        if (file.damagedLines > 0) {
            std::fprintf(stderr, "tamberlow-cli records: %d line%s of %s skipped (no record)\n",
                         file.damagedLines, file.damagedLines == 1 ? "" : "s",
                         options.source.c_str());
        }
        records = std::move(file.records);
    }
    const station::RecordSummary summary = station::Summarise(records, filter);
    const std::string report =
        options.json ? RecordsJson(summary, request) : RecordsText(summary, request);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

}  // namespace tamberlow::cli
