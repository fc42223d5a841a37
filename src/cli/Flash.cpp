#include <atomic>
#include <cctype>
#include <charconv>

#include "serial/AdapterDetection.h"
#include "serial/ComPort.h"
#include "cli/Commands.h"
#include "cli/ExitCode.h"
#include "cli/FlashReport.h"
#include "cli/Platform.h"
#include "messages/Messages.h"
#include "SystemAdapters.h"

namespace tamberlow::cli {
namespace {

// Set by Ctrl-C, read by the engine between reads.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnInterrupt() {
    g_interrupted.store(true);
    InterruptComPort();
}

// The line after the message for a port that would not open: the serial layer's account
// (which names the device and the OS's reason) and a hint.
std::string OpenFailureReason(const std::string& name, const std::string& device) {
    if (device.empty()) {
        return name + " names no device (COM numbers start at 1)";
    }
    const PortError& error = LastPortError();
    std::string reason = error.text.empty() ? "cannot open " + device : error.text;
    reason += PortErrorHint(error.code);
    return reason;
}

// The first FTDI adapter's port, found as the dialog's rescan finds it; an empty name and
// `failure` filled in when there is none.
std::string FirstAdapterPort(const std::string& sysfsRoot, PortFailure& failure) {
    SystemAdapterLibrary library(sysfsRoot.empty() ? "/sys" : sysfsRoot);
    const DetectionResult found = RescanAdapterPort(library);
    if (found.comPort) {
        // "COM%0d", as the dialog forms the name.
        return "COM" + std::to_string(static_cast<std::int32_t>(*found.comPort));
    }
    std::uint32_t count = 0;
    const bool listed = library.CountDevices(count) == 0;
    failure.outcome = listed && count == 0 ? "no_adapter" : "adapter_problem";
    // A rescan that could not open the adapter reports nothing: it reads as no adapter.
    failure.message = OutcomeMessage(found.messages.empty() ? DetectionMessage::RescanNoDevice
                                                            : found.messages.front());
    if (!listed) {
        failure.reason = "cannot list the serial devices " +
                         AdapterSource(sysfsRoot.empty() ? std::string("/sys") : sysfsRoot);
    } else if (count == 0) {
        failure.reason =
            "no FTDI USB serial adapter found: plug one in, or name the port "
            "with --port";
    }
    return {};
}

}  // namespace

std::optional<std::string> PortNameFromArgument(std::string_view argument) {
    if (argument.empty()) {
        return std::nullopt;
    }
    if (argument.front() == '/') {
        return std::string(argument);
    }
    if (argument.size() > 3 && std::toupper(static_cast<unsigned char>(argument[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(argument[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(argument[2])) == 'M') {
        argument.remove_prefix(3);
    }
    std::uint32_t number = 0;
    const char* last = argument.data() + argument.size();
    const auto [end, error] = std::from_chars(argument.data(), last, number);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return "COM" + std::to_string(number);
}

int RunFlash(const FlashOptions& options, FlashResult* result) {
    SteadyClock clock;
    const ProgressStyle style = options.quiet        ? ProgressStyle::Quiet
                                : IsTerminal(stderr) ? ProgressStyle::Bar
                                                     : ProgressStyle::Lines;
    const std::unique_ptr<FlashReport> report =
        options.json ? MakeJsonReport() : MakeTextReport(style, clock);

    PortFailure failure;
    const std::string name =
        options.port.empty() ? FirstAdapterPort(options.sysfsRoot, failure) : options.port;
    if (name.empty()) {
        report->PortFailed(failure);
        return kExitPort;
    }
    const std::string device = ComPortDevicePath(name);
    report->Started(name == device || device.empty() ? name : name + " (" + device + ")",
                    options.file);

    // The connect operation: g_bComOpen follows the result.
    g_bComOpen = OpenComPort(name);
    if (!g_bComOpen) {
        failure.outcome = "port_open_failed";
        failure.message = OutcomeMessage(OpenFailure::Other);
        failure.reason = OpenFailureReason(name, device);
        failure.osError = LastPortError().code;
        report->PortFailed(failure);
        return kExitPort;
    }

    g_interrupted.store(false);
    InstallInterruptHandler(OnInterrupt);
    ComPortLink link;
    Downloader downloader(link, clock, *report);
    downloader.SetCancelFlag(&g_interrupted);
    const DownloadOutcome outcome = downloader.Download(options.file);
    RemoveInterruptHandler();

    CloseComPort();
    g_bComOpen = false;

    if (result != nullptr) {
        result->downloaded = true;
        result->outcome = outcome;
        const std::uint8_t* data = downloader.Image().Data();
        result->image.assign(data, data + outcome.imageSize);
    }
    return ExitCodeFor(outcome.end);
}

}  // namespace tamberlow::cli
