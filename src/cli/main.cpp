// tamberlow-cli: the download of the dialog, from a terminal. See docs/cli.md.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Version.h"
#include "cli/Commands.h"
#include "os/Process.h"
#include "os/Sha256.h"
#include "records/DatabaseUri.h"
#include "records/Json.h"
#include "records/RecordSummary.h"
#include "serial/PortName.h"
#include "station/ExitCode.h"
#include "station/StationSetup.h"

namespace {

// Where `detect`, `flash` without --port and `station` look for adapters on Linux: a fake
// tree that a test names in TAMBERLOW_SYSFS_ROOT, or (empty) the system's sysfs. `station`
// also takes TAMBERLOW_DEV_ROOT (where the tree's device nodes are, for /dev) and
// TAMBERLOW_UEVENT_SOCKET (a socket the test sends device events to, for the kernel's).
std::string Environment(const char* name) {
    // getenv returns null for an unset variable, and building a std::string from null is
    // undefined. Unset and empty therefore look the same to the callers.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string SysfsRoot() {
    return Environment("TAMBERLOW_SYSFS_ROOT");
}

}  // namespace

// Declares every subcommand with the struct its options fill, parses once, then hands the filled
// struct to the one command that was given. Checks that CLI11 cannot express on a single option,
// such as sorting the record destinations, run after the parse and before the command starts.
int main(int argc, char** argv) {
    using namespace tamberlow;
    using namespace tamberlow::cli;
    // Comes before the parse, because the parse can already lead to output: help, the version or a
    // usage error.
    os::PrepareTerminal();

    CLI::App app{
        "Writes a flash update file into an ATmega128 board through its serial "
        "bootloader.",
        "tamberlow-cli"};
    // The text is joined by the compiler from adjacent literals, so TAMBERLOW_VERSION has to be a
    // string literal.
    app.set_version_flag("--version", "tamberlow-cli " TAMBERLOW_VERSION);
    // Exactly one subcommand must be given. The chain of parsed() checks at the end relies on it:
    // a call without a command is refused during the parse and never gets there.
    app.require_subcommand(1);
    // Paths such as /dev/ttyUSB0 are arguments, never "/option" switches, on every OS.
    app.allow_windows_style_options(false);
    app.footer(
        "Exit codes: 0 written, 1 board problem, 2 usage, 3 port, 4 file cannot be "
        "opened, 5 file refused, 6 rejected four times, 7 a board's record not kept, "
        "130 interrupted. station: 0 when every attempt wrote its board, 1 when one did not, "
        "2 usage or a record that cannot be kept, 3 adapters cannot be watched, 4 or 5 the "
        "file (no board touched), 7 a board's record not kept, 130 when Ctrl-C interrupted "
        "one. job: 0 done, 2 a value refused (a limit below what is written and claimed, a "
        "retired job), 3 another publish of the line under way, 4 the job file, image or "
        "database cannot be read, no job, or the role may not, 5 the image is not the job's, "
        "130 Ctrl-C; nothing stored unless 0.");

    // --expect-sha256 of `flash` and `station`: written back in lower case.
    const CLI::Validator sha256(
        [](std::string& value) -> std::string {
            // A CLI11 validator returns an empty string to accept and a message to refuse. This
            // one also rewrites the value, so it must be attached with transform(); check() would
            // discard the rewritten text.
            const std::optional<std::string> hex = tamberlow::os::ParseSha256Hex(value);
            if (!hex) {
                return "expected the 64 hex digits of a SHA-256, not '" + value + "'";
            }
            value = *hex;
            return {};
        },
        "HEX");

    station::FlashOptions flash;
    CLI::App* flashCommand = app.add_subcommand("flash", "Reset the board and write FILE to it");
    // The option collects into a vector, which by default would take several values after one
    // --port and swallow FILE. With extra arguments off, each --port takes one value, and take_all
    // keeps them all when it is repeated.
    CLI::Option* port =
        flashCommand
            ->add_option("--port", flash.ports,
                         "COM number (3 means COM3), COMn, device path, adapter serial number, "
                         "usb:LOCATION or rfc2217://HOST:PORT; default: the first FTDI adapter. "
                         "Repeat it to write several boards at once")
            ->transform(CLI::Validator(
                [](std::string& value) -> std::string {
                    const std::optional<tamberlow::PortName> name = tamberlow::ParsePortName(value);
                    if (!name) {
                        return "expected a COM number (3), COMn, a device path, an adapter serial "
                               "number, usb:LOCATION or rfc2217://HOST:PORT, not '" +
                               value + "'";
                    }
                    // The value is stored in one normal spelling, so the commands receive "COM3"
                    // whether the user typed 3 or COM3.
                    value = tamberlow::FormatPortName(*name);
                    return {};
                },
                "PORT"))
            ->take_all()
            ->allow_extra_args(false);
    flashCommand
        ->add_flag("--all", flash.all,
                   "Write every FTDI adapter's board at once (as `detect` lists them)")
        ->excludes(port);
    CLI::Option* json = flashCommand->add_flag("--json", flash.json,
                                               "One JSON object per line on stdout per event");
    flashCommand->add_flag("--quiet", flash.quiet, "Nothing but the final message")->excludes(json);
    // Destinations are gathered here as typed. splitRecord sorts them into a file and a database
    // after the parse, since either kind may come first.
    std::vector<std::string> recordDestinations;
    flashCommand
        ->add_option("--record", recordDestinations,
                     "Append one JSON line per board's attempt to PATH, on the disk before the "
                     "board's outcome is shown; a postgresql:// URI forwards them to that "
                     "database from a local spool (PATH when given too). Give a file, a URI or "
                     "one of each (docs/station.md)")
        ->allow_extra_args(false);
    flashCommand->add_option("--operator", flash.operatorName,
                             "The operator's name in the record (default: the login name)");
    flashCommand
        ->add_option("--expect-sha256", flash.expectSha256,
                     "Refuse FILE (exit 5, no board touched) unless its SHA-256 is HEX")
        ->transform(sha256);
    flashCommand->add_option("FILE", flash.file, "Flash update file")->required();

    std::string inspectFile;
    bool inspectJson = false;
    CLI::App* inspectCommand =
        app.add_subcommand("inspect", "Tell what the download would make of FILE, offline");
    inspectCommand->add_flag("--json", inspectJson, "One JSON object on stdout");
    inspectCommand->add_option("FILE", inspectFile, "Flash update file")->required();

    RecordsOptions records;
    CLI::App* recordsCommand = app.add_subcommand(
        "records", "Report the attempt records in a record file or a PostgreSQL database");
    // check() only tests the value: the day reaches the records command as typed and has to be
    // parsed again there.
    recordsCommand
        ->add_option("--since", records.since, "Only attempts started on this UTC day or later")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                return tamberlow::records::ParseDay(value)
                           ? std::string()
                           : "expected YYYY-MM-DD, not '" + value + "'";
            },
            "YYYY-MM-DD"));
    recordsCommand
        ->add_option("--image", records.image,
                     "Only images whose SHA-256 starts with these hex digits")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                return tamberlow::records::ParseImagePrefix(value)
                           ? std::string()
                           : "expected 1 to 64 hex digits, not '" + value + "'";
            },
            "SHA256"));
    CLI::Option* recordsLine =
        recordsCommand->add_option("--line", records.line, "Only the boards of this line's job")
            ->check(CLI::Validator(
                [](std::string& value) -> std::string {
                    return value.empty() ? "expected the line's name, not an empty one"
                                         : std::string();
                },
                "LINE"));
    // A revision number counts within one line's job, so it is refused without --line. The range
    // starts at 1 and ends at the largest int, which the field can hold.
    recordsCommand
        ->add_option("--revision", records.revision,
                     "Only the boards of this revision of the line's job (with --line)")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()))
        ->needs(recordsLine);
    CLI::Option* recordsJson =
        recordsCommand->add_flag("--json", records.json, "One JSON object on stdout");
    CLI::Option* recordsHtml = recordsCommand->add_option(
        "--html", records.html, "Write the report as one page (HTML, charts, for print) to FILE");
    CLI::Option* recordsCsv = recordsCommand->add_option(
        "--csv", records.csv, "Write every attempt as CSV (UTF-8, for a spreadsheet) to FILE");
    // The three outputs rule each other out. CLI11 applies an exclusion in both directions, so
    // these three pairs cover every combination.
    recordsJson->excludes(recordsHtml)->excludes(recordsCsv);
    recordsHtml->excludes(recordsCsv);
    recordsCommand
        ->add_option("SOURCE", records.source,
                     "A record file (JSON lines) or a postgresql:// URI")
        ->required();

    // One struct serves all five job commands. They can bind to the same fields because
    // require_subcommand(1) below lets only one of them be parsed.
    JobOptions job;
    CLI::App* jobCommand = app.add_subcommand(
        "job", "The line's job in the records' database: publish, list, show, retire, limit");
    jobCommand->require_subcommand(1);
    // Shared by the commands that act on one line; `job list` covers every line and does not use
    // it. The capture is a reference, so the value lands in the job declared above, which outlives
    // the parse.
    const auto lineOption = [&job](CLI::App* command) {
        command->add_option("--line", job.line, "The line (letters, digits, '.', '_', '-')")
            ->required();
    };
    const auto uriOption = [&job](CLI::App* command) {
        command->add_option("URI", job.uri, "The records' database: a postgresql:// URI")
            ->required();
    };
    // A limit: a count of 0 or more; `job limit` also takes "none" (no count).
    std::string limitText;
    // Turns limitText into job.limit after the parse and returns the refusal, or an empty string
    // when accepted. The option is bound as text because `job limit` also takes a word. So "25"
    // gives 25 and "none" clears the limit where allowed, while "-1", "5x" and "2147483648" are
    // refused.
    const auto limitValue = [&job, &limitText](bool noneTaken) -> std::string {
        if (noneTaken && limitText == "none") {
            job.limit.reset();
            return {};
        }
        const char* begin = limitText.c_str();
        char* end = nullptr;
        // strtol sets errno on overflow but never clears it, so a leftover value would make a good
        // number look out of range.
        errno = 0;
        const long value = std::strtol(begin, &end, 10);
        // Each test catches something strtol lets through: *end finds trailing text, errno a value
        // too large for long, and the explicit bound one too large for int where long has 64 bits.
        // The isdigit test refuses a leading blank or plus sign, which strtol would skip; its cast
        // is needed because a negative char is undefined there.
        if (limitText.empty() || *end != '\0' || errno != 0 || value < 0 || value > 2147483647 ||
            !std::isdigit(static_cast<unsigned char>(limitText[0]))) {
            // A database's address typed here (arguments swapped) is not repeated.
            const bool address = records::IsDatabaseUri(limitText) ||
                                 !records::DestinationRefusal(limitText).empty();
            // The refusal ends up on stderr and, with --json, on stdout, where it may be logged.
            // Text that looks like a database's address is therefore described and not quoted.
            return "a limit is a count of boards (0 or more)" +
                   std::string(noneTaken ? " or none" : "") + ", not " +
                   (address ? "a database's address (it is not shown: it may hold a password)"
                            : "\"" + limitText + "\"");
        }
        // The bound checked above makes this cast exact.
        job.limit = static_cast<int>(value);
        return {};
    };
    CLI::App* jobPublish = jobCommand->add_subcommand(
        "publish", "Store JOBFILE and its image as the line's next revision");
    lineOption(jobPublish);
    // The option is kept so that its count can later tell whether --limit was given; without it
    // the text is never examined and job.limit stays as it was.
    CLI::Option* publishLimit = jobPublish->add_option(
        "--limit", limitText, "At most N boards written for the job, across every station");
    // Positional arguments are filled in the order they are added, so JOBFILE must be declared
    // before the URI. Swapping the two calls would swap their meaning on the command line.
    jobPublish->add_option("JOBFILE", job.jobFile, "The job file (its image and sha256)")
        ->required();
    uriOption(jobPublish);
    CLI::App* jobList = jobCommand->add_subcommand("list", "Every line's job and its count");
    uriOption(jobList);
    CLI::App* jobShow =
        jobCommand->add_subcommand("show", "A line's job: its count and every revision");
    lineOption(jobShow);
    uriOption(jobShow);
    CLI::App* jobRetire = jobCommand->add_subcommand(
        "retire", "Retire the line's job: no station starts another board for it");
    lineOption(jobRetire);
    uriOption(jobRetire);
    CLI::App* jobLimit =
        jobCommand->add_subcommand("limit", "Set the line's limit (N), or count no more (none)");
    lineOption(jobLimit);
    // LIMIT goes in before the URI for the same reason: the command reads `job limit --line L 25
    // URI`.
    jobLimit->add_option("LIMIT", limitText, "N, or none")->required();
    uriOption(jobLimit);
    for (CLI::App* command : {jobPublish, jobList, jobShow, jobRetire, jobLimit}) {
        command->add_flag("--json", job.json, "One JSON object on stdout");
    }

    bool detectJson = false;
    CLI::App* detectCommand = app.add_subcommand("detect", "List the FTDI adapters attached");
    detectCommand->add_flag("--json", detectJson, "One JSON object on stdout");

    tamberlow::station::StationCommandOptions station;
    CLI::App* stationCommand = app.add_subcommand(
        "station", "Flash FILE into each board as its adapter is plugged in, until Ctrl-C");
    std::vector<std::string> stationRecordDestinations;
    // The station's options are declared in a shared function; only --json is added here. Its
    // record destinations also arrive as a plain list, which FinishStationOptions receives after
    // the parse.
    tamberlow::station::AddStationOptions(*stationCommand, station, stationRecordDestinations);
    stationCommand->add_flag("--json", station.json,
                             "One JSON object per line on stdout per event");

    std::string demoFile;
    CLI::App* demoCommand = nullptr;
    // The command exists only in builds where kHasDemo is true. Elsewhere "demo" is an unknown
    // argument and ends in a usage error.
    if (kHasDemo) {
        demoCommand = app.add_subcommand(
            "demo", "Flash FILE (default: the sample image) to a virtual board in this process");
        demoCommand->add_option("FILE", demoFile, "Flash update file");
    }

    // On Windows the UTF-16 command line, as UTF-8: a Korean path arrives whole whatever the
    // system's code page.
    const std::vector<std::string> arguments = os::CommandLineArguments(argc, argv);
    // CLI11 wants an argv-style array. The pointers refer into the strings of `arguments`, which
    // is const and lives to the end of main, so they stay valid during the parse. The first entry
    // is the program's name, which the parser does not treat as an argument.
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : arguments) {
        argumentPointers.push_back(argument.c_str());
    }
    try {
        app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);  // prints help, the version or the error
        // Help and version requests also arrive as ParseError, with code 0. CLI11 has its own
        // numbers for real errors; they are folded into kExitUsage so that only the codes listed
        // in the footer leave the program.
        return code == 0 ? 0 : kExitUsage;
    }

    // --record PATH and --record postgresql://..., one of each at most.
    const auto splitRecord = [](const char* command, const std::vector<std::string>& given,
                                std::string& file, std::string& database) {
        for (const std::string& destination : given) {
            // The destination is judged before it is used, and the message gives the reason
            // without the destination itself. The view is copied into a string because a
            // string_view need not end in a null character, which %s requires.
            if (const std::string_view why = tamberlow::records::DestinationRefusal(destination);
                !why.empty()) {
                std::fprintf(stderr, "tamberlow-cli %s: --record: %s\n", command,
                             std::string(why).c_str());
                return false;
            }
            // The reference picks the output this destination belongs in, and a non-empty one is
            // already taken. A file and a URI in either order fill both; a second file, or a
            // second URI, is refused.
            std::string& slot = tamberlow::records::IsDatabaseUri(destination) ? database : file;
            if (!slot.empty()) {
                std::fprintf(stderr,
                             "tamberlow-cli %s: --record takes one file and one "
                             "postgresql:// URI at most\n",
                             command);
                return false;
            }
            slot = destination;
        }
        return true;
    };
    if (flashCommand->parsed()) {
        if (!splitRecord("flash", recordDestinations, flash.record, flash.recordDatabase)) {
            return kExitUsage;
        }
        flash.sysfsRoot = SysfsRoot();
        // A single port, or none, goes to the single-board command. --all goes to the multi-board
        // one even when just one adapter is attached, and so does a repeated --port, as the list
        // is counted as given.
        return flash.all || flash.ports.size() > 1 ? RunFlashBoards(flash) : RunFlash(flash);
    }
    if (inspectCommand->parsed()) {
        return RunInspect(inspectFile, inspectJson);
    }
    if (recordsCommand->parsed()) {
        // The source gets the same test as a --record destination, before anything tries to open
        // it.
        if (const std::string_view why = tamberlow::records::DestinationRefusal(records.source);
            !why.empty()) {
            std::fprintf(stderr, "tamberlow-cli records: %s\n", std::string(why).c_str());
            return kExitUsage;
        }
        return RunRecords(records);
    }
    if (stationCommand->parsed()) {
        // An empty string means the options are complete and agree with each other. Any other text
        // is the refusal, and neither the station nor the naming of slots starts.
        if (const std::string wrong =
                tamberlow::station::FinishStationOptions(station, stationRecordDestinations);
            !wrong.empty()) {
            std::fprintf(stderr, "tamberlow-cli station: %s\n", wrong.c_str());
            return kExitUsage;
        }
        // A value in nameSlots turns the call into naming the slots instead of flashing boards.
        return station.nameSlots.empty() ? RunStation(station) : RunNameSlots(station);
    }
    if (jobCommand->parsed()) {
        // Finds which of the five was given and keeps its name as the action. The comparisons with
        // "limit" below depend on the name registered with add_subcommand, so renaming that
        // command means changing them too.
        for (CLI::App* command : {jobPublish, jobList, jobShow, jobRetire, jobLimit}) {
            if (command->parsed()) {
                job.action = command->get_name();
            }
        }
        // LIMIT is required for `job limit`, while `job publish` is checked only when --limit was
        // given. The argument allows "none" for `job limit` alone, so `job publish --limit none`
        // is refused.
        if (job.action == "limit" || publishLimit->count() > 0) {
            if (const std::string wrong = limitValue(job.action == "limit"); !wrong.empty()) {
                std::fprintf(stderr, "tamberlow-cli job %s: %s\n", job.action.c_str(),
                             wrong.c_str());
                if (job.json) {  // as every refusal of `job`: one object on stdout too
                    records::JsonObject()
                        .String("error", wrong)
                        .Number("exit_code", kExitUsage)
                        .WriteLine(stdout);
                }
                return kExitUsage;
            }
        }
        return RunJob(job);
    }
    if (detectCommand->parsed()) {
        return RunDetect(SysfsRoot(), detectJson);
    }
    // With one subcommand required and all the others handled above, only `demo` gets here. An
    // empty demoFile means that no FILE was given.
    return RunDemo(demoFile);
}
