// Commands: the commands of tamberlow-cli, each run to its exit code (ExitCode.h).
//
//   flash [--port PORT]... [--all] [--json] [--quiet] [--record PATH|URI]... [--operator NAME]
//         [--expect-sha256 HEX] FILE
//                                     the dialog's download, from a terminal, to one board or
//                                     to many at once, each attempt recorded (FlashRecord.h)
//   records [--since DATE] [--image SHA256] [--json | --html FILE | --csv FILE] SOURCE
//                                     a report of the attempt records in a record file or
//                                     a PostgreSQL database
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

namespace tamberlow::cli {

struct FlashOptions {
    // The ports, as named (serial/PortName.h), in the order given. None: the first FTDI
    // adapter; one: the single-board download; several: every board at once (RunFlashBoards).
    std::vector<std::string> ports;
    bool all = false;  // every FTDI adapter attached, at once (RunFlashBoards)
    std::string file;       // the flash update file
    bool json = false;      // JSON events on stdout instead of text
    bool quiet = false;     // nothing but the final message
    std::string sysfsRoot;  // Linux: where adapters are looked for when `port` is empty
                            // instead of the system's sysfs; empty: the system's
    std::string record;        // the JSON-lines file that keeps each attempt; empty: none
    // A postgresql:// URI: each attempt is appended to a local spool (`record` when given,
    // else the user's state folder) and forwarded to that database (DatabaseRecords.h).
    std::string recordDatabase;
    std::string operatorName;  // the record's operator; empty: the login name
    std::string expectSha256;  // 64 lower-case hex digits the file must hash to; empty: any
    // Who gave expectSha256, as a refusal names it: "" for --expect-sha256; a station's job
    // names its file and line ("line 2 of the job /srv/line1.job").
    std::string expectSha256From;
    // The program whose name begins what is said on stderr ("tamberlow-cli: ..."): each
    // front end gives its own.
    std::string program = "tamberlow-cli";
};

// What a finished flash leaves behind, for the demo's account of it.
struct FlashResult {
    bool downloaded = false;  // false when the port failed and nothing ran
    DownloadOutcome outcome;
    std::vector<std::uint8_t> image;  // the bytes loaded from the file
};

// The connect and download operations: opens the port as an object of its own (OpenPort),
// runs Downloader::Download over it and closes it again. Ctrl-C during the download stops
// it, closes the port and returns kExitInterrupted.
int RunFlash(const FlashOptions& options, FlashResult* result = nullptr);

// Several boards at once (docs/cli.md): the same file into the board on every port named,
// or on every FTDI adapter attached (`all`), each board with the single-board download on
// its own port and thread (Station.h). The file is read and judged once, before any port is
// opened. Returns the exit code of the first board, in the order given, that was not
// written; kExitUsage, with nothing opened, when two names lead to one port.
int RunFlashBoards(const FlashOptions& options);

int RunInspect(const std::string& file, bool json);

struct RecordsOptions {
    std::string source;  // a record file or a postgresql:// URI
    std::string since;   // "YYYY-MM-DD" (checked by the parser) or ""
    std::string image;   // 1 to 64 hex digits (checked by the parser) or ""
    bool json = false;
    std::string html;    // --html FILE: the page (RecordsPage.h) goes there; "" for none
    std::string csv;     // --csv FILE: every attempt as CSV (RecordsCsv.h); "" for none
};

// The report of the records (docs/station.md): 0 when it was printed; kExitFileUnopenable
// when the file or the database cannot be read.
int RunRecords(const RecordsOptions& options);

int RunDetect(const std::string& sysfsRoot, bool json);

struct StationCommandOptions {
    std::string file;                // the flash update file
    std::vector<std::string> slots;  // --slot: only these USB locations; empty: all
    bool waitForNew = false;         // adapters present at start wait for Enter
    int limit = 0;                   // end after this many boards written; 0: never
    bool json = false;               // JSON events on stdout instead of the table or lines
    std::string record;        // the JSON-lines file that keeps each attempt; empty: none
    std::string recordDatabase;  // a postgresql:// URI, as FlashOptions::recordDatabase
    std::string operatorName;  // the record's operator; empty: the login name
    std::string expectSha256;  // the file's SHA-256 must be this; empty: any
    std::string expectSha256From;  // who gave it (FlashOptions::expectSha256From)
    std::string jobFile;       // --job: the locked job (cli/StationSetup.h); empty: none
    std::string slotNames;     // --slot-names: the slot names file; empty: none
    std::string nameSlots;     // --name-slots: naming mode, writing this file; empty: none
    // Tests: where adapters are looked for and their nodes found, and a socket that stands
    // in for the kernel's device events (serial/AdapterWatcher.h); empty: the system's.
    std::string sysfsRoot;
    std::string devRoot;
    std::string ueventSocket;
};

// The production station (docs/station.md): checks the file once, then flashes each board
// plugged in, on its slot, until Ctrl-C, SIGTERM or the limit. Exit code: StationRunExitCode
// (cli/StationView.h), or the file's code when it cannot be opened or is refused.
int RunStation(const StationCommandOptions& options);

// Naming mode (`station --name-slots FILE`): asks for position 1, 2, ... in turn; the
// location of each adapter plugged in takes that position's name, and the file is written
// after each. Ends at an empty line or the end of standard input, Ctrl-C, or after 32
// positions: 0 when the file holds the names given, kExitUsage when it cannot be written,
// kExitPort when the adapters cannot be watched.
int RunNameSlots(const StationCommandOptions& options);

// False where the virtual board cannot run (Windows): there is no `demo` command there.
extern const bool kHasDemo;

// Starts the demo's virtual board (board/DemoSetup.h), runs RunFlash on it as `flash` would
// on a real port, then tells what the board received. `file` empty: the shipped sample image,
// found as board/DemoSetup.h's FindSampleImage finds it.
int RunDemo(const std::string& file);

}  // namespace tamberlow::cli
