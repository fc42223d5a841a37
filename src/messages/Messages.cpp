#include "messages/Messages.h"

namespace tamberlow {
namespace {

constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";
constexpr std::string_view kPortSetupFailed = "통신 설정에 문제가 있습니다";

}  // namespace

// Switches without a default: the compiler (-Wswitch) names any value left without a text.
std::string_view OutcomeMessage(DownloadEnd end) {
    switch (end) {
        case DownloadEnd::Written:
            return "Flash Writing이 완료되었습니다.";
        case DownloadEnd::PortNotOpen:
            return "통신이 열리지 않았습니다.";
        case DownloadEnd::FileNotFound:
            return "에러 : 파일을 찾을 수 없습니다.";
        case DownloadEnd::FileUnreadable:
            return "에러 : 파일을 읽을 수 없습니다.";
        case DownloadEnd::FileEmpty:
            return "에러 : 파일에 플래시 데이터가 없습니다.";
        case DownloadEnd::FileDamaged:
            return "에러 : 파일이 손상되었습니다.";
        case DownloadEnd::FileTooLarge:
            return "에러 : 파일이 너무 큽니다.";
        case DownloadEnd::NoReply:
        case DownloadEnd::ReadFailed:
        case DownloadEnd::EndlessInput:
            return kBoardProblem;
        case DownloadEnd::Rejected:
            return "CRC 에러. 파일이 손상되었습니다.";
        case DownloadEnd::Cancelled:
            return "다운로드가 중단되었습니다.";
    }
    return kBoardProblem;
}

std::string_view OutcomeMessage(DetectionMessage message) {
    switch (message) {
        case DetectionMessage::StartupQueryFailed:
            return "USB 시리얼 포트를 인식할 수 없습니다";
        case DetectionMessage::StartupNoNumber:
            return "USB 시리얼 포트 번호를 확인할 수 없습니다";
        case DetectionMessage::RescanCountFailed:
            return "USB 시리얼 포트에 문제가 있습니다";
        case DetectionMessage::RescanNoDevice:
            return "USB 시리얼 통신 포트가 인식되지 않습니다";
        case DetectionMessage::RescanQueryFailed:
            return "포트 번호 확인 중 에러가 발생했습니다";
        case DetectionMessage::RescanNoNumber:
            return "포트 번호를 알 수 없습니다";
        case DetectionMessage::Confirmed:
            return "확인되었습니다";
    }
    return "USB 시리얼 포트에 문제가 있습니다";
}

std::string_view OutcomeMessage(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::None:
            return "통신이 열렸습니다";
        case OpenFailure::NoSuchName:
        case OpenFailure::NotFound:
        case OpenFailure::AccessDenied:
        case OpenFailure::InUse:
        case OpenFailure::NotSerial:
        case OpenFailure::Settings:
        case OpenFailure::Other:
            return kPortSetupFailed;
    }
    return kPortSetupFailed;
}

std::string_view OutcomeMessage(DialogMessage message) {
    switch (message) {
        case DialogMessage::PortFieldPrompt:
            return "양의 정수를 입력하십시오.";
        case DialogMessage::HelpFailed:
            return "도움말을 시작하지 못했습니다.";
    }
    return "도움말을 시작하지 못했습니다.";
}

std::string_view OutcomeName(DownloadEnd end) {
    switch (end) {
        case DownloadEnd::Written:
            return "written";
        case DownloadEnd::PortNotOpen:
            return "port_not_open";
        case DownloadEnd::FileNotFound:
            return "file_not_found";
        case DownloadEnd::FileUnreadable:
            return "file_unreadable";
        case DownloadEnd::FileEmpty:
            return "file_empty";
        case DownloadEnd::FileDamaged:
            return "file_damaged";
        case DownloadEnd::FileTooLarge:
            return "file_too_large";
        case DownloadEnd::NoReply:
            return "no_reply";
        case DownloadEnd::ReadFailed:
            return "read_failed";
        case DownloadEnd::EndlessInput:
            return "endless_input";
        case DownloadEnd::Rejected:
            return "rejected";
        case DownloadEnd::Cancelled:
            return "cancelled";
    }
    return "unknown";
}

std::string_view VerdictName(ImageVerdict verdict) {
    switch (verdict) {
        case ImageVerdict::Ok:
            return "ok";
        case ImageVerdict::Unreadable:
            return "unreadable";
        case ImageVerdict::TooLarge:
            return "too_large";
        case ImageVerdict::Empty:
            return "empty";
        case ImageVerdict::Damaged:
            return "damaged";
    }
    return "damaged";
}

}  // namespace tamberlow
