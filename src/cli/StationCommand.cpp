#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <iostream>
#include <string>
#include <thread>

#include "cli/Commands.h"
#include "cli/StationView.h"
#include "download/FilePath.h"
#include "messages/Messages.h"
#include "os/Process.h"
#include "os/Sha256.h"
#include "serial/AdapterWatcher.h"
#include "serial/PortName.h"
#include "station/ExitCode.h"
#include "station/FlashRecord.h"
#include "station/Ports.h"
#include "station/SlotNames.h"
#include "station/Station.h"
#include "station/StationSetup.h"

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

}  // namespace

int RunStation(const station::StationCommandOptions& options) {
    SteadyClock clock;
    const StationForm form = options.json             ? StationForm::Json
                             : os::IsTerminal(stdout) ? StationForm::Table
                                                      : StationForm::Lines;
    const std::unique_ptr<StationView> view = MakeStationView(form);
    std::string namesError;
    const std::optional<station::SlotNames> names =
        station::LoadStationSlotNames(options, namesError);
    if (!names) {
        std::fprintf(stderr, "tamberlow-cli station: --slot-names %s; no board was touched\n",
                     namesError.c_str());
        return kExitUsage;
    }
    view->UseSlotNames(*names);

    // --expect-sha256 and --record, as `flash` takes them: a wrong image or a record that
    // cannot be kept stops the station before any adapter is watched.
    station::FlashOptions recordOptions;
    recordOptions.file = options.file;
    recordOptions.json = options.json;
    recordOptions.record = options.record;
    recordOptions.recordDatabase = options.recordDatabase;
    recordOptions.operatorName = options.operatorName;
    recordOptions.expectSha256 = options.expectSha256;
    recordOptions.expectSha256From = options.expectSha256From;
    station::FlashRecord record;
    if (const int refused = station::PrepareFlashRecord(recordOptions, true, record);
        refused != kExitWritten) {
        return refused;
    }
    // The file, read once: its hash is shown and recorded, and every board gets its image
    // from these same bytes.
    if (!record.image) {
        record.image = os::ReadHashedFile(options.file);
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
        stationOptions.makeRecord = [&record, &names](const station::Attempt& attempt) {
            return station::MakeStationRecord(record.run, attempt, *names);
        };
    }
    station::Station station(image, load, clock, *watcher, station::OpenStationPort, stationOptions,
                             *view);
    view->Attach(station);
    if (record.database) {
        view->CountWaitingRecords([&record] { return record.database->WaitingCount(); });
    }
    view->Started({options.file, load.size, sha256, options.operatorName});

    g_stopStation.store(false);
    os::InstallInterruptHandler(OnStop);
    ListenForEnter(station);
    const station::StationResult result = station.Run(g_stopStation, [&view] { view->Tick(); });
    os::RemoveInterruptHandler();

    const int exitCode = StationRunExitCode(result);
    view->Finished(result, exitCode);
    return exitCode;
}

}  // namespace tamberlow::cli

namespace tamberlow::cli {

int RunNameSlots(const station::StationCommandOptions& options) {
    WatcherOptions watching;
    watching.sysfsRoot = options.sysfsRoot;
    watching.devRoot = options.devRoot;
    watching.ueventSocket = options.ueventSocket;
    const std::unique_ptr<AdapterWatcher> watcher = MakeSystemAdapterWatcher(watching);

    // Refused before watching: naming mode never replaces a record file or a spool.
    if (std::string refused;
        !station::MayWriteSlotNamesFile(options.nameSlots, refused)) {
        std::fprintf(stderr, "tamberlow-cli station: %s\n", refused.c_str());
        return kExitUsage;
    }
    station::SlotNaming naming(32);
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    std::string writeError;
    const auto say = [](const std::string& text) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    std::string error;
    say(std::string(StationMessage(StationText::NamingTitle)) + ": " + options.nameSlots +
        "  (Enter: end)");
    const bool started = watcher->Start(
        [&](const AdapterEvent& event) {
            std::lock_guard lock(mutex);
            if (ended) {
                return;
            }
            const station::SlotNaming::Step step = naming.OnAdapterEvent(event);
            const auto& [location, name] = naming.LastNamed();
            if (step == station::SlotNaming::Step::AlreadyNamed) {
                std::string text(StationMessage(StationText::NamingAlready));
                text.replace(text.find("%s"), 2, name);
                say(location + ": " + text);
                return;
            }
            if (step == station::SlotNaming::Step::Ignored) {
                return;
            }
            // Kept at once: a naming run cut short leaves the positions named so far.
            if (!station::WriteSlotNamesFile(options.nameSlots, naming.Names(),
                                             writeError)) {
                ended = true;
                wake.notify_all();
                return;
            }
            say(location + " -> " + name);
            say(naming.Prompt());
            if (naming.Done()) {
                ended = true;
                wake.notify_all();
            }
        },
        error);
    if (!started) {
        std::fprintf(stderr, "tamberlow-cli station: cannot watch for adapters: %s\n",
                     error.c_str());
        return kExitPort;
    }
    {
        // Asked once watching: an adapter plugged in before is not taken for position 1.
        std::lock_guard lock(mutex);
        say(naming.Prompt());
    }
    g_stopStation.store(false);
    os::InstallInterruptHandler(OnStop);
    // Shared with the reader, which may outlive this call.
    const auto input = std::make_shared<std::atomic<bool>>(false);
    // An empty line or the end of input ends naming; the reader is left blocked when
    // something else ends it, and the process ends with it.
    std::thread([input] {
        std::string line;
        while (std::getline(std::cin, line) && !line.empty() && line != "\r") {
        }
        input->store(true);
    }).detach();
    {
        std::unique_lock lock(mutex);
        while (!ended && !g_stopStation.load() && !input->load()) {
            wake.wait_for(lock, std::chrono::milliseconds(100));
        }
        ended = true;
    }
    watcher->Stop();
    os::RemoveInterruptHandler();
    std::lock_guard lock(mutex);
    if (!writeError.empty()) {
        std::fprintf(stderr, "tamberlow-cli station: %s\n", writeError.c_str());
        return kExitUsage;
    }
    if (naming.Names().Empty()) {
        // Nothing named: a file that is there stays as it was; one that is not is made with
        // no names, so that a job naming it still finds it.
        std::error_code missing;
        if (std::filesystem::exists(std::filesystem::symlink_status(options.nameSlots, missing))) {
            say("No slot named; " + options.nameSlots + " is as it was");
            return kExitWritten;
        }
        if (!station::WriteSlotNamesFile(options.nameSlots, naming.Names(),
                                         writeError)) {
            std::fprintf(stderr, "tamberlow-cli station: %s\n", writeError.c_str());
            return kExitUsage;
        }
    }
    say(std::to_string(naming.Names().Entries().size()) + " slots named in " +
        options.nameSlots);
    return kExitWritten;
}

}  // namespace tamberlow::cli
