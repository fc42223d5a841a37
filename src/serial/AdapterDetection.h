// AdapterDetection: finds the COM number of the first FTDI USB-serial adapter.
//
// The adapter vendor's library offers four operations (count, open device 0, COM number
// of an open device, close), each returning a status where 0 means success. AdapterLibrary
// is that library; each OS has an implementation (sysfs on Linux, FTD2XX.dll on Windows)
// and tests script a fake.
//
// The two detection runs (at start-up and on rescan) are written once here, without any UI:
// they return what the front end must show and set, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tamberlow {

using AdapterHandle = void*;

class AdapterLibrary {
public:
    virtual ~AdapterLibrary() = default;
    // Number of attached adapters into `count` (set to 0 before the query).
    virtual int CountDevices(std::uint32_t& count) = 0;
    // Opens the adapter at `index` (always 0 here).
    virtual int OpenDevice(int index, AdapterHandle& handle) = 0;
    // The COM number of an open adapter; -1 when it has none.
    virtual int GetComPortNumber(AdapterHandle handle, std::int32_t& number) = 0;
    // Releases the adapter; the detection runs do not examine the result.
    virtual int CloseDevice(AdapterHandle handle) = 0;
};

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
