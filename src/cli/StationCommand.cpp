#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "cli/Commands.h"
#include "cli/ExitCode.h"
#include "cli/FlashRecord.h"
#include "cli/Platform.h"
#include "cli/Ports.h"
#include "cli/StationView.h"
#include "serial/AdapterWatcher.h"
#include "serial/PortName.h"
#include "messages/Messages.h"
#include "station/Sha256.h"
#include "station/Station.h"

namespace tamberlow::cli {
namespace {

// Set by Ctrl-C or SIGTERM; the station sees it within one tick and interrupts every port.
std::atomic<bool> g_stopStation{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStop() {
    g_stopStation.store(true);
}

// Each line on standard input (Enter on a terminal, a foot switch that types Enter, a line a
// script sends) flashes every idle slot again. The thread is left blocked in its read when
// the station ends; the process ends with it.
void ListenForEnter(station::Station& station) {
    std::thread([&station] {
        std::string line;
        while (std::getline(std::cin, line)) {
            station.FlashAgain();
        }
    }).detach();
}

// The record of one attempt, as `flash --record` makes it for a board.
station::AttemptRecord MakeRecord(const station::RecordRun& run, const station::Attempt& attempt) {
    const station::BoardResult& result = attempt.result;
    const station::AttemptTarget target{attempt.location, attempt.adapter.device,
                                        attempt.adapter.serial};
    const std::int64_t durationMs = attempt.endUnixMs - attempt.startUnixMs;
    if (result.PortFailed()) {
        return station::MakeAttemptRecord(
            run, target, attempt.startUnixMs, durationMs, nullptr, "port_open_failed",
            {kExitPort, std::string(OutcomeMessage(result.portError.what)), result.portError.text},
            0);
    }
    return station::MakeAttemptRecord(
        run, target, attempt.startUnixMs, durationMs, &result.download,
        OutcomeName(result.download.end),
        run.describe(result.download, attempt.lastAttempt, attempt.transferMs), attempt.resends);
}

}  // namespace

int RunStation(const StationCommandOptions& options) {
    SteadyClock clock;
    const StationForm form = options.json            ? StationForm::Json
                             : IsTerminal(stdout)    ? StationForm::Table
                                                     : StationForm::Lines;
    const std::unique_ptr<StationView> view = MakeStationView(form);

    // --expect-sha256 and --record, as `flash` takes them: a wrong image or a record that
    // cannot be kept stops the station before any adapter is watched.
    FlashOptions recordOptions;
    recordOptions.file = options.file;
    recordOptions.json = options.json;
    recordOptions.record = options.record;
    recordOptions.recordDatabase = options.recordDatabase;
    recordOptions.operatorName = options.operatorName;
    recordOptions.expectSha256 = options.expectSha256;
    FlashRecord record;
    if (const int refused = PrepareFlashRecord(recordOptions, true, record);
        refused != kExitWritten) {
        return refused;
    }
    // The file, read once: its hash is shown and recorded, and every board gets its image
    // from these same bytes.
    if (!record.image) {
        record.image = station::ReadHashedFile(options.file);
    }
    const std::string sha256 = record.image->sha256.value_or(std::string());

    // The image, judged once for every board, before any adapter is watched.
    if (!record.image->file.opened) {
        view->FileFailed(options.file, DownloadEnd::FileNotFound,
                         std::strerror(record.image->file.openError));
        return kExitFileUnopenable;
    }
    FlashImage image;
    const LoadResult load = image.LoadFlashImage(record.image->file);
    if (const DownloadEnd refused = EndFor(image.Check(load).verdict);
        refused != DownloadEnd::Written) {
        view->FileFailed(options.file, refused,
                         "`tamberlow-cli inspect FILE` shows why");
        return ExitCodeFor(refused);
    }

    WatcherOptions watching;
    watching.sysfsRoot = options.sysfsRoot;
    watching.devRoot = options.devRoot;
    watching.ueventSocket = options.ueventSocket;
    const std::unique_ptr<AdapterWatcher> watcher = MakeSystemAdapterWatcher(watching);

    station::StationOptions stationOptions;
    stationOptions.slots = options.slots;
    stationOptions.waitForNew = options.waitForNew;
    stationOptions.limit = options.limit;
    if (record.run.sink != nullptr) {  // a record file, a database's spool, or both
        record.run.imageSize = load.size;
        stationOptions.sink = record.run.sink;
        stationOptions.makeRecord = [&record](const station::Attempt& attempt) {
            return MakeRecord(record.run, attempt);
        };
    }
    const auto open = [](const AdapterIdentity& adapter, PortInterrupter& interrupter) {
        OpenedPort opened =
            OpenPort(PortName{PortKind::DevicePath, 0, adapter.device, 0}, &interrupter);
        if (!opened.port) {
            opened.error.text = PortFailureReason(opened.error, adapter.device);
        }
        return opened;
    };
    station::Station station(image, load, clock, *watcher, open, stationOptions, *view);
    view->Attach(station);
    if (record.database) {
        view->CountWaitingRecords([&record] { return record.database->WaitingCount(); });
    }
    view->Started({options.file, load.size, sha256});

    g_stopStation.store(false);
    InstallInterruptHandler(OnStop);
    ListenForEnter(station);
    const station::StationResult result = station.Run(g_stopStation, [&view] { view->Tick(); });
    RemoveInterruptHandler();

    const int exitCode = StationRunExitCode(result);
    view->Finished(result, exitCode);
    return exitCode;
}

}  // namespace tamberlow::cli
