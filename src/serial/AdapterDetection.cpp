#include "serial/AdapterDetection.h"

namespace tamberlow {

std::int32_t g_nDetectedComPort = 0;

namespace {

constexpr int kFirstDevice = 0;
constexpr std::int32_t kNoNumber = -1;

// Opens device 0 and reads its COM number into g_nDetectedComPort. The device is closed on
// every path once it was opened. Adds the messages to show; returns whether a number was
// stored.
// A rescan marks the number missing before it asks, so a query that writes nothing reads
// as -1.
bool QueryFirstDevice(AdapterLibrary& library, bool markMissingFirst,
                      DetectionMessage queryFailed, DetectionMessage noNumber,
                      DetectionResult& result) {
    AdapterHandle handle = nullptr;
    if (library.OpenDevice(kFirstDevice, handle) != 0) {
        return false;  // a failed open is silent
    }
    if (markMissingFirst) {
        g_nDetectedComPort = kNoNumber;
    }
    if (library.GetComPortNumber(handle, g_nDetectedComPort) != 0) {
        result.messages.push_back(queryFailed);
        library.CloseDevice(handle);
        return false;
    }
    if (g_nDetectedComPort == kNoNumber) {
        result.messages.push_back(noNumber);  // and go on: the field shows 4294967295
    }
    library.CloseDevice(handle);
    result.comPort = static_cast<std::uint32_t>(g_nDetectedComPort);
    return true;
}

}  // namespace

DetectionResult DetectAdapterPort(AdapterLibrary& library) {
    DetectionResult result;
    QueryFirstDevice(library, false, DetectionMessage::StartupQueryFailed,
                     DetectionMessage::StartupNoNumber, result);
    return result;
}

DetectionResult RescanAdapterPort(AdapterLibrary& library) {
    DetectionResult result;
    std::uint32_t count = 0;
    if (library.CountDevices(count) != 0) {
        result.messages.push_back(DetectionMessage::RescanCountFailed);
        return result;
    }
    if (count == 0) {
        result.messages.push_back(DetectionMessage::RescanNoDevice);
        return result;
    }
    if (QueryFirstDevice(library, true, DetectionMessage::RescanQueryFailed,
                         DetectionMessage::RescanNoNumber, result)) {
        result.confirmation = DetectionMessage::Confirmed;
    }
    return result;
}

}  // namespace tamberlow
