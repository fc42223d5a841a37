// TamberlowStation.exe: the station on Windows, in a window (ui/Win32StationWindow.h).
//
//   TamberlowStation [--scan] [station options] FILE
//   TamberlowStation [--scan] [--slot LOCATION]... [--limit N] --job JOB
//   TamberlowStation --name-slots FILE     naming mode
//   TamberlowStation                       asks for the job or the flash file first
//
// The options are the station command's (station/StationSetup.h): the job (the image, its
// SHA-256, the slot names, the record file, the operator) comes from the command line or a
// job file, and nothing in the window changes it. The file is read, hashed and judged once
// before any adapter is watched: a file that cannot be opened, is not the job's (its SHA-256
// differs) or would be refused is said in a box, and no board is touched. Then the station
// core (station/Station.h) runs on a thread of its own; the window draws what the presenter
// says of it, about every 100 ms and at each change.
//
// Enter and "다시 쓰기" flash every idle slot again; with --scan, a line typed (a barcode
// scanner's label and its Enter) is given whole to the station instead, which gives it to
// the board that has waited longest for a label, or refuses it (too long). Closing
// ends the station as Ctrl-C ends `tamberlow-cli station`: after a question while a board is
// being written, every running board is interrupted and recorded so. The exit code is the
// command line station's.
//
// Naming mode (ui/Win32NamingWindow.h) asks for the fixture's positions 1 to 32 in turn, as
// `tamberlow-cli station --name-slots` and the Linux window do, and names the location of
// each adapter that appears; nothing is flashed. The file is written whole after each
// position named, so closing the window at any time keeps what was named (closed before the
// first, the file is as it was). Exit code: 0 the window closed with the file holding every
// name given, 2 the file could not be written, 3 the adapters cannot be watched (said in a
// box).

// The station's headers before <windows.h>, whose Yield() macro would take their Yield.
#include "os/Process.h"
#include "station/ExitCode.h"
#include "station/FlashRecord.h"
#include "station/StationSetup.h"

#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/Clock.h"
#include "download/FilePath.h"
#include "download/FlashImage.h"
#include "messages/Messages.h"
#include "os/Sha256.h"
#include "records/AttemptRecorder.h"
#include "records/RecordFile.h"
#include "serial/AdapterWatcher.h"
#include "serial/PortName.h"
#include "station/JobFile.h"
#include "station/SlotNames.h"
#include "station/Station.h"
#include "station/StationPresenter.h"
#include "ui/Win32NamingWindow.h"
#include "ui/Win32StationWindow.h"
#include "ui/Win32Text.h"

namespace tamberlow {
namespace {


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

// Started with nothing to run (from Explorer, a shortcut, the Start menu): the job or the
// flash file is chosen once, here, beginning in the program's folder, where the sample is;
// the window that follows cannot change it. "" when the chooser is cancelled.
std::string ChooseJobOrFile() {
    static constexpr wchar_t kFilter[] =
        L"Station job / flash file (*.job;*.hex;*.txt)\0*.job;*.hex;*.txt\0"
        L"All files (*.*)\0*.*\0";
    const std::wstring title = Wide(std::string(StationMessage(StationText::WindowTitle)));
    const std::wstring folder = Wide(os::ExecutableDirectory());
    std::vector<wchar_t> file(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = kFilter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.lpstrTitle = title.c_str();
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
    if (!GetOpenFileNameW(&dialog)) {
        return {};
    }
    return Utf8(file.data());
}

// The command line, as the station command takes it; nullopt after a box that says what is
// wrong (or the help), or when the chooser of a start with nothing to run was cancelled.
std::optional<station::StationCommandOptions> Parse(bool& scan, int& exitCode) {
    station::StationCommandOptions options;
    std::vector<std::string> records;
    CLI::App app("The station in a window: flashes each board as it is plugged in",
                 "TamberlowStation");
    station::AddStationOptions(app, options, records);
    app.footer(station::kStationWindowExitCodes);
    app.add_flag("--scan", scan, "Each board takes a scanned label (typed, then Enter) before it starts");
    std::vector<std::string> arguments = Arguments();
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    std::string problem;
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        if (options.file.empty() && options.jobFile.empty() && options.nameSlots.empty()) {
            const std::string chosen = ChooseJobOrFile();
            if (chosen.empty()) {
                exitCode = tamberlow::kExitUsage;
                return std::nullopt;
            }
            station::TakeChosenFile(chosen, options);
        }
        problem = station::FinishStationOptions(options, records);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            Box(app.help(), MB_ICONINFORMATION);
            exitCode = tamberlow::kExitWritten;
            return std::nullopt;
        }
        problem = error.what();
    }
    if (!problem.empty()) {
        Box(problem + "\n\n" + app.help());
        exitCode = tamberlow::kExitUsage;
        return std::nullopt;
    }
    return options;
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

// As many positions as the command line's naming mode asks for.
constexpr int kNamingPositions = 32;

int RunNamingWindow(HINSTANCE instance, int show, const std::string& path) {
    // Naming mode never replaces a record file or a spool.
    if (std::string refused; !station::MayWriteSlotNamesFile(path, refused)) {
        Box(refused);
        return tamberlow::kExitUsage;
    }
    Win32NamingWindow window(instance, path, kNamingPositions);
    if (!window.Create(SW_HIDE)) {
        Box("The window could not be made.");
        return tamberlow::kExitUsage;
    }
    // Watched once the window is there to take the events, and shown once watching: the
    // adapters present before are not taken for position 1 (SlotNaming ignores them).
    const std::unique_ptr<AdapterWatcher> watcher = MakeSystemAdapterWatcher();
    std::string error;
    if (!watcher->Start([&window](const AdapterEvent& event) { window.OnAdapterEvent(event); },
                        error)) {
        Box(std::string(OutcomeMessage(DetectionMessage::RescanCountFailed)) +
            "\nThe adapters cannot be watched: " + error + "\nNo slot was named; " + path +
            " is as it was.");
        return tamberlow::kExitPort;
    }
    ShowWindow(window.Handle(), show);
    UpdateWindow(window.Handle());
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(window.Handle(), &message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    watcher->Stop();
    // Closed before any position was named: nothing to write, as on Linux.
    return window.End() == Win32NamingWindow::Outcome::WriteFailed ? tamberlow::kExitUsage
                                                                   : tamberlow::kExitWritten;
}

int RunStationWindow(HINSTANCE instance, int show) {
    int exitCode = tamberlow::kExitWritten;
    bool scan = false;
    const std::optional<station::StationCommandOptions> parsed = Parse(scan, exitCode);
    if (!parsed) {
        return exitCode;
    }
    const station::StationCommandOptions& options = *parsed;
    if (!options.nameSlots.empty()) {
        // A window of 900 x 600 as on Linux: naming is a short job at the fixture.
        return RunNamingWindow(instance, show, options.nameSlots);
    }
    // A line's screen: the station fills it unless told otherwise.
    if (show == SW_SHOWDEFAULT || show == SW_SHOWNORMAL) {
        show = SW_SHOWMAXIMIZED;
    }

    std::string error;
    const std::optional<station::SlotNames> namesRead =
        station::LoadStationSlotNames(options, error);
    if (!namesRead) {
        Box(error + "\nNo board was touched.");
        return tamberlow::kExitUsage;
    }
    const station::SlotNames names = *namesRead;

    // The file, read once: its hash is shown, checked and recorded, and every board gets its
    // image from these same bytes. The record is opened before any board is touched.
    station::FlashOptions recordOptions;
    recordOptions.file = options.file;
    recordOptions.record = options.record;
    recordOptions.recordDatabase = options.recordDatabase;
    recordOptions.operatorName = options.operatorName;
    recordOptions.expectSha256 = options.expectSha256;
    recordOptions.expectSha256From = options.expectSha256From;
    recordOptions.program = "TamberlowStation";
    if (const std::string reason = station::NoHashReason(recordOptions); !reason.empty()) {
        Box("SHA-256\n" + reason);
        return tamberlow::kExitUsage;
    }
    station::FlashRecord record;
    if (const int refused = station::PrepareFlashRecord(recordOptions, true, record);
        refused != tamberlow::kExitWritten) {
        // The whole reason in the box: started from Explorer, the window has no terminal.
        if (refused == tamberlow::kExitFileRefused && record.image && record.image->sha256 &&
            *record.image->sha256 != options.expectSha256) {
            Box(std::string(StationMessage(StationText::HashMismatch)) + "\n" + options.file +
                "\nSHA-256 " + *record.image->sha256 + "\nexpected " + options.expectSha256 +
                (options.expectSha256From.empty() ? std::string()
                                                  : " (" + options.expectSha256From + ")") +
                "\nNo board was touched.");
        } else if (refused == tamberlow::kExitUsage) {
            Box("The record cannot be kept.\n" + record.refusal);
        } else {
            const DownloadEnd end = refused == tamberlow::kExitFileRefused
                                        ? DownloadEnd::FileTooLarge
                                        : DownloadEnd::FileNotFound;
            Box(std::string(OutcomeMessage(end)) + "\n" +
                (record.refusal.empty() ? options.file + "\nNo board was touched."
                                        : record.refusal));
        }
        return refused;
    }
    if (!record.image) {
        record.image = os::ReadHashedFile(options.file);
    }
    if (!record.image->file.opened) {
        Box(std::string(OutcomeMessage(DownloadEnd::FileNotFound)) + "\n" + options.file + ": " +
            std::strerror(record.image->file.openError) + "\nNo board was touched.");
        return tamberlow::kExitFileUnopenable;
    }
    const std::string sha256 = record.image->sha256.value_or(std::string());
    FlashImage image;
    const LoadResult load = image.LoadFlashImage(record.image->file);
    if (const DownloadEnd refused = EndFor(image.Check(load).verdict);
        refused != DownloadEnd::Written) {
        Box(std::string(OutcomeMessage(refused)) + "\n" + options.file +
            "\n`tamberlow-cli inspect FILE` shows why. No board was touched.");
        return tamberlow::ExitCodeFor(refused);
    }

    const station::StationPresenter presenter(names);
    station::JobFacts facts;
    facts.imagePath = options.file;
    facts.imageSize = load.size;
    facts.sha256 = sha256;
    facts.operatorName = options.operatorName;
    facts.jobFile = options.jobFile;

    const std::unique_ptr<AdapterWatcher> watcher = MakeSystemAdapterWatcher();
    station::StationOptions stationOptions;
    stationOptions.slots = options.slots;
    stationOptions.waitForNew = options.waitForNew;
    stationOptions.limit = options.limit;
    stationOptions.labels = scan;
    if (record.run.sink != nullptr) {
        record.run.imageSize = load.size;
        stationOptions.sink = record.run.sink;
        stationOptions.makeRecord = [&record, &names](const station::Attempt& attempt) {
            return station::MakeStationRecord(record.run, attempt, names);
        };
    }

    std::atomic<bool> stop{false};
    std::unique_ptr<station::Station> station;
    std::unique_ptr<Win32StationWindow> window;
    std::function<void()> redraw;
    Refresher refresher([&window, &redraw] { window->Post(redraw); });
    Win32StationWindow::Events events;
    events.flashAgain = [&station] { station->FlashAgain(); };
    events.enter = [&station, scan](const std::string& typed) {
        if (!scan) {
            station->FlashAgain();
        } else {
            station->GiveLabel(typed);  // the whole line: the station judges it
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
        instance, std::string(StationMessage(StationText::WindowTitle)),
        std::string(StationMessage(StationText::FlashAgain)), events);

    redraw = [&] {
        refresher.Done();
        const std::vector<station::Slot> slots = station->Slots();
        const station::Totals totals = station->GetTotals();
        window->ShowSlots(presenter.PresentSlots(slots, totals.nowMs));
        window->ShowCounters(presenter.PresentCounters(totals, std::nullopt));
        std::string note;
        if (slots.empty()) {
            note = StationMessage(StationText::NoAdapterYet);
        } else if (scan) {
            const std::vector<std::string> labels = station->WaitingLabels();
            if (!labels.empty()) {
                note = std::string(StationMessage(StationText::NextLabel)) + ": " + labels.front();
            }
        }
        window->ShowNote(note);
    };

    SteadyClock clock;
    station = std::make_unique<station::Station>(
        image, load, clock, *watcher, station::OpenStationPort, stationOptions, refresher);
    if (!window->Create(show)) {
        Box("The window could not be made.");
        return tamberlow::kExitUsage;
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
    return tamberlow::StationRunExitCode(result);
}

}  // namespace
}  // namespace tamberlow

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/, int show) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    return tamberlow::RunStationWindow(instance, show);
}
