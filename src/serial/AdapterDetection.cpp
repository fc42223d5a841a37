#include "serial/AdapterDetection.h"

namespace tamberlow {

std::int32_t g_nDetectedComPort = 0;

namespace {

constexpr int kFirstDevice = 0;
constexpr std::int32_t kNoNumber = -1;

constexpr UserMessage kStartupQueryFailed{BoxKind::Error, "USB 시리얼 포트를 인식할 수 없습니다"};
constexpr UserMessage kStartupNoNumber{BoxKind::Error, "USB 시리얼 포트 번호를 확인할 수 없습니다"};
constexpr UserMessage kRescanCountFailed{BoxKind::Error, "USB 시리얼 포트에 문제가 있습니다"};
constexpr UserMessage kRescanNoDevice{BoxKind::Error, "USB 시리얼 통신 포트가 인식되지 않습니다"};
constexpr UserMessage kRescanQueryFailed{BoxKind::Error, "포트 번호 확인 중 에러가 발생했습니다"};
constexpr UserMessage kRescanNoNumber{BoxKind::Error, "포트 번호를 알 수 없습니다"};
constexpr UserMessage kRescanConfirmed{BoxKind::Plain, "확인되었습니다"};

// Opens device 0 and reads its COM number into g_nDetectedComPort. The device is closed on
// every path once it was opened. Adds the messages to show; returns whether a number was
// stored.
// A rescan marks the number missing before it asks, so a query that writes nothing reads
// as -1.
bool QueryFirstDevice(AdapterLibrary& library, bool markMissingFirst,
                      const UserMessage& queryFailed, const UserMessage& noNumber,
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
    QueryFirstDevice(library, false, kStartupQueryFailed, kStartupNoNumber, result);
    return result;
}

DetectionResult RescanAdapterPort(AdapterLibrary& library) {
    DetectionResult result;
    std::uint32_t count = 0;
    if (library.CountDevices(count) != 0) {
        result.messages.push_back(kRescanCountFailed);
        return result;
    }
    if (count == 0) {
        result.messages.push_back(kRescanNoDevice);
        return result;
    }
    if (QueryFirstDevice(library, true, kRescanQueryFailed, kRescanNoNumber, result)) {
        result.confirmation = kRescanConfirmed;
    }
    return result;
}

}  // namespace tamberlow
