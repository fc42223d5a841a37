/*
 * Resolves a port argument to something that can be opened, with a label and a key, and words the
 * reason when a port fails. ResolvePort parses the name, looks up serial numbers and USB locations
 * among the adapters, then derives device, label and key from what it found.
 */
#include "station/Ports.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "download/FilePath.h"
#include "os/Process.h"
#include "serial/AdapterLibrary.h"
#include "serial/PortHolders.h"

namespace tamberlow::station {
namespace {

// A device named by its own path is shown once, not repeated in brackets.
std::string Labelled(const std::string& shown, const std::string& device) {
    return shown == device || device.empty() ? shown : shown + " (" + device + ")";
}

// A local device by the path every link to it leads to (/dev/serial/by-id/... and COMn
// meet at /dev/ttyUSB0).
std::string DeviceKey(const std::string& device) {
    std::error_code error;
    const std::filesystem::path real =
        std::filesystem::weakly_canonical(PathFromUtf8(device), error);
    // If the path cannot be resolved, the device as given serves as key; two links to it may then
    // have different keys.
    return error ? device : Utf8FromPath(real);
}

}  // namespace

BoardPort ResolvePort(const std::string& argument, const std::string& sysfsRoot) {
    BoardPort port;
    port.label = argument;
    std::optional<PortName> name = ParsePortName(argument);
    if (!name) {
        port.unresolved = NoPortNamed(argument);
        return port;
    }
    // Taken before the lookup replaces name, so the label keeps the form the user asked for.
    const std::string shown = FormatPortName(*name);
    if (name->kind == PortKind::AdapterSerial || name->kind == PortKind::UsbLocation) {
        const bool bySerial = name->kind == PortKind::AdapterSerial;
        // A copy, because name is overwritten by the lookup while the message for a missing
        // location still needs the text.
        const std::string text = name->text;
        const std::unique_ptr<AdapterLibrary> library = MakeSystemAdapterLibrary(sysfsRoot);
        PortError why;
        name = bySerial ? FindAdapterPort(text, *library, &why) : FindAdapterPortAt(text, *library);
        if (!name) {
            port.label = shown;
            port.unresolved = bySerial ? why : NoAdapterAtLocation(text);
            return port;
        }
    }
    port.device = LocalDevicePath(*name);
    port.label = Labelled(shown, port.device);
    if (name->kind == PortKind::Network) {
        port.key = FormatPortName(*name);
    } else if (!port.device.empty()) {
        port.key = DeviceKey(port.device);
    }
    // Moved last, since the lines above still read name.
    port.name = std::move(name);
    return port;
}

std::string PortFailureReason(const PortError& error, const std::string& device) {
    if (error.what == OpenFailure::InUse && !device.empty()) {
        // An empty list of holders falls through to the hint for the error code.
        const std::vector<PortHolder> holders = FindPortHolders(device);
        if (!holders.empty()) {
            return error.text +
                   " (another program holds the port: " + DescribePortHolders(holders) +
                   "; close it and try again)";
        }
    }
    return error.text + std::string(os::PortErrorHint(error.code));
}

}  // namespace tamberlow::station
