// AdapterDetection: finds the COM number of the first FTDI USB-serial adapter.
//
// The two detection runs (at start-up and on rescan) are written once here, over the four
// operations of the adapter library (AdapterLibrary.h), without any UI: they return what the
// front end must show and set, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "serial/AdapterLibrary.h"

namespace tamberlow {

// The COM number last written by the library, or the -1 a rescan sets before its query.
extern std::int32_t g_nDetectedComPort;

enum class BoxKind { Plain, Error };

struct UserMessage {
    BoxKind kind;
    std::string_view text;
    bool operator==(const UserMessage&) const = default;
};

// What a detection run asks of the front end, in this order:
//   1. show `messages`, one box each;
//   2. when `comPort` is set, store it as the port number and refresh the port field;
//   3. when `confirmation` is set, show it.
struct DetectionResult {
    std::vector<UserMessage> messages;
    std::optional<std::uint32_t> comPort;
    std::optional<UserMessage> confirmation;
};

// Start-up detection: silent unless the library gives a bad number.
DetectionResult DetectAdapterPort(AdapterLibrary& library);

// Rescan (button "재스캔"): counts first, and confirms a number it stored.
DetectionResult RescanAdapterPort(AdapterLibrary& library);

}  // namespace tamberlow
