/*
 * Maps the end of a download to a Korean sentence for the user or to a lower-case English
 * identifier, and the verdict on a loaded image to such an identifier. The functions share no
 * mutable state and can be called in any order. Each returns a view of a string literal, so the
 * result stays valid for the whole run and is never freed.
 */
#include "download/Messages.h"

namespace tamberlow {
namespace {

constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";

}  // namespace

// Switches without a default: the compiler (-Wswitch) names any end left without a text.
std::string_view OutcomeMessage(DownloadEnd end) {
    switch (end) {
        case DownloadEnd::Written:
            return "Flash Writing이 완료되었습니다.";
        case DownloadEnd::PortNotOpen:
            return "통신이 열리지 않았습니다.";
        case DownloadEnd::FileNotFound:
            return "에러 : 파일을 찾을 수 없습니다.";
        case DownloadEnd::FileEmpty:
            return "에러 : 파일에 플래시 데이터가 없습니다.";
        case DownloadEnd::FileDamaged:
            return "에러 : 파일이 손상되었습니다.";
        case DownloadEnd::FileTooLarge:
            return "에러 : 파일이 너무 큽니다.";
        // These three ends show the same sentence, so the message cannot tell them apart;
        // OutcomeName still does, with no_reply, read_failed and endless_input.
        case DownloadEnd::NoReply:
        case DownloadEnd::ReadFailed:
        case DownloadEnd::EndlessInput:
            return kBoardProblem;
        case DownloadEnd::Rejected:
            return "CRC 에러. 파일이 손상되었습니다.";
        case DownloadEnd::Cancelled:
            return "다운로드가 중단되었습니다.";
    }
    // Reached only by a value no case names, such as one cast from an integer; without this
    // return, running off the end would be undefined behaviour.
    return kBoardProblem;
}

std::string_view OutcomeName(DownloadEnd end) {
    switch (end) {
        case DownloadEnd::Written:
            return "written";
        case DownloadEnd::PortNotOpen:
            return "port_not_open";
        case DownloadEnd::FileNotFound:
            return "file_not_found";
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
    // Unlike OutcomeMessage, which falls back to the board text, this gives an unnamed value a
    // word no listed end uses.
    return "unknown";
}

std::string_view VerdictName(ImageVerdict verdict) {
    switch (verdict) {
        case ImageVerdict::Ok:
            return "ok";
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
