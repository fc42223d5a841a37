// AdapterDetection: finds the COM number of the first FTDI USB-serial adapter.
//
// The two detection runs (at start-up and on rescan) are written once here, over the four
// operations of the adapter library (AdapterLibrary.h), without any UI: they return what the
// front end must show and set, in order.
//
// What the runs report are values (DetectionMessage); their texts live in
// messages/Messages.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "serial/AdapterLibrary.h"

namespace tamberlow {

// The COM number last written by the library, or the -1 a rescan sets before its query.
extern std::int32_t g_nDetectedComPort;

// What a detection run has to tell the user.
enum class DetectionMessage {
    StartupQueryFailed,  // start-up: the COM number could not be queried
    StartupNoNumber,     // start-up: the adapter has no COM number (-1)
    RescanCountFailed,   // rescan: the adapters could not be counted
    RescanNoDevice,      // rescan: no adapter is attached
    RescanQueryFailed,   // rescan: the COM number could not be queried
    RescanNoNumber,      // rescan: the adapter has no COM number (-1)
    Confirmed,           // rescan: a number was found and stored
};

// What a detection run asks of the front end, in this order:
//   1. show `messages`, one each (the failures above);
//   2. when `comPort` is set, store it as the port number and refresh the port field;
//   3. when `confirmation` is set (to Confirmed), show it.
struct DetectionResult {
    std::vector<DetectionMessage> messages;
    std::optional<std::uint32_t> comPort;
    std::optional<DetectionMessage> confirmation;
};

// Start-up detection: silent unless the library gives a bad number.
DetectionResult DetectAdapterPort(AdapterLibrary& library);

// Rescan: counts first, and confirms a number it stored.
DetectionResult RescanAdapterPort(AdapterLibrary& library);

}  // namespace tamberlow
