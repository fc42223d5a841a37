// The system's texts: each outcome has exactly its text, and the stable names scripts read.
// The texts are written out here again on purpose: a changed text in messages/ must fail.
#include "messages/Messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlow {
namespace {

// Rows of an outcome and the text expected for it. The views point at string literals, which live
// as long as the program, so no row owns its text.
template <typename Outcome>
using Table = std::vector<std::pair<Outcome, std::string_view>>;

// Every value of the table has its text.
template <typename Outcome, typename Lookup>
void ExpectTexts(const Table<Outcome>& table, Lookup lookup) {
    // Visits the rows given and no others, so a new enumerator needs a row of its own before its
    // text is checked.
    for (const auto& [outcome, text] : table) {
        // Several outcomes can share one text, so the number is what identifies the failing row.
        EXPECT_EQ(lookup(outcome), text) << "outcome " << static_cast<int>(outcome);
    }
}

TEST(MessagesTest, EveryDownloadEndHasItsMessage) {
    // NoReply, ReadFailed and EndlessInput share this text, so a user cannot tell them apart by
    // the message; their stable names in the last test differ.
    constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";
    // Outcome is named explicitly because it cannot be deduced from a braced list. The lambda
    // fixes the enum type for OutcomeMessage, which this file calls with four different ones.
    ExpectTexts<DownloadEnd>(
        {
            {DownloadEnd::Written, "Flash Writing이 완료되었습니다."},
            {DownloadEnd::PortNotOpen, "통신이 열리지 않았습니다."},
            {DownloadEnd::FileNotFound, "에러 : 파일을 찾을 수 없습니다."},
            {DownloadEnd::FileUnreadable, "에러 : 파일을 읽을 수 없습니다."},
            {DownloadEnd::FileEmpty, "에러 : 파일에 플래시 데이터가 없습니다."},
            {DownloadEnd::FileDamaged, "에러 : 파일이 손상되었습니다."},
            {DownloadEnd::FileTooLarge, "에러 : 파일이 너무 큽니다."},
            {DownloadEnd::NoReply, kBoardProblem},
            {DownloadEnd::ReadFailed, kBoardProblem},
            {DownloadEnd::EndlessInput, kBoardProblem},
            {DownloadEnd::Rejected, "CRC 에러. 파일이 손상되었습니다."},
            {DownloadEnd::Cancelled, "다운로드가 중단되었습니다."},
        },
        [](DownloadEnd end) { return OutcomeMessage(end); });
}

// Startup and rescan word similar failures differently: StartupNoNumber and RescanNoNumber have
// separate texts, so mixing up the two fails here.
TEST(MessagesTest, EveryDetectionMessageHasItsText) {
    ExpectTexts<DetectionMessage>(
        {
            {DetectionMessage::StartupQueryFailed, "USB 시리얼 포트를 인식할 수 없습니다"},
            {DetectionMessage::StartupNoNumber, "USB 시리얼 포트 번호를 확인할 수 없습니다"},
            {DetectionMessage::RescanCountFailed, "USB 시리얼 포트에 문제가 있습니다"},
            {DetectionMessage::RescanNoDevice, "USB 시리얼 통신 포트가 인식되지 않습니다"},
            {DetectionMessage::RescanQueryFailed, "포트 번호 확인 중 에러가 발생했습니다"},
            {DetectionMessage::RescanNoNumber, "포트 번호를 알 수 없습니다"},
            {DetectionMessage::Confirmed, "확인되었습니다"},
        },
        [](DetectionMessage message) { return OutcomeMessage(message); });
}

TEST(MessagesTest, ConnectHasOneMessageForSuccessAndOneForEveryFailure) {
    // Seven failure values map to this one text and only None differs, so the message tells that
    // connecting failed but not why. Giving one failure its own text means changing its row here.
    constexpr std::string_view kFailed = "통신 설정에 문제가 있습니다";
    ExpectTexts<OpenFailure>(
        {
            {OpenFailure::None, "통신이 열렸습니다"},
            {OpenFailure::NoSuchName, kFailed},
            {OpenFailure::NotFound, kFailed},
            {OpenFailure::AccessDenied, kFailed},
            {OpenFailure::InUse, kFailed},
            {OpenFailure::NotSerial, kFailed},
            {OpenFailure::Settings, kFailed},
            {OpenFailure::Other, kFailed},
        },
        [](OpenFailure failure) { return OutcomeMessage(failure); });
}

TEST(MessagesTest, TheDialogsOwnMessages) {
    ExpectTexts<DialogMessage>(
        {
            {DialogMessage::PortFieldPrompt, "양의 정수를 입력하십시오."},
            {DialogMessage::HelpFailed, "도움말을 시작하지 못했습니다."},
        },
        [](DialogMessage message) { return OutcomeMessage(message); });
}

// Scripts compare these names, so renaming one breaks them even if the shown message stays the
// same. Unlike the messages, the twelve names are all distinct.
TEST(MessagesTest, StableNamesForScripts) {
    ExpectTexts<DownloadEnd>(
        {
            {DownloadEnd::Written, "written"},
            {DownloadEnd::PortNotOpen, "port_not_open"},
            {DownloadEnd::FileNotFound, "file_not_found"},
            {DownloadEnd::FileUnreadable, "file_unreadable"},
            {DownloadEnd::FileEmpty, "file_empty"},
            {DownloadEnd::FileDamaged, "file_damaged"},
            {DownloadEnd::FileTooLarge, "file_too_large"},
            {DownloadEnd::NoReply, "no_reply"},
            {DownloadEnd::ReadFailed, "read_failed"},
            {DownloadEnd::EndlessInput, "endless_input"},
            {DownloadEnd::Rejected, "rejected"},
            {DownloadEnd::Cancelled, "cancelled"},
        },
        [](DownloadEnd end) { return OutcomeName(end); });
    // Verdicts on an image form a separate set without the file_ prefix: an image without data is
    // "empty" here, but "file_empty" as the end of a download.
    ExpectTexts<ImageVerdict>(
        {
            {ImageVerdict::Ok, "ok"},
            {ImageVerdict::Unreadable, "unreadable"},
            {ImageVerdict::TooLarge, "too_large"},
            {ImageVerdict::Empty, "empty"},
            {ImageVerdict::Damaged, "damaged"},
        },
        [](ImageVerdict verdict) { return VerdictName(verdict); });
}

}  // namespace
}  // namespace tamberlow
