#include "station/FlashRecord.h"

#include <cstdio>
#include <cstring>

#include "messages/Messages.h"
#include "os/AppendFile.h"
#include "os/Sha256.h"
#include "records/DatabaseUri.h"
#include "records/Json.h"
#include "serial/AdapterLibrary.h"
#include "station/ExitCode.h"

namespace tamberlow::station {
namespace {

// Said on stderr under the name of the program that runs (FlashOptions::program).
void Say(const std::string& program, const std::string& text) {
    std::fputs((program + ": " + text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// A refusal before any port was opened, as the run's JSON ends: the single board's
// "finished" event, or the "summary" of several boards.
void JsonRefusal(const FlashOptions& options, bool manyBoards, std::string_view outcome,
                 int exitCode, const std::string& message, const std::string& reason,
                 const std::string& actual) {
    records::JsonObject event;
    event.String("event", manyBoards ? "summary" : "finished");
    if (manyBoards) {
        event.String("file", options.file);
    }
    event.String("outcome", outcome)
        .Number("exit_code", exitCode)
        .String("message", message)
        .String("reason", reason);
    options.expectSha256.empty() ? event.Null("expected_sha256")
                                 : event.String("expected_sha256", options.expectSha256);
    actual.empty() ? event.Null("sha256") : event.String("sha256", actual);
    if (manyBoards) {
        event.Number("written", 0).Array("boards", {});
    }
    event.WriteLine(stdout);
}

// Ends the run before any port was opened for a file that cannot be hashed: the system's
// message for `end` and the English reason under it (or the JSON event).
int RefuseUnhashed(const FlashOptions& options, bool manyBoards, DownloadEnd end,
                   const std::string& reason, FlashRecord& record) {
    const std::string message(OutcomeMessage(end));
    record.refusal = reason;
    if (options.json) {
        JsonRefusal(options, manyBoards, OutcomeName(end), ExitCodeFor(end), message, reason, {});
    } else {
        std::fprintf(stderr, "%s\n%s\n", message.c_str(), reason.c_str());
    }
    return ExitCodeFor(end);
}

// Why a file read for its hash was not read whole: the OS's reason.
std::string WhyNotRead(const FlashFile& file) {
    const int code = !file.opened ? file.openError : file.readError;
    return code != 0 ? std::strerror(code) : "the system gave no reason";
}

// Ends the run before any port was opened for a hash this system cannot compute.
int RefuseNoHash(const FlashOptions& options, bool manyBoards, const std::string& reason) {
    if (options.json) {
        JsonRefusal(options, manyBoards, "sha256_unavailable", kExitUsage,
                    "the image's SHA-256 cannot be computed", reason, {});
    } else {
        Say(options.program, reason);
    }
    return kExitUsage;
}

std::string NoHashText(const FlashOptions& options, const std::string& why) {
    return options.file + ": its SHA-256 cannot be " +
           (options.expectSha256.empty() ? "recorded" : "checked") + ": " + why +
           "; no board was touched";
}

// What the text report shows for a board's end: its exit code, the system's message, and
// the English lines under it.
records::ShownOutcome Shown(const DownloadOutcome& outcome, int lastAttempt,
                            std::int64_t transferMs) {
    std::string detail = OutcomeDetail(outcome, lastAttempt, transferMs);
    if (const std::string hint = BoardTextHint(outcome); !hint.empty()) {
        detail += (detail.empty() ? "" : "\n") + hint;
    }
    return {ExitCodeFor(outcome.end), std::string(OutcomeMessage(outcome.end)), detail};
}

}  // namespace

std::string NoHashReason(const FlashOptions& options) {
    if (options.record.empty() && options.recordDatabase.empty() && options.expectSha256.empty()) {
        return {};
    }
    const std::string why = os::Sha256Unavailable();
    return why.empty() ? std::string() : NoHashText(options, why);
}

int PrepareFlashRecord(const FlashOptions& options, bool manyBoards, FlashRecord& record) {
    if (options.record.empty() && options.recordDatabase.empty() && options.expectSha256.empty()) {
        return kExitWritten;
    }
    if (const std::string reason = NoHashReason(options); !reason.empty()) {
        return RefuseNoHash(options, manyBoards, reason);
    }
    // Read once: the hash checked and recorded is the hash of the bytes the boards get.
    record.image = os::ReadHashedFile(options.file);
    const FlashFile& file = record.image->file;
    const std::optional<std::string>& sha256 = record.image->sha256;
    if (file.tooLong) {
        return RefuseUnhashed(
            options, manyBoards, DownloadEnd::FileTooLarge,
            options.file + ": longer than " + std::to_string(kFlashFileLimit / (1024 * 1024)) +
                " MiB, more than any flash update file needs; its SHA-256 cannot be " +
                (options.expectSha256.empty() ? "recorded" : "checked") + ": no board was touched",
            record);
    }
    if (file.Whole() && !sha256) {
        // The library was there but failed: no better than one that is missing.
        return RefuseNoHash(options, manyBoards,
                            NoHashText(options, "the system could not compute it"));
    }
    if (!options.expectSha256.empty()) {
        if (!sha256) {
            const DownloadEnd end =
                file.opened ? DownloadEnd::FileUnreadable : DownloadEnd::FileNotFound;
            return RefuseUnhashed(options, manyBoards, end,
                                  options.file + ": " + WhyNotRead(file) +
                                      "; its SHA-256 cannot be checked: no board was touched",
                                  record);
        }
        if (*sha256 != options.expectSha256) {
            const std::string message = options.file + " is not the image expected";
            // Named as the user gave it: the option, or the job file and its line.
            const std::string from = options.expectSha256From.empty()
                                         ? std::string("--expect-sha256")
                                         : options.expectSha256From;
            const std::string reason = "its SHA-256 is " + *sha256 + ", " + from + " gave " +
                                       options.expectSha256 + ": no board was touched";
            record.refusal = message + "\n" + reason;
            if (options.json) {
                JsonRefusal(options, manyBoards, "sha256_mismatch", kExitFileRefused, message,
                            reason, *sha256);
            } else {
                Say(options.program, message);
                Say(options.program, reason);
            }
            return kExitFileRefused;
        }
    }
    if (options.record.empty() && options.recordDatabase.empty()) {
        return kExitWritten;
    }
    std::string error;
    std::string path = options.record;
    if (!options.recordDatabase.empty()) {
        // The file named beside the URI is the spool: the sink appends to it itself.
        record.database = records::OpenDatabaseRecords(
            options.recordDatabase, options.record,
            [program = options.program](const std::string& text) {
                Say(program, "record: " + text);
            },
            error);
        if (!record.database) {
            record.refusal = "--record " + records::ShownDatabase(options.recordDatabase) + ": " +
                             error + "; no board was touched";
            Say(options.program, record.refusal);
            return kExitUsage;
        }
        path = record.database->SpoolPath();
    } else {
        record.file = records::RecordFile::Open(options.record, error);
        if (!record.file) {
            record.refusal = "--record " + options.record +
                             ": cannot open it for appending: " + error +
                             " (its folder must exist); no board was touched";
            Say(options.program, record.refusal);
            return kExitUsage;
        }
    }
    record.run = records::LocalRecordRun(options.operatorName);
    record.run.sink = record.database ? &record.database->Sink()
                                      : static_cast<records::RecordSink*>(record.file.get());
    record.run.imagePath = options.file;
    // A file that could not be read is left to the download, which says so in the way it
    // always does (from what was read: it is not read again); its record then has no hash.
    record.run.imageSha256 = sha256.value_or(std::string());
    record.run.describe = Shown;
    record.run.appendFailed = [path, json = options.json, lost = record.lost,
                               program = options.program](const records::AttemptRecord& attempt,
                                                          const std::string& appendError) {
        lost->fetch_add(1);
        // fsync failed after the whole line was written: the line is in the file (and
        // `records` counts it), but it may not survive a power cut.
        const bool inFile = appendError.find(os::kNotConfirmedOnDisk) != std::string::npos;
        Say(program, std::string(inFile ? "THE RECORD OF THIS BOARD MAY NOT BE ON THE DISK: "
                                        : "THE RECORD OF THIS BOARD WAS NOT WRITTEN: ") +
                         path + ": " + appendError + " (port " + attempt.port + ", outcome " +
                         attempt.outcome + ", id " + attempt.id + ")");
        if (json) {
            records::JsonObject event;
            event.String("event", "record_failed")
                .String("record", path)
                .String("port", attempt.port)
                .String("outcome", attempt.outcome)
                .String("id", attempt.id)
                .Bool("in_file", inFile)
                .String("error", appendError)
                .Number("exit_code", kExitRecordLost)
                .WriteLine(stdout);
        }
    };
    return kExitWritten;
}

int FlashRecord::ExitCode(int code) const {
    return lost->load() > 0 ? kExitRecordLost : code;
}

records::AttemptTarget RecordTarget(const BoardPort& port, const std::string& sysfsRoot) {
    records::AttemptTarget target;
    target.port = port.device.empty() ? port.label : port.device;
    if (!port.device.empty()) {
        const std::unique_ptr<AdapterLibrary> library = MakeSystemAdapterLibrary(sysfsRoot);
        for (const AdapterInfo& adapter : library->ListAdapters()) {
            if (adapter.device == port.device) {
                target.serial = adapter.serialNumber;
            }
        }
    }
    return target;
}

void RecordedBoard::OnPortFailed(const PortError& error) {
    m_recorder.PortFailed("port_open_failed",
                          {kExitPort, std::string(OutcomeMessage(error.what)), error.text});
    m_shown.OnPortFailed(error);
}

}  // namespace tamberlow::station
