/*
 * Turns parsed command-line options into one settled StationCommandOptions, and supplies the slot
 * names, ports and attempt records a station run needs. AddStationOptions must register the
 * options before parsing, and FinishStationOptions runs after it with the same options and records
 * vector. Only that second step reads the job file, so code that uses the image, hash or slot
 * names must wait until it has returned an empty string. LoadStationSlotNames then reads the file
 * those options name, and its result is what MakeStationRecord looks locations up in.
 */
#include "station/StationSetup.h"

#include <cstdlib>

#include "messages/Messages.h"
#include "os/Sha256.h"
#include "records/DatabaseUri.h"
#include "records/TextFile.h"
#include "serial/PortName.h"
#include "station/ExitCode.h"
#include "station/JobFile.h"
#include "station/Ports.h"

namespace tamberlow::station {
namespace {

// An unset variable and one set to nothing both come back as "", so callers cannot tell them
// apart. The null test is needed because a std::string cannot be built from a null pointer.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// A const at namespace scope is normally private to its source file; the extern declaration in the
// header is what lets other files link to this one.
const char* const kStationWindowExitCodes =
    "Exit codes, as tamberlow-cli station's: 0 when every attempt wrote its board, 1 when one "
    "did not, 2 usage or a job or record that cannot be kept, 3 adapters cannot be watched, 4 "
    "or 5 the file (no board touched), 7 a board's record not kept, 130 when closing the "
    "window interrupted a board being written.";

// The command keeps references to `options` and `records` and fills them while parsing, so both
// must outlive the parse.
void AddStationOptions(CLI::App& command, StationCommandOptions& options,
                       std::vector<std::string>& records) {
    // The validator receives the argument by reference and can rewrite it. A non-empty return is
    // the error message, an empty one means accepted.
    const CLI::Validator sha256(
        [](std::string& value) -> std::string {
            const std::optional<std::string> hex = os::ParseSha256Hex(value);
            if (!hex) {
                return "expected the 64 hex digits of a SHA-256, not '" + value + "'";
            }
            // Stores the parser's form of the hash, so later code sees that form and not the text
            // as typed.
            value = *hex;
            return {};
        },
        "HEX");
    // One location per --slot: FILE may follow it, and FILE is optional (--job).
    command
        .add_option("--slot", options.slots,
                    "Only the adapter plugged in at this USB location (as `detect` shows "
                    "it: 1-1.4); repeat it for several")
        ->allow_extra_args(false);
    // A flag takes no value, so a FILE written straight after it is still read as FILE.
    command.add_flag("--wait-for-new", options.waitForNew,
                     "Leave the adapters present at start alone until Enter");
    // Zero and negative limits are refused while parsing, so FinishStationOptions does not test
    // for them.
    command.add_option("--limit", options.limit, "End once N boards are written")
        ->check(CLI::PositiveNumber);
    // Values collect in `records` and not in `options`, because a file and a URI end up in
    // different fields; FinishStationOptions sorts them. One value per --record keeps a following
    // FILE from being taken as another destination.
    command
        .add_option("--record", records,
                    "Append one JSON line per attempt to PATH, on the disk before the slot "
                    "shows the outcome; a postgresql:// URI forwards them to that database "
                    "from a local spool (PATH when given too). Give a file, a URI or one of "
                    "each (docs/station.md)")
        ->allow_extra_args(false);
    command.add_option("--operator", options.operatorName,
                       "The operator's name in the record (default: the login name)");
    // transform, unlike check, keeps the validator's rewritten value.
    command
        .add_option("--expect-sha256", options.expectSha256,
                    "Refuse FILE (exit 5) unless its SHA-256 is HEX")
        ->transform(sha256);
    command.add_option("--job", options.jobFile,
                       "The locked job: image, SHA-256, slot names, records and operator from "
                       "this file (docs/station.md)");
    command.add_option("--slot-names", options.slotNames,
                       "The fixture's names for the slots: a file of LOCATION NAME lines");
    command.add_option("--name-slots", options.nameSlots,
                       "Naming mode: ask for each position in turn, name the location of the "
                       "adapter plugged into it, and write the names to this file");
    // Not marked as required here, since --job and --name-slots both run without it;
    // FinishStationOptions reports its absence.
    command.add_option("FILE", options.file, "Flash update file");
}

// The order of the cases matters: naming mode first, then the job, then the plain command line,
// each returning before the next. After an error `options` may be partly filled, so it should not
// be used for a run.
std::string FinishStationOptions(StationCommandOptions& options,
                                 const std::vector<std::string>& records) {
    // Taken before any early return, so naming mode and job runs get these settings as well.
    options.sysfsRoot = Environment("TAMBERLOW_SYSFS_ROOT");
    options.devRoot = Environment("TAMBERLOW_DEV_ROOT");
    options.ueventSocket = Environment("TAMBERLOW_UEVENT_SOCKET");
    if (!options.nameSlots.empty()) {
        if (!options.jobFile.empty() || !options.file.empty()) {
            return "--name-slots names the slots and flashes nothing: give it without FILE "
                   "and --job";
        }
        // Returns before the FILE check below, which would otherwise refuse naming mode for having
        // no image.
        return {};
    }
    if (!options.jobFile.empty()) {
        // The job is locked: what it fixes cannot come from the command line too.
        if (!options.file.empty() || !options.expectSha256.empty() || !records.empty() ||
            !options.operatorName.empty() || !options.slotNames.empty()) {
            return "--job fixes the image, its SHA-256, the slot names, the records and the "
                   "operator: give none of FILE, --expect-sha256, --slot-names, --record, "
                   "--operator with it";
        }
        std::string error;
        // The job is read only after the conflict check, so a clash on the command line is
        // reported even when the job file is unreadable.
        const std::optional<station::Job> job = station::ReadJobFile(options.jobFile, error);
        if (!job) {
            return "--job " + error;
        }
        options.file = job->image;
        options.expectSha256 = job->sha256;
        options.expectSha256From =
            "line " + std::to_string(job->sha256Line) + " of the job " + options.jobFile;
        options.slotNames = job->slotNames;
        options.record = job->record;
        options.recordDatabase = job->recordDatabase;
        options.operatorName = job->operatorName;
        return {};
    }
    if (options.file.empty()) {
        return "FILE is required (or --job FILE)";
    }
    // Each destination goes to one of two fields by its kind. With a file and then a URI, the file
    // fills `record` and the URI fills `recordDatabase`; a second file would find `record` already
    // filled and be refused. This relies on both fields being empty on entry.
    for (const std::string& destination : records) {
        if (const std::string_view why = records::DestinationRefusal(destination); !why.empty()) {
            return "--record: " + std::string(why);
        }
        // A reference, so the test and the assignment below act on the chosen field itself.
        std::string& slot =
            records::IsDatabaseUri(destination) ? options.recordDatabase : options.record;
        if (!slot.empty()) {
            return "--record takes one file and one postgresql:// URI at most";
        }
        slot = destination;
    }
    return {};
}

// Sets one of the two fields and leaves the other as it was. A file over kJobFileLimit fails the
// read and so counts as a flash file; the read error is dropped here.
void TakeChosenFile(const std::string& chosen, StationCommandOptions& options) {
    std::string text, error;
    // The && keeps ReadsAsJob from judging text that was not completely read.
    const bool job = records::ReadSmallTextFile(chosen, station::kJobFileLimit, text, error) &&
                     station::ReadsAsJob(text);
    (job ? options.jobFile : options.file) = chosen;
}

// No file given is a success with an empty set of names; only a failed read gives nullopt, so
// callers must test the optional and not whether the names are empty.
std::optional<station::SlotNames> LoadStationSlotNames(const StationCommandOptions& options,
                                                       std::string& error) {
    if (options.slotNames.empty()) {
        return station::SlotNames();
    }
    return station::ReadSlotNamesFile(options.slotNames, error);
}

// Builds the record in one of two forms, depending on whether the port opened, then adds the
// fields that both share.
records::AttemptRecord MakeStationRecord(const records::RecordRun& run,
                                         const station::Attempt& attempt,
                                         const station::SlotNames& names) {
    const station::BoardResult& result = attempt.result;
    const records::AttemptTarget target{attempt.location, attempt.adapter.device,
                                        attempt.adapter.serial};
    // Both times are Unix milliseconds: a start at 1000 and an end at 4500 give 3500.
    const std::int64_t durationMs = attempt.endUnixMs - attempt.startUnixMs;
    // When the port failed there was no download to describe, so the record gets a null download,
    // a fixed outcome name, the port's own error text and zero resends. Otherwise the outcome and
    // description come from the download result.
    records::AttemptRecord record =
        result.PortFailed()
            ? records::MakeAttemptRecord(
                  run, target, attempt.startUnixMs, durationMs, nullptr, "port_open_failed",
                  {kExitPort, std::string(OutcomeMessage(result.portError.what)),
                   result.portError.text},
                  0)
            : records::MakeAttemptRecord(
                  run, target, attempt.startUnixMs, durationMs, &result.download,
                  OutcomeName(result.download.end),
                  run.describe(result.download, attempt.lastAttempt, attempt.transferMs),
                  attempt.resends);
    // The name is looked up by USB location, the same key the slot names file uses, and not by the
    // adapter's device path.
    record.slotName = names.NameOf(attempt.location);
    record.label = attempt.label;
    return record;
}

// Opens the adapter by its device path. On failure the returned port is empty and the error text
// is replaced by a reason that takes the device path into account, so callers test `port` before
// using it.
OpenedPort OpenStationPort(const AdapterIdentity& adapter, PortInterrupter& interrupter) {
    OpenedPort opened =
        OpenPort(PortName{PortKind::DevicePath, 0, adapter.device, 0}, &interrupter);
    if (!opened.port) {
        opened.error.text = PortFailureReason(opened.error, adapter.device);
    }
    return opened;
}

}  // namespace tamberlow::station
