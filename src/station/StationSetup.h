// StationSetup: what `tamberlow-cli station` and the station window (`tamberlow-station`)
// share before and around a station run: their command-line options, the job file, the slot
// names, and the record of each attempt.
//
// The job is locked: with --job FILE the image, its SHA-256, the slot names, the record
// destinations and the operator come from the job file (station/JobFile.h) and none of them
// may be given on the command line as well; the other station options (--slot, --limit,
// --wait-for-new) may. Without --job they come from the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "records/AttemptRecorder.h"
#include "station/RunOptions.h"
#include "station/SlotNames.h"
#include "station/Station.h"

namespace tamberlow::station {

// The exit codes of a station window (StationRunExitCode and the refusals before any board),
// for the windows' --help.
extern const char* const kStationWindowExitCodes;

// Adds the station's options to `command`: FILE (required unless --job), --slot,
// --wait-for-new, --limit, --record (into `records`), --operator, --expect-sha256, --job,
// --slot-names and --name-slots.
void AddStationOptions(CLI::App& command, StationCommandOptions& options,
                       std::vector<std::string>& records);

// After parsing: splits `records` into the file and the URI, takes the test environment
// (TAMBERLOW_SYSFS_ROOT, TAMBERLOW_DEV_ROOT, TAMBERLOW_UEVENT_SOCKET) and applies --job.
// "" when the run may go on; else what is wrong (the caller shows it and exits kExitUsage).
std::string FinishStationOptions(StationCommandOptions& options,
                                 const std::vector<std::string>& records);

// A file chosen in a station window's chooser (started with nothing to run): taken as the
// job (options.jobFile) when it reads as one (station::ReadsAsJob), else as the flash file
// (options.file). A file that cannot be read is taken as the flash file, whose open then
// says why.
void TakeChosenFile(const std::string& chosen, StationCommandOptions& options);

// The slot names of options.slotNames (empty when none is given); nullopt with `error`
// when the file cannot be read or is refused.
std::optional<station::SlotNames> LoadStationSlotNames(const StationCommandOptions& options,
                                                       std::string& error);

// The record of one attempt, as `flash --record` makes it for a board, with the slot's
// name and the board's scanned label.
records::AttemptRecord MakeStationRecord(const records::RecordRun& run,
                                         const station::Attempt& attempt,
                                         const station::SlotNames& names);

// A port for an adapter, as the station opens it.
OpenedPort OpenStationPort(const AdapterIdentity& adapter, PortInterrupter& interrupter);

}  // namespace tamberlow::station
