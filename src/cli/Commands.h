// Commands: the commands of tamberlow-cli, each run to its exit code (ExitCode.h).
//
//   flash [--port PORT]... [--all] [--json] [--quiet] [--record PATH|URI]... [--operator NAME]
//         [--expect-sha256 HEX] FILE
//                                     the dialog's download, from a terminal, to one board or
//                                     to many at once, each attempt recorded (FlashRecord.h)
//   records [--since DATE] [--image SHA256] [--line L [--revision N]]
//           [--json | --html FILE | --csv FILE] SOURCE
//                                     a report of the attempt records in a record file or
//                                     a PostgreSQL database
//   job publish --line L [--limit N] [--json] JOBFILE URI
//   job list [--json] URI | job show --line L [--json] URI | job retire --line L [--json] URI
//   job limit --line L [--json] (N|none) URI
//                                     the line's job in the records' database (owner)
//   inspect [--json] FILE             what the download would make of FILE
//   detect [--json]                   the FTDI adapters attached
//   station [--slot LOCATION]... [--wait-for-new] [--limit N] [--record PATH|URI]...
//           [--operator NAME] [--expect-sha256 HEX] [--json] [--slot-names FILE] FILE
//   station [station options] [--json] --job FILE
//                                     flash each board as it is plugged in
//   station --name-slots FILE         name the fixture's positions by plugging an adapter
//                                     into each in turn
//   demo [FILE]                       flash to a virtual board in this process
//
// main.cpp parses the arguments into these options; docs/cli.md describes the output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/Download.h"
#include "station/RunOptions.h"

namespace tamberlow::cli {

// FlashOptions and StationCommandOptions, shared with the station windows, are in
// station/RunOptions.h.

// What a finished flash leaves behind, for the demo's account of it.
struct FlashResult {
    bool downloaded = false;  // false when the port failed and nothing ran
    DownloadOutcome outcome;
    std::vector<std::uint8_t> image;  // the bytes loaded from the file
};

// The connect and download operations: opens the port as an object of its own (OpenPort),
// runs Downloader::Download over it and closes it again. Ctrl-C during the download stops
// it, closes the port and returns kExitInterrupted.
int RunFlash(const station::FlashOptions& options, FlashResult* result = nullptr);

// Several boards at once (docs/cli.md): the same file into the board on every port named,
// or on every FTDI adapter attached (`all`), each board with the single-board download on
// its own port and thread (Station.h). The file is read and judged once, before any port is
// opened. Returns the exit code of the first board, in the order given, that was not
// written; kExitUsage, with nothing opened, when two names lead to one port.
int RunFlashBoards(const station::FlashOptions& options);

int RunInspect(const std::string& file, bool json);

struct RecordsOptions {
    std::string source;  // a record file or a postgresql:// URI
    std::string since;   // "YYYY-MM-DD" (checked by the parser) or ""
    std::string image;   // 1 to 64 hex digits (checked by the parser) or ""
    bool json = false;
    std::string html;    // --html FILE: the page (RecordsPage.h) goes there; "" for none
    std::string csv;     // --csv FILE: every attempt as CSV (RecordsCsv.h); "" for none
    // --line: only the boards of this line's job; "" for every record.
    std::string line;
    // --revision (1 and up, with --line): only the boards of this revision of the line's job.
    std::optional<int> revision;
};

// The report of the records (docs/station.md): 0 when it was printed; kExitFileUnopenable
// when the file or the database cannot be read.
int RunRecords(const RecordsOptions& options);

// `job ACTION`: the line's job in the database, the owner's side (docs/cli.md).
struct JobOptions {
    std::string action;        // publish, list, show, retire, limit
    std::string line;          // --line (all but list)
    std::optional<int> limit;  // publish --limit N; limit N (none: `limit none`, no count)
    std::string jobFile;       // publish: the job file
    std::string uri;           // the records' database: a postgresql:// URI
    bool json = false;
};

// Exit codes: 0 done; 2 a refused job file or value, a limit below what is written and
// claimed, a retired job; 3 another publish of the line under way; 4 the job file, the image
// or the database cannot be read, no job on the line, a role without the right; 5 the image
// does not match the job's sha256, or no board takes it; 130 Ctrl-C (the statement under way
// cancelled on the server). Nothing is stored unless 0. With --json, a refusal is also one
// JSON object on stdout ({"error","exit_code"}).
int RunJob(const JobOptions& options);

int RunDetect(const std::string& sysfsRoot, bool json);

// The production station (docs/station.md): checks the file once, then flashes each board
// plugged in, on its slot, until Ctrl-C, SIGTERM or the limit. Exit code: StationRunExitCode
// (cli/StationView.h), or the file's code when it cannot be opened or is refused.
int RunStation(const station::StationCommandOptions& options);

// Naming mode (`station --name-slots FILE`): asks for position 1, 2, ... in turn; the
// location of each adapter plugged in takes that position's name, and the file is written
// after each. Ends at an empty line or the end of standard input, Ctrl-C, or after 32
// positions: 0 when the file holds the names given, kExitUsage when it cannot be written,
// kExitPort when the adapters cannot be watched.
int RunNameSlots(const station::StationCommandOptions& options);

// False where the virtual board cannot run (Windows): there is no `demo` command there.
extern const bool kHasDemo;

// Starts the demo's virtual board (board/DemoSetup.h), runs RunFlash on it as `flash` would
// on a real port, then tells what the board received. `file` empty: the shipped sample image,
// found as board/DemoSetup.h's FindSampleImage finds it.
int RunDemo(const std::string& file);

}  // namespace tamberlow::cli
