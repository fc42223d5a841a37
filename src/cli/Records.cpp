// `tamberlow-cli records SOURCE`: a report of the attempt records in a record file or in
// the database they were forwarded to (docs/station.md): text or JSON on standard output, a
// page (--html FILE) or a spreadsheet of every attempt (--csv FILE).
//
// The records stream from their source into the summary (or straight into the CSV file):
// none is held longer than it takes to count it, so a file of a million attempts is
// reported in a bounded amount of memory.
//
// FILE is written whole (records/OutputFile.h): the report goes to a temporary file beside
// it and takes its place once complete, so that a report that fails leaves an earlier FILE as
// it was. FILE is never the SOURCE, a record file or a spool: those are refused before
// anything is read or written, so that arguments given the wrong way round (`records --csv
// line3.jsonl line3.csv`) cost no record.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cli/Commands.h"
#include "download/FilePath.h"
#include "records/DatabaseRecords.h"
#include "records/DatabaseUri.h"
#include "records/OutputFile.h"
#include "records/RecordFile.h"
#include "records/RecordSummary.h"
#include "records/RecordsCsv.h"
#include "records/RecordsPage.h"
#include "records/RecordsReport.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

// Every record of the source, given to `onRecord`; false (with the message printed) when the
// source cannot be read.
bool ReadSource(const RecordsOptions& options, const records::RecordFilter& filter,
                const std::function<void(records::AttemptRecord&&)>& onRecord) {
    if (records::IsDatabaseUri(options.source)) {
        std::string error;
        if (!records::ReadDatabaseRecords(options.source, filter, onRecord, error)) {
            std::fprintf(stderr, "tamberlow-cli records: %s\n", error.c_str());
            return false;
        }
        return true;
    }
    const records::RecordFileContents file = records::ReadRecordFile(options.source, onRecord);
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

// Why FILE may not be written; "" when it may.
std::string RefusedOutput(const RecordsOptions& options, const std::string& path) {
    std::vector<std::filesystem::path> inputs;
    if (!records::IsDatabaseUri(options.source)) {
        inputs.push_back(PathFromUtf8(options.source));
    }
    switch (records::CheckOutput(PathFromUtf8(path), inputs)) {
        case records::OutputConflict::None:
            return {};
        case records::OutputConflict::IsAnInput:
            return path + " is the SOURCE (" + options.source +
                   "): a report never replaces "
                   "what it is made from";
        case records::OutputConflict::RecordFile:
            return path + " holds attempt records: a report never replaces a record file";
        case records::OutputConflict::Spool:
            return path + " is a spool of records or its bookmark: a report never replaces it";
        case records::OutputConflict::Folder:
            return path + " is a folder";
    }
    return {};
}

// FILE as the report is written into it, in writes of 64 KiB rather than one per row.
class ReportOutput {
public:
    ReportOutput(std::unique_ptr<records::OutputFile> file, std::string path)
        : m_file(std::move(file)), m_path(std::move(path)) {}

    // False (with the message printed) when it cannot be written.
    bool Put(std::string_view bytes) {
        m_buffer.append(bytes);
        return m_buffer.size() < kBuffer || Flush();
    }

    // Puts the whole report in FILE's place; false (with the message printed) when it cannot.
    bool Finish() {
        std::string error;
        if (!Flush()) {
            return false;
        }
        if (!m_file->Commit(error)) {
            return Failed(error);
        }
        return true;
    }

private:
    static constexpr std::size_t kBuffer = 64 * 1024;

    bool Flush() {
        std::string error;
        if (!m_file->Write(m_buffer, error)) {
            return Failed(error);
        }
        m_buffer.clear();
        return true;
    }
    bool Failed(const std::string& error) {
        std::fprintf(stderr, "tamberlow-cli records: cannot write %s: %s\n", m_path.c_str(),
                     error.c_str());
        return false;
    }

    std::unique_ptr<records::OutputFile> m_file;
    std::string m_path;
    std::string m_buffer;
};

}  // namespace

int RunRecords(const RecordsOptions& options) {
    records::RecordFilter filter;
    if (!options.since.empty()) {
        filter.sinceUnixMs = records::ParseDay(options.since);
    }
    if (!options.image.empty()) {
        filter.imagePrefix = records::ParseImagePrefix(options.image).value_or("");
    }
    filter.jobLine = options.line;
    filter.jobRevision = options.revision;
    records::RecordsRequest request{options.source, options.since, filter.imagePrefix, options.line,
                                    options.revision};
    if (records::IsDatabaseUri(options.source)) {
        request.source = records::ShownDatabase(options.source);
    }

    // Given up (its temporary file removed, an earlier FILE left as it was) unless finished.
    std::unique_ptr<ReportOutput> out;
    const std::string& path = !options.csv.empty() ? options.csv : options.html;
    if (!path.empty()) {
        if (const std::string refused = RefusedOutput(options, path); !refused.empty()) {
            std::fprintf(stderr,
                         "tamberlow-cli records: %s; nothing was written (the report's FILE "
                         "follows --csv or --html, the SOURCE comes last)\n",
                         refused.c_str());
            return kExitUsage;
        }
        std::string error;
        std::unique_ptr<records::OutputFile> file =
            records::OutputFile::Create(PathFromUtf8(path), error);
        if (!file) {
            std::fprintf(stderr, "tamberlow-cli records: cannot write %s: %s\n", path.c_str(),
                         error.c_str());
            return kExitFileUnopenable;
        }
        out = std::make_unique<ReportOutput>(std::move(file), path);
    }

    if (!options.csv.empty()) {
        records::RecordSelector selector(filter);
        bool written = out->Put(records::CsvHeader());
        const bool read = ReadSource(options, filter, [&](records::AttemptRecord&& record) {
            if (written && selector.Take(record)) {
                written = out->Put(records::CsvRow(record));
            }
        });
        if (!read || !written) {
            return kExitFileUnopenable;
        }
        return out->Finish() ? 0 : kExitFileUnopenable;
    }

    // The page lists the last boards of each message, not every failed record.
    records::SummaryBuilder builder(filter, options.html.empty());
    if (!ReadSource(options, filter,
                    [&builder](records::AttemptRecord&& record) { builder.Add(record); })) {
        return kExitFileUnopenable;
    }
    const records::RecordSummary summary = builder.Finish();
    if (!options.html.empty()) {
        return out->Put(records::RecordsPage(summary, request)) && out->Finish()
                   ? 0
                   : kExitFileUnopenable;
    }
    const std::string report = options.json ? records::RecordsJson(summary, request)
                                            : records::RecordsText(summary, request);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

}  // namespace tamberlow::cli
