// `tamberlow-cli job ...`: the line's job in the database, the owner's side (docs/cli.md):
// publish a job file with its image as the line's next revision, list the lines, show one,
// retire its job, set or lift its limit. Text on standard output, or one JSON object
// (--json); refusals on standard error after "tamberlow-cli job: ", each with its exit code.
//
// Publish reads the job file as the station does (station/JobFile.h: the image it names,
// relative to the job's folder) and checks the image's SHA-256 against the job's sha256
// before it connects: a job that does not match its image never reaches the database. The
// server checks the same again, and stores the job's text, the image's bytes and the hash in
// one statement, or nothing.
//
// A job whose text holds a password is refused before it is stored (every station's role
// reads the published text), and so is an image no board would take (no flash data,
// damaged), as the download judges it.
//
// The URI is never printed as given: every message names the server with its password
// masked (records/DatabaseUri.h).
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/Commands.h"
#include "download/Download.h"
#include "download/FilePath.h"
#include "download/FlashImage.h"
#include "line/JobDatabase.h"
#include "messages/Messages.h"
#include "messages/TextColumns.h"
#include "os/Libpq.h"
#include "os/Process.h"
#include "os/Sha256.h"
#include "records/DatabaseRecords.h"
#include "records/DatabaseUri.h"
#include "records/Json.h"
#include "records/RecordDatabase.h"
#include "records/TextFile.h"
#include "station/ExitCode.h"
#include "station/JobFile.h"

namespace tamberlow::cli {
namespace {

// A refusal: its text on stderr, and with --json also one object on stdout, so that a script
// reading stdout gets one JSON document whatever happened.
int Refuse(const JobOptions& options, const std::string& message, int code) {
    std::fprintf(stderr, "tamberlow-cli job: %s\n", message.c_str());
    if (options.json) {
        records::JsonObject().String("error", message).Number("exit_code", code).WriteLine(stdout);
    }
    return code;
}

// What each action is called where a role is refused it.
std::string Deed(const std::string& action) {
    if (action == "list") {
        return "list the jobs";
    }
    if (action == "show") {
        return "show a line's job";
    }
    if (action == "limit") {
        return "change a limit";
    }
    return action;
}

// A refusal of the server, as the user reads it, and its exit code.
int RefuseError(const JobOptions& options, const std::string& shown, const line::JobError& error) {
    const std::string& state = error.sqlState;
    if (state == line::kPermissionDenied) {
        return Refuse(options,
                      shown + " may not " + Deed(options.action) + ": " + error.message + " (" +
                          Deed(options.action) + " as the job's owner)",
                      kExitFileUnopenable);
    }
    if (state.empty()) {
        return Refuse(options, shown + ": " + error.message, kExitFileUnopenable);
    }
    int code = kExitFileUnopenable;  // TB001 (no job) and what the server could not do
    if (state == line::kPublishUnderWay) {
        code = kExitPort;
    } else if (state == line::kImageHashDiffers) {
        code = kExitFileRefused;
    } else if (state == line::kLimitTooLow || state == line::kJobRetired ||
               state.rfind("22", 0) == 0) {
        code = kExitUsage;
    }
    return Refuse(options, error.message, code);
}

std::string LimitText(const std::optional<int>& limit) {
    return limit ? std::to_string(*limit) : "none";
}

records::JsonObject& LimitJson(records::JsonObject& object, const std::optional<int>& limit) {
    return limit ? object.Number("limit", *limit) : object.Null("limit");
}

records::JsonObject& TextOrNull(records::JsonObject& object, std::string_view key,
                                const std::string& text) {
    return text.empty() ? object.Null(key) : object.String(key, text);
}

std::string Count(int written, const std::optional<int>& limit) {
    return std::to_string(written) + (limit ? " / " + std::to_string(*limit) : "") + " written";
}

int Publish(const JobOptions& options, line::JobDatabase& jobs, const line::PublishRequest& request,
            line::JobError& error) {
    const std::optional<line::Published> published = jobs.Publish(request, error);
    if (!published) {
        return -1;
    }
    if (options.json) {
        records::JsonObject out;
        out.String("line", request.line)
            .Number("revision", published->revision)
            .Number("first_revision", published->firstRevision);
        LimitJson(out, published->limit)
            .Number("written", published->written)
            .Bool("new_count", published->newCount)
            .String("image", request.imageName)
            .String("image_sha256", request.sha256)
            .Number("image_size", static_cast<std::int64_t>(request.image.size()));
        out.WriteLine(stdout);
        return kExitWritten;
    }
    std::printf("line %s: revision %d published: %s (%zu bytes, SHA-256 %s); %s%s\n",
                request.line.c_str(), published->revision, request.imageName.c_str(),
                request.image.size(), request.sha256.c_str(),
                Count(published->written, published->limit).c_str(),
                published->newCount ? "; a new count begins" : "");
    return kExitWritten;
}

int List(const JobOptions& options, line::JobDatabase& jobs, line::JobError& error) {
    const auto lines = jobs.List(error);
    if (!lines) {
        return -1;
    }
    if (options.json) {
        std::vector<records::JsonObject> items;
        for (const line::LineSummary& s : *lines) {
            records::JsonObject item;
            item.String("line", s.line).Number("revision", s.revision);
            LimitJson(item, s.limit).Number("written", s.written).Number("claimed", s.claimed);
            TextOrNull(item, "retired_at", s.retiredAt)
                .String("image", s.imageName)
                .String("image_sha256", s.imageSha256)
                .Number("image_size", s.imageSize)
                .String("published_at", s.publishedAt)
                .String("published_by", s.publishedBy)
                .Number("revisions", s.revisions);
            items.push_back(std::move(item));
        }
        records::JsonObject out;
        out.Array("lines", items);
        out.WriteLine(stdout);
        return kExitWritten;
    }
    if (lines->empty()) {
        std::printf("No jobs.\n");
        return kExitWritten;
    }
    std::printf("%s%s%s%s%s%s\n", PadToWidth("LINE", 14).c_str(), PadToWidth("REV", 5).c_str(),
                PadToWidth("WRITTEN", 18).c_str(), PadToWidth("CLAIMED", 9).c_str(),
                PadToWidth("IMAGE", 26).c_str(), "PUBLISHED");
    for (const line::LineSummary& s : *lines) {
        const std::string written = std::to_string(s.written) + " / " + LimitText(s.limit);
        std::printf("%s%s%s%s%s%s by %s%s\n", PadToWidth(s.line + " ", 14).c_str(),
                    PadToWidth(std::to_string(s.revision) + " ", 5).c_str(),
                    PadToWidth(written + " ", 18).c_str(),
                    PadToWidth(std::to_string(s.claimed) + " ", 9).c_str(),
                    PadToWidth(CutToWidth(s.imageName, 24) + " ", 26).c_str(),
                    s.publishedAt.c_str(), s.publishedBy.c_str(),
                    s.retiredAt.empty() ? "" : ("  retired " + s.retiredAt).c_str());
    }
    return kExitWritten;
}

int Show(const JobOptions& options, line::JobDatabase& jobs, line::JobError& error) {
    const auto detail = jobs.Show(options.line, error);
    if (!detail) {
        return -1;
    }
    if (options.json) {
        std::vector<records::JsonObject> revisions;
        for (const line::RevisionSummary& r : detail->revisions) {
            records::JsonObject item;
            item.Number("revision", r.revision)
                .String("image", r.imageName)
                .String("image_sha256", r.imageSha256)
                .Number("image_size", r.imageSize);
            LimitJson(item, r.limit)
                .String("published_at", r.publishedAt)
                .String("published_by", r.publishedBy)
                .Bool("current", r.current)
                .Bool("in_count", r.inCount);
            revisions.push_back(std::move(item));
        }
        records::JsonObject out;
        out.String("line", detail->line);
        LimitJson(out, detail->limit)
            .Number("written", detail->written)
            .Number("claimed", detail->claimed)
            .Number("written_late", detail->writtenLate);
        TextOrNull(out, "retired_at", detail->retiredAt);
        TextOrNull(out, "retired_by", detail->retiredBy)
            .Number("lease_s", detail->leaseSeconds)
            .Array("revisions", revisions);
        out.WriteLine(stdout);
        return kExitWritten;
    }
    const line::RevisionSummary& current = detail->revisions.front();
    std::printf("line %s: revision %d; %s, %d claimed now; lease %lld s\n", detail->line.c_str(),
                current.revision, Count(detail->written, detail->limit).c_str(), detail->claimed,
                static_cast<long long>(detail->leaseSeconds));
    if (detail->writtenLate > 0) {
        std::printf("%d written late (settled after their claim ran out)\n", detail->writtenLate);
    }
    if (!detail->retiredAt.empty()) {
        std::printf("retired at %s by %s: no station starts a board; publish again to run it\n",
                    detail->retiredAt.c_str(), detail->retiredBy.c_str());
    }
    for (const line::RevisionSummary& r : detail->revisions) {
        std::printf("%s revision %d: %s (%lld bytes, SHA-256 %s), limit %s, published %s by %s%s\n",
                    r.current ? "*" : " ", r.revision, r.imageName.c_str(),
                    static_cast<long long>(r.imageSize), r.imageSha256.c_str(),
                    LimitText(r.limit).c_str(), r.publishedAt.c_str(), r.publishedBy.c_str(),
                    r.inCount ? "" : " (an earlier count)");
    }
    return kExitWritten;
}

int Retire(const JobOptions& options, line::JobDatabase& jobs, line::JobError& error) {
    const auto retired = jobs.Retire(options.line, error);
    if (!retired) {
        return -1;
    }
    if (options.json) {
        records::JsonObject out;
        out.String("line", options.line).Number("revision", retired->revision);
        LimitJson(out, retired->limit)
            .Number("written", retired->written)
            .Number("claimed", retired->open);
        out.WriteLine(stdout);
        return kExitWritten;
    }
    std::printf(
        "line %s: job retired at revision %d; %s; %d claimed still (boards under way "
        "finish and count)\n",
        options.line.c_str(), retired->revision, Count(retired->written, retired->limit).c_str(),
        retired->open);
    return kExitWritten;
}

int SetLimit(const JobOptions& options, line::JobDatabase& jobs, line::JobError& error) {
    const auto set = jobs.SetLimit(options.line, options.limit, error);
    if (!set) {
        return -1;
    }
    if (options.json) {
        records::JsonObject out;
        out.String("line", options.line);
        LimitJson(out, set->limit).Number("written", set->written).Number("claimed", set->open);
        out.WriteLine(stdout);
        return kExitWritten;
    }
    if (set->limit) {
        std::printf("line %s: limit %d; %d written, %d claimed now\n", options.line.c_str(),
                    *set->limit, set->written, set->open);
    } else {
        std::printf("line %s: no limit (not counted); %d written, %d claimed now\n",
                    options.line.c_str(), set->written, set->open);
    }
    return kExitWritten;
}

// The number of the first line of `text` (1 the first) that holds a postgresql:// URI with a
// password in it, comments included; 0 when none does.
int LineWithPassword(std::string_view text) {
    int number = 0;
    for (const std::string_view line : records::SplitLines(text)) {
        ++number;
        std::string lower(line);
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        for (std::size_t at = lower.find("postgres"); at != std::string::npos;
             at = lower.find("postgres", at + 1)) {
            const std::size_t end = line.find_first_of(" \t", at);
            const std::string_view word =
                line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            if (records::IsDatabaseUri(word) && !records::PasswordsIn(word).empty()) {
                return number;
            }
        }
    }
    return 0;
}

// The request of `job publish`, read and checked before any connection; nullopt when refused
// (the message printed, `code` set).
std::optional<line::PublishRequest> ReadPublish(const JobOptions& options, int& code) {
    // A URI where the job file goes (the job forgotten, the arguments swapped) is not
    // repeated: it may hold a password.
    if (records::IsDatabaseUri(options.jobFile) ||
        !records::DestinationRefusal(options.jobFile).empty()) {
        code = Refuse(options,
                      "JOBFILE names a database, not a job file (it is not shown: it may hold a "
                      "password): job publish --line LINE JOBFILE URI",
                      kExitUsage);
        return std::nullopt;
    }
    std::string text, error;
    if (!records::ReadSmallTextFile(options.jobFile, station::kJobFileLimit, text, error)) {
        code = Refuse(options, options.jobFile + ": " + error, kExitFileUnopenable);
        return std::nullopt;
    }
    if (const int line = LineWithPassword(text); line > 0) {
        code = Refuse(options,
                      options.jobFile + ": line " + std::to_string(line) +
                          ": a password in the job's text, which every station's role reads "
                          "once it is published: nothing was stored; remove it from the job "
                          "file (a station gives its own password, in its ~/.pgpass or "
                          "PGPASSFILE)",
                      kExitUsage);
        return std::nullopt;
    }
    const std::string folder = Utf8FromPath(PathFromUtf8(options.jobFile).parent_path());
    const std::optional<station::Job> job = station::ParseJob(text, folder, error);
    if (!job) {
        code = Refuse(options, options.jobFile + ": " + error, kExitUsage);
        return std::nullopt;
    }
    if (const std::string missing = os::Sha256Unavailable(); !missing.empty()) {
        code = Refuse(options, missing, kExitFileUnopenable);
        return std::nullopt;
    }
    const os::HashedFile image = os::ReadHashedFile(job->image);
    if (!image.file.opened || image.file.readFailed) {
        const int number = image.file.opened ? image.file.readError : image.file.openError;
        code = Refuse(options,
                      job->image + ": " +
                          (number != 0 ? std::string(std::strerror(number))
                                       : std::string(image.file.opened ? "cannot be read"
                                                                       : "cannot be opened")),
                      kExitFileUnopenable);
        return std::nullopt;
    }
    if (image.file.tooLong) {
        code = Refuse(options,
                      job->image + ": larger than a flash update file can be (" +
                          std::to_string(kFlashFileLimit) + " bytes)",
                      kExitFileRefused);
        return std::nullopt;
    }
    if (!image.sha256) {
        code = Refuse(options, os::Sha256Unavailable(), kExitFileUnopenable);
        return std::nullopt;
    }
    if (*image.sha256 != job->sha256) {
        code = Refuse(options,
                      job->image + ": its SHA-256 is " + *image.sha256 + ", but the job names " +
                          job->sha256 + ": nothing was stored",
                      kExitFileRefused);
        return std::nullopt;
    }
    // Judged as the download judges it: a job whose image no board takes runs no station.
    FlashImage flash;
    const ImageVerdict verdict = flash.Check(flash.LoadFlashImage(image.file)).verdict;
    if (verdict != ImageVerdict::Ok) {
        code = Refuse(options,
                      job->image + ": not a flash update file a board takes: " +
                          std::string(OutcomeMessage(EndFor(verdict))) + ": nothing was stored",
                      kExitFileRefused);
        return std::nullopt;
    }
    line::PublishRequest request;
    request.line = options.line;
    request.jobText = text;
    request.imageName = Utf8FromPath(PathFromUtf8(job->image).filename());
    request.image = image.file.bytes;
    request.sha256 = job->sha256;
    request.limit = options.limit;
    return request;
}

// Ctrl-C (or SIGTERM) while the statement is under way asks the server to cancel it
// (PQcancel may be called from a signal handler): a statement waiting for the line's lock
// (another transaction holds it) would otherwise run once the lock is freed, after the user
// gave up on it and was told nothing.
std::atomic<PGcancel*> g_cancel{nullptr};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<PGcancel*>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

void CancelStatement() {
    g_interrupted = true;
    if (PGcancel* cancel = g_cancel.load()) {
        char reason[256];
        PQcancel(cancel, reason, sizeof reason);
    }
}

}  // namespace

int RunJob(const JobOptions& options) {
    if (!records::IsDatabaseUri(options.uri)) {
        // The text is not repeated: it may hold a password.
        return Refuse(options, "URI must be a postgresql:// URI (the database of the records)",
                      kExitUsage);
    }
    if (options.action != "list") {
        if (const std::string wrong = line::LineNameRefusal(options.line); !wrong.empty()) {
            return Refuse(options, wrong, kExitUsage);
        }
    }
    std::optional<line::PublishRequest> request;
    if (options.action == "publish") {
        int code = kExitUsage;
        request = ReadPublish(options, code);
        if (!request) {
            return code;
        }
    }
    records::RecordDatabase database(options.uri, false);
    std::string connectError;
    if (!database.Connect(connectError)) {
        return Refuse(options, database.Shown() + ": " + connectError, kExitFileUnopenable);
    }
    line::JobDatabase jobs(database);
    if (const std::string layout = jobs.CheckLayout(); !layout.empty()) {
        return Refuse(options, layout, kExitFileUnopenable);
    }
    line::JobError error;
    int code = -1;
    PGcancel* cancel = PQgetCancel(database.Handle());
    g_cancel = cancel;
    os::InstallInterruptHandler(CancelStatement);
    if (g_interrupted) {
        // Ctrl-C came before the statement was sent: it is not sent.
    } else if (options.action == "publish") {
        code = Publish(options, jobs, *request, error);
    } else if (options.action == "list") {
        code = List(options, jobs, error);
    } else if (options.action == "show") {
        code = Show(options, jobs, error);
    } else if (options.action == "retire") {
        code = Retire(options, jobs, error);
    } else if (options.action == "limit") {
        code = SetLimit(options, jobs, error);
    }
    os::RemoveInterruptHandler();
    g_cancel = nullptr;
    if (cancel != nullptr) {
        PQfreeCancel(cancel);
    }
    if (g_interrupted && code < 0) {
        // Cancelled, or refused before: either way the statement's transaction did nothing.
        return Refuse(options, "interrupted: nothing was stored or changed", kExitInterrupted);
    }
    return code >= 0 ? code : RefuseError(options, database.Shown(), error);
}

}  // namespace tamberlow::cli
