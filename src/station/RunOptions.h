// RunOptions: what a run of boards is asked to do, as `tamberlow-cli flash`, `tamberlow-cli
// station` and the station windows take it from their command lines (src/cli/main.cpp,
// station/StationSetup.h) and hand it to the run (station/FlashRecord.h, the station).
#pragma once

#include <string>
#include <vector>

namespace tamberlow::station {

struct FlashOptions {
    // The ports, as named (serial/PortName.h), in the order given. None: the first FTDI
    // adapter; one: the single-board download; several: every board at once (RunFlashBoards).
    std::vector<std::string> ports;
    bool all = false;       // every FTDI adapter attached, at once (RunFlashBoards)
    std::string file;       // the flash update file
    bool json = false;      // JSON events on stdout instead of text
    bool quiet = false;     // nothing but the final message
    std::string sysfsRoot;  // Linux: where adapters are looked for when `port` is empty
                            // instead of the system's sysfs; empty: the system's
    std::string record;     // the JSON-lines file that keeps each attempt; empty: none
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

struct StationCommandOptions {
    std::string file;                // the flash update file
    std::vector<std::string> slots;  // --slot: only these USB locations; empty: all
    bool waitForNew = false;         // adapters present at start wait for Enter
    int limit = 0;                   // end after this many boards written; 0: never
    bool json = false;               // JSON events on stdout instead of the table or lines
    std::string record;              // the JSON-lines file that keeps each attempt; empty: none
    std::string recordDatabase;      // a postgresql:// URI, as FlashOptions::recordDatabase
    std::string operatorName;        // the record's operator; empty: the login name
    std::string expectSha256;        // the file's SHA-256 must be this; empty: any
    std::string expectSha256From;    // who gave it (FlashOptions::expectSha256From)
    std::string jobFile;             // --job: the locked job (station/StationSetup.h); empty: none
    std::string slotNames;           // --slot-names: the slot names file; empty: none
    std::string nameSlots;           // --name-slots: naming mode, writing this file; empty: none
    // Tests: where adapters are looked for and their nodes found, and a socket that stands
    // in for the kernel's device events (serial/AdapterWatcher.h); empty: the system's.
    std::string sysfsRoot;
    std::string devRoot;
    std::string ueventSocket;
};

}  // namespace tamberlow::station
