#include <optional>

#include "cli/Commands.h"
#include "cli/FlashReport.h"
#include "messages/Messages.h"
#include "os/Process.h"
#include "serial/AdapterDetection.h"
#include "serial/ComPort.h"
#include "serial/PortInterrupter.h"
#include "serial/PortLink.h"
#include "serial/PortName.h"
#include "station/ExitCode.h"
#include "station/FlashRecord.h"
#include "station/Ports.h"

namespace tamberlow::cli {
namespace {

// Ctrl-C's way to the port of the download: the port while it opens, then while the
// download runs; also the engine's cancel flag. The handler may run on a thread of its own
// (Windows), so the port is detached before it is closed and freed.
PortInterrupter g_interrupter;

void OnInterrupt() {
    g_interrupter.Interrupt();
}

// The first FTDI adapter's port, named as the dialog's rescan and connect name it; an empty
// name and `failure` filled in when there is none.
std::string FirstAdapterPort(const std::string& sysfsRoot, PortFailure& failure) {
    const std::unique_ptr<AdapterLibrary> library = MakeSystemAdapterLibrary(sysfsRoot);
    const DetectionResult found = RescanAdapterPort(*library);
    if (found.comPort) {
        // "COM%0d", as the dialog forms the name.
        return FormatComName(static_cast<std::int32_t>(*found.comPort));
    }
    std::uint32_t count = 0;
    const bool listed = library->CountDevices(count) == 0;
    failure.outcome = listed && count == 0 ? "no_adapter" : "adapter_problem";
    // A rescan that could not open the adapter reports nothing: it reads as no adapter.
    failure.message = OutcomeMessage(found.messages.empty() ? DetectionMessage::RescanNoDevice
                                                            : found.messages.front());
    if (const std::string unavailable = library->Unavailable(); !unavailable.empty()) {
        failure.reason = unavailable + "; name the board's port with --port";
    } else if (!listed) {
        failure.reason = "cannot list the serial devices " + library->Source();
    } else if (count == 0) {
        failure.reason =
            "no FTDI USB serial adapter found: plug one in, or name the port "
            "with --port";
    }
    return {};
}

}  // namespace

int RunFlash(const station::FlashOptions& options, FlashResult* result) {
    SteadyClock clock;
    // The image's hash and the record file, before any port is looked for or opened.
    station::FlashRecord record;
    if (const int refused = station::PrepareFlashRecord(options, false, record);
        refused != kExitWritten) {
        return refused;
    }
    const ProgressStyle style = options.quiet            ? ProgressStyle::Quiet
                                : os::IsTerminal(stderr) ? ProgressStyle::Bar
                                                         : ProgressStyle::Lines;
    const std::unique_ptr<FlashReport> report =
        options.json ? MakeJsonReport() : MakeTextReport(style, clock);

    PortFailure failure;
    const std::string text = options.ports.empty() ? FirstAdapterPort(options.sysfsRoot, failure)
                                                   : options.ports.front();
    if (text.empty()) {
        report->PortFailed(failure);
        return kExitPort;
    }
    const station::BoardPort port = station::ResolvePort(text, options.sysfsRoot);
    report->Started(port.label, options.file);

    // With --record the engine's events pass through the recorder, which appends the
    // board's line before the report shows its outcome.
    std::optional<records::AttemptRecorder> recorder;
    if (record.run.sink != nullptr) {
        recorder.emplace(record.run, clock, *report,
                         station::RecordTarget(port, options.sysfsRoot));
        recorder->Begin();
    }
    DownloadObserver& observer = recorder ? static_cast<DownloadObserver&>(*recorder) : *report;

    // Connect: the port with the bootloader's settings, or why it could not be. Ctrl-C
    // already counts here: a network port that is still connecting or negotiating stops.
    g_interrupter.Reset();
    os::InstallInterruptHandler(OnInterrupt);
    OpenedPort opened = port.name ? OpenPort(*port.name, &g_interrupter)
                                  : OpenedPort{nullptr, port.unresolved};
    if (!opened.port) {
        os::RemoveInterruptHandler();
        if (g_interrupter.Interrupted()) {
            DownloadOutcome stopped;
            stopped.end = DownloadEnd::Cancelled;
            observer.OnFinished(stopped);
            return record.ExitCode(ExitCodeFor(stopped.end));
        }
        failure.outcome = "port_open_failed";
        failure.message = OutcomeMessage(opened.error.what);
        failure.reason = station::PortFailureReason(opened.error, port.device);
        failure.osError = opened.error.code;
        if (recorder) {
            recorder->PortFailed(failure.outcome, {kExitPort, failure.message, failure.reason});
        }
        report->PortFailed(failure);
        return record.ExitCode(kExitPort);
    }

    g_interrupter.Attach(*opened.port);  // interrupted at once if Ctrl-C came meanwhile
    PortLink link(*opened.port);
    Downloader downloader(link, clock, observer);
    downloader.SetCancelFlag(&g_interrupter.Flag());
    // With --record or --expect-sha256 the file was read when it was hashed: the board gets
    // those bytes, loaded after the reset as always.
    const DownloadOutcome outcome = record.image ? downloader.Download(record.image->file)
                                                 : downloader.Download(options.file);
    g_interrupter.Detach();
    os::RemoveInterruptHandler();
    opened.port->Close();

    if (result != nullptr) {
        result->downloaded = true;
        result->outcome = outcome;
        const std::uint8_t* data = downloader.Image().Data();
        result->image.assign(data, data + outcome.imageSize);
    }
    return record.ExitCode(ExitCodeFor(outcome.end));
}

}  // namespace tamberlow::cli
