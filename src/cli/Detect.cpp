/*
 * Lists the attached FTDI adapters as JSON or text and tells which one a flash without a named
 * port uses. RunDetect asks one library twice: the rescan gives the messages and whether a port
 * was found, the listing gives the rows. The exit code depends on both answers. In text form the
 * rescan's messages go to stderr, while the JSON object carries only the first.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/Commands.h"
#include "messages/Messages.h"
#include "records/Json.h"
#include "serial/AdapterDetection.h"
#include "serial/AdapterLibrary.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

// A missing serial number or location becomes null, not an empty string, and problem is null for
// OpenFailure::None.
records::JsonObject AdapterJson(const AdapterInfo& adapter) {
    records::JsonObject json;
    json.Number("com", adapter.comNumber).String("device", adapter.device);
    adapter.serialNumber.empty() ? json.Null("serial") : json.String("serial", adapter.serialNumber);
    adapter.location.empty() ? json.Null("location") : json.String("location", adapter.location);
    adapter.problem.what == OpenFailure::None ? json.Null("problem")
                                              : json.String("problem", adapter.problem.text);
    return json;
}

}  // namespace

int RunDetect(const std::string& sysfsRoot, bool json) {
    const std::unique_ptr<AdapterLibrary> library = MakeSystemAdapterLibrary(sysfsRoot);
    // The dialog's rescan decides, with its messages; the list shows every adapter besides.
    const DetectionResult rescan = RescanAdapterPort(*library);
    const std::vector<AdapterInfo> adapters = library->ListAdapters();
    // The two calls can disagree if an adapter is plugged in or removed between them. Requiring a
    // non-empty list also guards the adapters.front() calls below, which are undefined on an empty
    // vector.
    const bool found = rescan.comPort.has_value() && !adapters.empty();
    // Nothing is written here; kExitWritten serves as the plain success code.
    const int exitCode = found ? kExitWritten : kExitPort;

    if (json) {
        records::JsonObject out;
        std::vector<records::JsonObject> list;
        for (const AdapterInfo& adapter : adapters) {
            list.push_back(AdapterJson(adapter));
        }
        out.Array("adapters", list);
        found ? out.Object("first", AdapterJson(adapters.front())) : out.Null("first");
        if (rescan.messages.empty()) {
            out.Null("message");
        } else {
            out.String("message", OutcomeMessage(rescan.messages.front()));
        }
        out.Number("exit_code", exitCode).WriteLine(stdout);
        return exitCode;
    }

    for (const DetectionMessage message : rescan.messages) {
        const std::string_view text = OutcomeMessage(message);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
    if (adapters.empty()) {
        if (const std::string unavailable = library->Unavailable(); !unavailable.empty()) {
            // Not installed rather than not plugged in: say so, and what works without it.
            std::fprintf(stderr,
                         "%s\nAdapters are found through FTDI's D2XX driver; without it, name "
                         "the board's port: `flash --port 3` writes the board on COM3\n",
                         unavailable.c_str());
        } else {
            std::fprintf(stderr, "no FTDI USB serial adapter found %s\n",
                         library->Source().c_str());
        }
        // found is false for an empty list, so both cases above return kExitPort.
        return exitCode;
    }
    for (const AdapterInfo& adapter : adapters) {
        // The serial number names the adapter for `flash --port` whatever its COM number, the
        // location (usb:LOCATION) the hub port whichever adapter is in it.
        if (adapter.problem.what != OpenFailure::None) {
            // An adapter with a problem keeps its row, with dashes for its COM name and device, so
            // it does not vanish from the list.
            std::printf("-       %-14s serial %s: %s\n", "-",
                        adapter.serialNumber.empty() ? "-" : adapter.serialNumber.c_str(),
                        adapter.problem.text.c_str());
            continue;
        }
        std::string line = "COM" + std::to_string(adapter.comNumber);
        // Pads to 8 characters but adds at least one space: COM3 grows to 8, while COM12345,
        // already 8 long, grows to 9. Without the size() + 1, resize would cut a longer name
        // short.
        line.resize(std::max<std::size_t>(line.size() + 1, 8), ' ');
        line += adapter.device;
        // Padded only when a field follows, so that the line has no trailing spaces.
        if (!adapter.serialNumber.empty() || !adapter.location.empty()) {
            line.resize(std::max<std::size_t>(line.size() + 1, 23), ' ');
        }
        if (!adapter.location.empty()) {
            line += "usb:" + adapter.location;
            if (!adapter.serialNumber.empty()) {
                line.resize(std::max<std::size_t>(line.size() + 1, 40), ' ');
            }
        }
        // Without a location the serial number takes its place, at index 23 or later; after a
        // location it starts at 40 or later.
        if (!adapter.serialNumber.empty()) {
            line += "serial " + adapter.serialNumber;
        }
        std::printf("%s\n", line.c_str());
    }
    // The list is not empty here, so it was the rescan that found no port.
    if (!found) {
        std::printf("first: none that can be used (`flash` without --port needs the first)\n");
        return exitCode;
    }
    const AdapterInfo& first = adapters.front();
    std::printf("first: COM%d %s (used by `flash` without --port)\n", first.comNumber,
                first.device.c_str());
    return exitCode;
}

}  // namespace tamberlow::cli
