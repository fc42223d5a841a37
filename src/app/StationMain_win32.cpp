// TamberlowStation.exe: the station on Windows, in a window (ui/Win32StationWindow.h).
//
//   TamberlowStation [--job FILE] [--scan] [--slot LOCATION]... [--wait-for-new] [--limit N]
//                    [--record PATH] [--operator NAME] [--expect-sha256 HEX]
//                    [--slot-names FILE] [FILE]
//
// The job (the image, its SHA-256, the slot names, the record file, the operator) comes from
// the command line or a job file, and nothing in the window changes it. The file is read,
// hashed and judged once before any adapter is watched: a file that cannot be opened, is
// not the job's (its SHA-256 differs) or would be refused is said in a box, and no board is
// touched. Then the station core (station/Station.h) runs on a thread of its own; the window
// draws what the presenter says of it, about every 100 ms and at each change.
//
// Enter and "다시 쓰기" flash every idle slot again; with --scan, a line typed (a barcode
// scanner's label and its Enter) is given to the next board that starts instead. Closing
// ends the station as Ctrl-C ends `tamberlow-cli station`: after a question while a board is
// being written, every running board is interrupted and recorded so. The exit code is the
// command line station's.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/ExitCode.h"
#include "cli/StationView.h"
#include "download/Clock.h"
#include "download/FlashImage.h"
#include "messages/Messages.h"
#include "serial/AdapterWatcher.h"
#include "serial/PortName.h"
#include "station/AttemptRecorder.h"
#include "station/JobFile.h"
#include "station/RecordFile.h"
#include "station/Sha256.h"
#include "station/SlotNames.h"
#include "station/Station.h"
#include "station/StationPresenter.h"
#include "ui/Win32StationWindow.h"
#include "ui/Win32Text.h"

namespace tamberlow {
namespace {

constexpr char kWindowTitle[] = "Tamberlow 스테이션";

struct Options {
    std::string job;
    bool scan = false;
    std::vector<std::string> slots;
    bool waitForNew = false;
    int limit = 0;
    std::string record;
    std::string operatorName;
    std::string expectSha256;
    std::string slotNames;
    std::string file;
};

void Box(const std::string& text, UINT icon = MB_ICONERROR) {
    MessageBoxW(nullptr, Wide(text).c_str(), ApplicationName().c_str(), MB_OK | icon);
}

std::vector<std::string> Arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int k = 0; k < count; ++k) {
        arguments.push_back(Utf8(wide[k]));
    }
    LocalFree(wide);
    return arguments;
}

// The command line; nullopt after a box that says what is wrong (or the help).
std::optional<Options> Parse(int& exitCode) {
    Options options;
    CLI::App app("The station in a window: flashes each board as it is plugged in",
                 "TamberlowStation");
    app.add_option("--job", options.job, "The job file: image, sha256, slot-names, record, operator");
    app.add_flag("--scan", options.scan, "Each board takes a scanned label before it starts");
    app.add_option("--slot", options.slots, "Only this USB location (repeatable)");
    app.add_flag("--wait-for-new", options.waitForNew, "Adapters present at start wait for Enter");
    app.add_option("--limit", options.limit, "End after N boards written")->check(CLI::NonNegativeNumber);
    app.add_option("--record", options.record, "Append each attempt's record to this file");
    app.add_option("--operator", options.operatorName, "Who operates the station");
    app.add_option("--expect-sha256", options.expectSha256, "The file's SHA-256 must be this");
    app.add_option("--slot-names", options.slotNames, "The slot names file");
    app.add_option("FILE", options.file, "The flash update file");
    std::vector<std::string> arguments = Arguments();
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            Box(app.help(), MB_ICONINFORMATION);
            exitCode = cli::kExitWritten;
        } else {
            Box(error.what() + std::string("\n\n") + app.help());
            exitCode = cli::kExitUsage;
        }
        return std::nullopt;
    }
    if (!options.job.empty()) {
        // The job is the whole job: what the command line says of it is not mixed in.
        std::string error;
        const std::optional<station::Job> job = station::ReadJobFile(options.job, error);
        if (!job) {
            Box(error);
            exitCode = cli::kExitUsage;
            return std::nullopt;
        }
        options.file = job->image;
        options.expectSha256 = job->sha256;
        options.slotNames = job->slotNames;
        options.record = job->record;
        options.operatorName = job->operatorName;
    }
    if (options.file.empty()) {
        Box("No flash update file: give FILE or --job FILE.\n\n" + app.help());
        exitCode = cli::kExitUsage;
        return std::nullopt;
    }
    return options;
}

// The record of one attempt, as `station --record` makes it.
station::AttemptRecord MakeRecord(const station::RecordRun& run, const station::SlotNames& names,
                                  const station::Attempt& attempt) {
    const station::BoardResult& result = attempt.result;
    const station::AttemptTarget target{attempt.location, attempt.adapter.device,
                                        attempt.adapter.serial};
    const std::int64_t durationMs = attempt.endUnixMs - attempt.startUnixMs;
    station::AttemptRecord record =
        !result.opened
            ? station::MakeAttemptRecord(run, target, attempt.startUnixMs, durationMs, nullptr,
                                         "port_open_failed",
                                         {cli::kExitPort,
                                          std::string(OutcomeMessage(result.portError.what)),
                                          result.portError.text},
                                         0)
            : station::MakeAttemptRecord(
                  run, target, attempt.startUnixMs, durationMs, &result.download,
                  OutcomeName(result.download.end),
                  run.describe(result.download, attempt.lastAttempt, attempt.transferMs),
                  attempt.resends);
    record.slotName = names.NameOf(attempt.location);
    record.label = attempt.label;
    return record;
}

// Tells the window to redraw from the station's state: coalesced, so that a burst of
// changes costs one redraw.
class Refresher final : public station::StationObserver {
public:
    explicit Refresher(std::function<void()> post) : m_post(std::move(post)) {}
    void Request() {
        if (!m_pending.exchange(true)) {
            m_post();
        }
    }
    void Done() { m_pending.store(false); }
    void SlotChanged(const station::Slot&) override { Request(); }
    void AttemptEnded(const station::Slot&, const station::Attempt&, const std::string&) override {
        Request();
    }

private:
    std::function<void()> m_post;
    std::atomic<bool> m_pending{false};
};

int RunStationWindow(HINSTANCE instance, int show) {
    int exitCode = cli::kExitWritten;
    const std::optional<Options> parsed = Parse(exitCode);
    if (!parsed) {
        return exitCode;
    }
    const Options& options = *parsed;

    station::SlotNames names;
    if (!options.slotNames.empty()) {
        std::string error;
        std::optional<station::SlotNames> read = station::ReadSlotNamesFile(options.slotNames, error);
        if (!read) {
            Box(error);
            return cli::kExitUsage;
        }
        names = std::move(*read);
    }

    // The file, read once: its hash is shown, checked and recorded, and every board gets its
    // image from these same bytes.
    const station::HashedFile hashed = station::ReadHashedFile(options.file);
    if (!hashed.file.opened) {
        Box(std::string(OutcomeMessage(DownloadEnd::FileNotFound)) + "\n" + options.file + ": " +
            std::strerror(hashed.file.openError));
        return cli::kExitFileUnopenable;
    }
    const std::string sha256 = hashed.sha256.value_or(std::string());
    if (!options.expectSha256.empty()) {
        const std::optional<std::string> expected = station::ParseSha256Hex(options.expectSha256);
        if (!expected || sha256 != *expected) {
            Box(std::string(StationMessage(StationText::HashMismatch)) + "\n" + options.file +
                ": SHA-256 " + (sha256.empty() ? "unknown" : sha256) + ", the job expects " +
                options.expectSha256);
            return cli::kExitFileRefused;
        }
    }
    FlashImage image;
    const LoadResult load = image.LoadFlashImage(hashed.file);
    if (const DownloadEnd refused = EndFor(image.Check(load).verdict);
        refused != DownloadEnd::Written) {
        Box(std::string(OutcomeMessage(refused)) + "\n" + options.file);
        return cli::ExitCodeFor(refused);
    }

    std::unique_ptr<station::RecordFile> recordFile;
    station::RecordRun run = station::LocalRecordRun(options.operatorName);
    if (!options.record.empty()) {
        std::string error;
        recordFile = station::RecordFile::Open(options.record, error);
        if (!recordFile) {
            Box("--record " + options.record + ": " + error + "\nNo board was touched.");
            return cli::kExitUsage;
        }
        run.sink = recordFile.get();
        run.imagePath = options.file;
        run.imageSha256 = sha256;
        run.imageSize = load.size;
        run.describe = [](const DownloadOutcome& outcome, int lastAttempt, std::int64_t ms) {
            return station::ShownOutcome{cli::ExitCodeFor(outcome.end),
                                         std::string(OutcomeMessage(outcome.end)),
                                         OutcomeDetail(outcome, lastAttempt, ms)};
        };
    }

    const station::StationPresenter presenter(names);
    station::JobFacts facts;
    facts.imagePath = options.file;
    facts.imageSize = load.size;
    facts.sha256 = sha256;
    facts.operatorName = options.operatorName;
    facts.jobFile = options.job;

    const std::unique_ptr<AdapterWatcher> watcher = MakeSystemAdapterWatcher();
    station::StationOptions stationOptions;
    stationOptions.slots = options.slots;
    stationOptions.waitForNew = options.waitForNew;
    stationOptions.limit = options.limit;
    stationOptions.labels = options.scan;
    if (run.sink != nullptr) {
        stationOptions.sink = run.sink;
        stationOptions.makeRecord = [&run, &names](const station::Attempt& attempt) {
            return MakeRecord(run, names, attempt);
        };
    }
    const auto open = [](const AdapterIdentity& adapter, PortInterrupter& interrupter) {
        return OpenPort(PortName{PortKind::DevicePath, 0, adapter.device, 0}, &interrupter);
    };

    std::atomic<bool> stop{false};
    std::unique_ptr<station::Station> station;
    std::unique_ptr<Win32StationWindow> window;
    std::function<void()> redraw;
    Refresher refresher([&window, &redraw] { window->Post(redraw); });
    Win32StationWindow::Events events;
    events.flashAgain = [&station] { station->FlashAgain(); };
    events.enter = [&station, &options](const std::string& typed) {
        if (!options.scan) {
            station->FlashAgain();
        } else if (!typed.empty()) {
            station->GiveLabel(typed);
        }
    };
    events.closeQuestion = [&station] {
        for (const station::Slot& slot : station->Slots()) {
            if (slot.busy) {
                return std::string(StationMessage(StationText::CloseWhileWriting));
            }
        }
        return std::string();
    };
    events.close = [&stop] { stop.store(true); };
    window = std::make_unique<Win32StationWindow>(
        instance, kWindowTitle, std::string(StationMessage(StationText::FlashAgain)), events);

    redraw = [&] {
        refresher.Done();
        const std::vector<station::Slot> slots = station->Slots();
        const station::Totals totals = station->GetTotals();
        window->ShowSlots(presenter.PresentSlots(slots, totals.nowMs));
        window->ShowCounters(presenter.PresentCounters(totals, std::nullopt));
        std::string note;
        if (slots.empty()) {
            note = StationMessage(StationText::NoAdapterYet);
        } else if (options.scan) {
            const std::vector<std::string> labels = station->WaitingLabels();
            if (!labels.empty()) {
                note = std::string(StationMessage(StationText::NextLabel)) + ": " + labels.front();
            }
        }
        window->ShowNote(note);
    };

    SteadyClock clock;
    station = std::make_unique<station::Station>(image, load, clock, *watcher, open,
                                                 stationOptions, refresher);
    if (!window->Create(show)) {
        Box("The window could not be made.");
        return cli::kExitUsage;
    }
    window->ShowJob(presenter.PresentJob(facts));
    redraw();

    station::StationResult result;
    std::thread runner([&] {
        result = station->Run(stop, [&refresher] { refresher.Request(); });
        window->Post([&window] { window->Destroy(); });
    });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (window->PreTranslate(message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The window is gone only once the station has ended, or when Windows ends the session:
    // then the station is stopped as a close would.
    stop.store(true);
    runner.join();

    if (result.end == station::StationEnd::WatcherFailed) {
        Box(std::string(OutcomeMessage(DetectionMessage::RescanCountFailed)) + "\n" + result.error);
    } else if (result.end == station::StationEnd::RecordFailed) {
        Box("The record could not be written: " + result.error + "\nThe station stopped.");
    }
    return cli::StationRunExitCode(result);
}

}  // namespace
}  // namespace tamberlow

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/, int show) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    return tamberlow::RunStationWindow(instance, show == SW_SHOWDEFAULT || show == SW_SHOWNORMAL
                                                     ? SW_SHOWMAXIMIZED
                                                     : show);
}
