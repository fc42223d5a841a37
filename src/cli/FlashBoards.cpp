#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "cli/Commands.h"
#include "cli/FlashReport.h"
#include "cli/StationReport.h"
#include "messages/Messages.h"
#include "os/Process.h"
#include "serial/AdapterDetection.h"
#include "serial/AdapterLibrary.h"
#include "station/BoardRunner.h"
#include "station/ExitCode.h"
#include "station/FlashRecord.h"
#include "station/Ports.h"

namespace tamberlow::cli {
namespace {

// Set by Ctrl-C; the station interrupts every open port once it sees it.
std::atomic<bool> g_stopBoards{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt() {
    g_stopBoards.store(true);
}

// Every FTDI adapter attached, as `detect` lists them: one that can be used by its COM
// number, as if named with --port; one that cannot (held by another program, no COM port)
// as a board whose port failed, with the reason, so that it is never left out. Empty with
// `failure` filled in when there is none or the adapters cannot be listed.
struct ListedBoard {
    std::string argument;  // its name, for NamedTwice
    station::BoardPort port;
};

std::vector<ListedBoard> EveryAdapter(const std::string& sysfsRoot, PortFailure& failure) {
    const std::unique_ptr<AdapterLibrary> library = MakeSystemAdapterLibrary(sysfsRoot);
    std::vector<ListedBoard> boards;
    const std::vector<AdapterInfo> adapters = library->ListAdapters();
    for (std::size_t k = 0; k < adapters.size(); ++k) {
        const AdapterInfo& adapter = adapters[k];
        if (adapter.problem.what == OpenFailure::None && adapter.comNumber >= 1) {
            const std::string name = FormatComName(adapter.comNumber);
            boards.push_back({name, station::ResolvePort(name, sysfsRoot)});
            continue;
        }
        const std::string name = adapter.serialNumber.empty()
                                     ? "FTDI adapter #" + std::to_string(k + 1)
                                     : "FTDI adapter " + adapter.serialNumber;
        ListedBoard board{name, {}};
        board.port.label = name;
        board.port.unresolved = adapter.problem.what == OpenFailure::None
                                    ? PortError{OpenFailure::NotFound, 0, "has no COM port"}
                                    : adapter.problem;
        board.port.unresolved.text = "the " + name + " " + board.port.unresolved.text;
        boards.push_back(std::move(board));
    }
    if (boards.empty()) {
        // The rescan's own messages say whether there is none or the listing failed.
        const DetectionResult rescan = RescanAdapterPort(*library);
        std::uint32_t count = 0;
        const bool listed = library->CountDevices(count) == 0;
        failure.outcome = listed ? "no_adapter" : "adapter_problem";
        // A rescan that could not open the adapter reports nothing: it reads as no adapter.
        failure.message = OutcomeMessage(rescan.messages.empty() ? DetectionMessage::RescanNoDevice
                                                                 : rescan.messages.front());
        const std::string unavailable = library->Unavailable();
        failure.reason = !unavailable.empty() ? unavailable + "; name each board's port with --port"
                         : listed             ? "no FTDI USB serial adapter found " + library->Source()
                                              : "cannot list the serial devices " + library->Source();
    }
    return boards;
}

// The first two arguments that lead to one port, as "A and B name the same port (DEVICE)";
// empty when every port is named once.
std::string NamedTwice(const std::vector<std::string>& arguments,
                       const std::vector<station::BoardPort>& ports) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t k = 0; k < ports.size(); ++k) {
        const std::string& key = ports[k].key.empty() ? arguments[k] : ports[k].key;
        const auto [first, added] = seen.emplace(key, k);
        if (!added) {
            return "--port " + arguments[first->second] + " and --port " + arguments[k] +
                   " name the same port (" + key + ")";
        }
    }
    return {};
}

}  // namespace

int RunFlashBoards(const station::FlashOptions& options) {
    SteadyClock clock;
    // The image's hash and the record file, before any adapter is listed or port opened.
    station::FlashRecord record;
    if (const int refused = station::PrepareFlashRecord(options, true, record);
        refused != kExitWritten) {
        return refused;
    }

    std::vector<std::string> arguments;
    std::vector<station::BoardPort> ports;
    if (options.all) {
        PortFailure failure;
        for (ListedBoard& board : EveryAdapter(options.sysfsRoot, failure)) {
            arguments.push_back(std::move(board.argument));
            ports.push_back(std::move(board.port));
        }
        if (ports.empty()) {
            // No board at all: the run's one message, and with --json its summary too.
            const ProgressStyle style = options.quiet ? ProgressStyle::Quiet : ProgressStyle::Lines;
            const std::unique_ptr<StationReport> report =
                options.json ? MakeStationJsonReport({}, options.file)
                             : MakeStationTextReport(style, clock, {}, options.file);
            report->NoBoards(failure);
            return kExitPort;
        }
    } else {
        arguments = options.ports;
        for (const std::string& argument : arguments) {
            ports.push_back(station::ResolvePort(argument, options.sysfsRoot));
        }
    }
    std::vector<std::string> labels;
    for (const station::BoardPort& port : ports) {
        labels.push_back(port.label);
    }
    if (const std::string twice = NamedTwice(arguments, ports); !twice.empty()) {
        std::fprintf(stderr, "tamberlow-cli: %s: name each port once\n", twice.c_str());
        return kExitUsage;
    }

    const ProgressStyle style = options.quiet            ? ProgressStyle::Quiet
                                : os::IsTerminal(stderr) ? ProgressStyle::Bar
                                                         : ProgressStyle::Lines;
    const std::unique_ptr<StationReport> report =
        options.json ? MakeStationJsonReport(labels, options.file)
                     : MakeStationTextReport(style, clock, labels, options.file,
                                             os::TerminalColumns(stderr));

    // The file, read and judged once for every board, before any port is opened: with
    // --record or --expect-sha256 from the bytes that were hashed, else from the file.
    FlashImage image;
    int osError = 0;
    std::optional<LoadResult> loaded;
    if (record.image) {
        osError = record.image->file.openError;
        if (record.image->file.opened) {
            loaded = image.LoadFlashImage(record.image->file);
        }
    } else if (image.Open(options.file, &osError)) {
        loaded = image.LoadFlashImage();
        image.Close();
    }
    if (!loaded) {
        report->FileFailed(DownloadEnd::FileNotFound, options.file + ": " + std::strerror(osError));
        return kExitFileUnopenable;
    }
    const LoadResult load = *loaded;
    if (load.readFailed) {
        report->FileFailed(DownloadEnd::FileUnreadable,
                           options.file + ": " +
                               (load.readError != 0 ? std::strerror(load.readError)
                                                    : "the system gave no reason"));
        return kExitFileUnopenable;
    }
    if (const DownloadEnd refused = EndFor(image.Check(load).verdict);
        refused != DownloadEnd::Written) {
        report->FileFailed(refused, "nothing was sent; `tamberlow-cli inspect FILE` shows why");
        return ExitCodeFor(refused);
    }
    report->Started(load);

    // With --record each board's events pass through its recorder, which appends the
    // board's line before the report shows its outcome.
    record.run.imageSize = load.size;
    std::vector<std::unique_ptr<station::RecordedBoard>> recorded;
    if (record.run.sink != nullptr) {
        for (std::size_t k = 0; k < ports.size(); ++k) {
            recorded.push_back(std::make_unique<station::RecordedBoard>(
                record.run, clock, report->Board(k),
                station::RecordTarget(ports[k], options.sysfsRoot)));
        }
    }

    std::vector<station::RunnerBoard> boards;
    for (std::size_t k = 0; k < ports.size(); ++k) {
        const station::BoardPort& port = ports[k];
        station::RecordedBoard* recorder = recorded.empty() ? nullptr : recorded[k].get();
        boards.push_back({[&port, recorder](PortInterrupter& interrupter) {
                              if (recorder != nullptr) {
                                  recorder->Begin();
                              }
                              OpenedPort opened = port.name ? OpenPort(*port.name, &interrupter)
                                                            : OpenedPort{nullptr, port.unresolved};
                              if (!opened.port) {
                                  opened.error.text =
                                      station::PortFailureReason(opened.error, port.device);
                              }
                              return opened;
                          },
                          recorder != nullptr ? static_cast<station::BoardObserver*>(recorder)
                                              : &report->Board(k)});
    }

    g_stopBoards.store(false);
    os::InstallInterruptHandler(OnInterrupt);
    station::BoardRunner runner(image, load, clock);
    const std::vector<station::BoardResult> results =
        runner.Run(boards, g_stopBoards, [&report] { report->Tick(); });
    os::RemoveInterruptHandler();

    std::vector<BoardEnd> ends;
    for (const station::BoardResult& result : results) {
        BoardEnd end;
        if (result.PortFailed()) {
            end.portFailure =
                PortFailure{"port_open_failed", std::string(OutcomeMessage(result.portError.what)),
                            result.portError.text, result.portError.code};
        }
        end.download = result.download;
        end.ms = result.endMs - result.startMs;
        ends.push_back(end);
    }
    // A board without its record outweighs every board's outcome, Ctrl-C included.
    const int exitCode = record.ExitCode(StationExitCode(ends));
    report->Finished(ends, exitCode);
    return exitCode;
}

}  // namespace tamberlow::cli
