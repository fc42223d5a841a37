// `tamberlow-cli records SOURCE`: a report of the attempt records in a record file or in
// the database they were forwarded to (docs/station.md): text or JSON on standard output, a
// page (--html FILE) or a spreadsheet of every attempt (--csv FILE).
//
// The records stream from their source into the summary (or straight into the CSV file):
// none is held longer than it takes to count it, so a file of a million attempts is
// reported in a bounded amount of memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "cli/Commands.h"
#include "cli/DatabaseRecords.h"
#include "cli/ExitCode.h"
#include "cli/RecordsCsv.h"
#include "cli/RecordsPage.h"
#include "cli/RecordsReport.h"
#include "download/FilePath.h"
#include "station/DatabaseUri.h"
#include "station/RecordFile.h"
#include "station/RecordSummary.h"

namespace tamberlow::cli {
namespace {

// Every record of the source, given to `onRecord`; false (with the message printed) when the
// source cannot be read.
bool ReadSource(const RecordsOptions& options, const station::RecordFilter& filter,
                const std::function<void(station::AttemptRecord&&)>& onRecord) {
    if (station::IsDatabaseUri(options.source)) {
        std::string error;
        if (!ReadDatabaseRecords(options.source, filter, onRecord, error)) {
            std::fprintf(stderr, "tamberlow-cli records: %s\n", error.c_str());
            return false;
        }
        return true;
    }
    const station::RecordFileContents file = station::ReadRecordFile(options.source, onRecord);
    if (!file.opened) {
        std::fprintf(stderr, "tamberlow-cli records: %s\n", file.error.c_str());
        return false;
    }
    if (file.damagedLines > 0) {
        std::fprintf(stderr, "tamberlow-cli records: %d line%s of %s skipped (no record)\n",
                     file.damagedLines, file.damagedLines == 1 ? "" : "s", options.source.c_str());
    }
    return true;
}

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// The output FILE as opened: only a regular file is removed when the report fails (a half
// report must not pass for a whole one), never a device or a pipe it was written to.
struct Output {
    File file;
    std::string path;
    bool regular = false;

    void Discard() {
        file.reset();
        if (regular) {
            std::error_code error;
            std::filesystem::remove(PathFromUtf8(path), error);
        }
    }
};

// Ends the output; false (with the message printed, and a regular file removed) when it could
// not all be written.
bool Finish(Output& out) {
    File file = std::move(out.file);
    const std::string& path = out.path;
    const bool written = std::ferror(file.get()) == 0;
    const int error = errno;
    const bool closed = std::fclose(file.release()) == 0;
    if (written && closed) {
        return true;
    }
    std::fprintf(stderr, "tamberlow-cli records: cannot write %s: %s\n", path.c_str(),
                 std::strerror(written ? errno : error));
    out.Discard();
    return false;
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
    RecordsRequest request{options.source, options.since, filter.imagePrefix};
    if (station::IsDatabaseUri(options.source)) {
        request.source = ShownDatabase(options.source);
    }

    Output out;
    out.path = !options.csv.empty() ? options.csv : options.html;
    if (!out.path.empty()) {
        // Opening the report empties it: the record file it would be read from is refused
        // first, however its name is spelt.
        std::error_code same;
        if (!station::IsDatabaseUri(options.source) &&
            std::filesystem::equivalent(PathFromUtf8(out.path), PathFromUtf8(options.source),
                                        same)) {
            std::fprintf(stderr,
                         "tamberlow-cli records: cannot write %s: it is the record file it "
                         "reads (%s)\n",
                         out.path.c_str(), options.source.c_str());
            return kExitFileUnopenable;
        }
        out.file.reset(OpenFile(out.path, "wb"));
        if (!out.file) {
            std::fprintf(stderr, "tamberlow-cli records: cannot write %s: %s\n", out.path.c_str(),
                         std::strerror(errno));
            return kExitFileUnopenable;
        }
        std::error_code error;
        out.regular = std::filesystem::is_regular_file(PathFromUtf8(out.path), error);
    }

    if (!options.csv.empty()) {
        station::RecordSelector selector(filter);
        const std::string header = CsvHeader();
        std::fwrite(header.data(), 1, header.size(), out.file.get());
        const bool read = ReadSource(options, filter, [&](station::AttemptRecord&& record) {
            if (selector.Take(record)) {
                const std::string row = CsvRow(record);
                std::fwrite(row.data(), 1, row.size(), out.file.get());
            }
        });
        if (!read) {
            out.Discard();
            return kExitFileUnopenable;
        }
        return Finish(out) ? 0 : kExitFileUnopenable;
    }

    // The page lists the last boards of each message, not every failed record.
    station::SummaryBuilder builder(filter, options.html.empty());
    if (!ReadSource(options, filter,
                    [&builder](station::AttemptRecord&& record) { builder.Add(record); })) {
        out.Discard();
        return kExitFileUnopenable;
    }
    const station::RecordSummary summary = builder.Finish();
    if (!options.html.empty()) {
        const std::string page = RecordsPage(summary, request);
        std::fwrite(page.data(), 1, page.size(), out.file.get());
        return Finish(out) ? 0 : kExitFileUnopenable;
    }
    const std::string report =
        options.json ? RecordsJson(summary, request) : RecordsText(summary, request);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

}  // namespace tamberlow::cli
