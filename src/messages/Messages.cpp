/*
 * Turns the program's result codes into words: Korean texts for the screen, English details and
 * job lines, and short fixed names for downloads and image verdicts. The lookups are switches over
 * one enum each, and overloads of OutcomeMessage pick the table by the enum's type. They return
 * views of string literals, which stay valid for the whole run. Some station and job texts are
 * printf patterns that the caller must fill with matching arguments. OutcomeDetail and the
 * board-text functions build new strings from a DownloadOutcome instead, and return an empty one
 * when there is nothing to add.
 */
#include "messages/Messages.h"

#include <cstdio>
#include <cstring>

namespace tamberlow {
namespace {

// Shared by three download ends and the fallback; OutcomeDetail tells the three apart.
constexpr std::string_view kBoardProblem = "오류 : 보드에 문제가 있을 수 있습니다";
constexpr std::string_view kPortSetupFailed = "통신 설정에 문제가 있습니다";

// The arguments go through C varargs, so they must match the pattern's conversions in type and
// number, and a std::string cannot be passed. A result longer than 255 characters is cut there,
// since snprintf keeps the last byte for the closing zero.
std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// "cannot read the file: Is a directory; nothing was sent": what failed and the OS's reason.
std::string FileFailure(const char* what, int osError) {
    std::string text = std::string("cannot ") + what + " the file";
    // An osError of 0 means no reason is known, and the text then goes straight on to "; nothing
    // was sent".
    if (osError != 0) {
        text += std::string(": ") + std::strerror(osError);
    }
    return text + "; nothing was sent";
}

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
        // The screen gives one text for these three, as each is a failure in talking with the
        // board. The exact cause and the block's offset are in OutcomeDetail.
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

// Startup and rescan have their own wording for a failed query and for a missing port number, so
// the text also tells which of the two passes failed.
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
        // The failures are listed one by one, though they share a text, so that the compiler still
        // points out a newly added one. Only None, the success, reads differently.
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

// Adds the figures that OutcomeMessage leaves out. `lastAttempt` is used for NoReply alone and
// `transferMs` for Written alone, so their values do not matter for the other ends.
std::string OutcomeDetail(const DownloadOutcome& outcome, int lastAttempt,
                          std::int64_t transferMs) {
    const int offset = outcome.failedOffset;
    switch (outcome.end) {
        case DownloadEnd::NoReply:
            // The wait is given as twice kReplyTimeoutMs and printed with %u, so the product must
            // stay an unsigned int if the constant's type changes.
            return Format("no reply to the block at offset %d within %u ms (attempt %d)", offset,
                          2 * kReplyTimeoutMs, lastAttempt);
        case DownloadEnd::ReadFailed:
            return Format(
                "the port failed while waiting for the reply to the block at "
                "offset %d",
                offset);
        case DownloadEnd::EndlessInput:
            // The cast makes the argument match %lld, whatever integer type the constant has.
            return Format(
                "the board kept sending for %lld ms before the block at offset %d "
                "(is application firmware running instead of the bootloader?)",
                static_cast<long long>(kDrainLimitMs), offset);
        case DownloadEnd::Rejected:
            // The count comes from the constant kMaxRejections and not from the outcome, so the
            // text is right only as long as the download ends as Rejected at exactly that many.
            return Format("the block at offset %d was rejected %d times in a row", offset,
                          kMaxRejections);
        case DownloadEnd::FileNotFound:
            return FileFailure("open", outcome.fileError);
        case DownloadEnd::FileUnreadable:
            return FileFailure("read", outcome.fileError);
        // These ends come from what the file holds and not from a failed system call, so there is
        // no OS reason to add, and the text names the command that shows more.
        case DownloadEnd::FileEmpty:
        case DownloadEnd::FileDamaged:
        case DownloadEnd::FileTooLarge:
            return "nothing was sent; `tamberlow-cli inspect FILE` shows why";
        case DownloadEnd::Written:
            // Milliseconds are divided as a double to keep the fraction: 12340 ms prints as "12.3
            // s".
            return Format("%d bytes in %d blocks, %.1f s", outcome.ackedBytes, outcome.blockCount,
                          static_cast<double>(transferMs) / 1000.0);
        // The screen text already says everything for these two, so the detail stays empty.
        case DownloadEnd::PortNotOpen:
        case DownloadEnd::Cancelled:
            return {};
    }
    return {};
}

// LabelTurn takes an int, and NamingPrompt and NamingAlready take a C string; the caller formats
// them. The other texts are shown as they are, so a percent sign added to one of them has no
// meaning of its own.
std::string_view StationMessage(StationText text) {
    switch (text) {
        case StationText::Waiting:
            return "대기";
        case StationText::Writing:
            return "쓰는 중";
        case StationText::Written:
            return "✔ 완료";
        case StationText::Failed:
            return "✖ 실패";
        case StationText::Interrupted:
            return "■ 중단";
        case StationText::Gone:
            return "빈 자리";
        case StationText::ScanLabel:
            return "라벨을 스캔하십시오";
        case StationText::LabelTurn:
            return "%d번째로 라벨을 기다립니다";
        case StationText::LabelTooLong:
            // The 128 is written into the text and not taken from a constant, so a change of the
            // label's limit must be made here as well.
            return "라벨이 너무 깁니다 (128자까지). 다시 스캔하십시오";
        case StationText::CounterWritten:
            return "완료";
        case StationText::CounterFailed:
            return "실패";
        case StationText::CounterYield:
            return "수율";
        case StationText::NoFigure:
            return "—";
        case StationText::CounterPerHour:
            return "시간당";
        case StationText::CounterWaitingRecords:
            return "DB 대기";
        case StationText::JobOperator:
            return "작업자";
        case StationText::FlashAgain:
            return "다시 쓰기";
        case StationText::NoAdapterYet:
            return "어댑터를 꽂으십시오";
        case StationText::NextLabel:
            return "다음 라벨";
        case StationText::NamingTitle:
            return "슬롯 이름 정하기";
        case StationText::NamingPrompt:
            return "슬롯 %s에 어댑터를 꽂으십시오";
        case StationText::NamingDone:
            return "모든 슬롯의 이름을 정했습니다.";
        case StationText::NamingAlready:
            return "이 위치는 이미 슬롯 %s입니다";
        case StationText::CloseWhileWriting:
            return "보드를 쓰는 중입니다. 닫으면 쓰기가 중단됩니다. 닫으시겠습니까?";
        case StationText::HashMismatch:
            return "에러 : 파일이 작업의 파일과 다릅니다.";
        case StationText::WindowTitle:
            return "Tamberlow 스테이션";
        case StationText::CounterUnits:
            return "수량";
        case StationText::HeldComplete:
            return "작업 수량을 모두 썼습니다";
        case StationText::HeldAllClaimed:
            return "남은 수량을 다른 보드가 쓰는 중입니다";
        case StationText::HeldRetired:
            return "작업이 종료되었습니다";
        case StationText::HeldNoJob:
            return "라인에 작업이 없습니다";
        case StationText::HeldAway:
            return "DB에 연결할 수 없어 기다립니다";
        case StationText::HeldRevision:
            return "새 리비전의 파일을 쓸 수 없습니다";
        case StationText::HeldSettle:
            return "수량을 정산할 수 없어 멈췄습니다";
    }
    // The fallback is the text of Waiting, so an unlisted value reads as an idle slot and not as a
    // result.
    return "대기";
}

// Every text here is a pattern, and the arguments differ in number and order. Complete filled with
// "L1", 3, 50 and 50 reads "L1 rev 3: 50 / 50 written: ...", while the texts about a revision's
// image take the revision number before the line. Reordering the words of a text means reordering
// its caller's arguments.
std::string_view JobLineMessage(JobLineText text) {
    switch (text) {
        case JobLineText::Job:
            return "%s rev %d";
        case JobLineText::Complete:
            return "%s rev %d: %d / %d written: the job is complete; no board is started";
        case JobLineText::AllClaimed:
            return "%s rev %d: %d / %d written, %d claimed now: a board waits until a unit is "
                   "freed";
        case JobLineText::Retired:
            return "the job of line %s was retired (%s, by %s): no board is started";
        case JobLineText::NoJob:
            return "line %s has no job: no board is started";
        case JobLineText::NewRevision:
            return "%s: revision %d published (%s, by %s): taken from the next board";
        case JobLineText::AwayGoesOn:
            return "the database cannot be reached: slot %s goes on with its claimed unit, "
                   "then waits";
        case JobLineText::AwayWaits:
            return "the database cannot be reached: slot %s has no unit claimed; it waits for "
                   "the database";
        case JobLineText::RevisionMismatch:
            return "revision %d of line %s: its stored image does not match its hash (SHA-256 "
                   "%s, stored %s): no board is started";
        case JobLineText::RevisionNoData:
            return "revision %d of line %s: its image holds no flash data: no board is started";
        case JobLineText::RevisionUnloaded:
            return "revision %d of line %s cannot be loaded: %s: no board is started";
        case JobLineText::SettleRefused:
            return "the unit cannot be settled: %s";
    }
    return "%s rev %d";
}

// Gives each end a name of its own, also those that share one screen text: NoReply, ReadFailed and
// EndlessInput stay apart here. "unknown" belongs to no end, so it marks a value outside the enum.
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
    // A value outside the enum is named as a bad image, so it can never pass for "ok".
    return "damaged";
}

// Returns what the board sent if it reads as text, else an empty string. All bytes must be
// printable ASCII or white space, and at least one must be visible: "A" with CR and LF is returned
// whole, CR and LF alone give nothing, and "A" followed by 0x06 gives nothing.
std::string BoardText(const DownloadOutcome& outcome) {
    if (outcome.end != DownloadEnd::Rejected || outcome.boardBytes.empty()) {
        return {};
    }
    bool visible = false;
    for (const std::uint8_t byte : outcome.boardBytes) {
        const bool space = byte == '\r' || byte == '\n' || byte == '\t' || byte == ' ';
        // White space is tested apart because it lies below 0x21, the first visible character. The
        // upper bound 0x7E leaves out DEL and the bytes beyond ASCII.
        if (!space && (byte < 0x21 || byte > 0x7E)) {
            return {};  // a reply byte of a bootloader, not text
        }
        visible = visible || !space;
    }
    return visible ? std::string(outcome.boardBytes.begin(), outcome.boardBytes.end())
                   : std::string();
}

// Builds a one-line hint around the board's text, or an empty string when BoardText finds none.
// BoardText lets no control characters through but CR, LF and tab, so escaping these three is
// enough to keep the hint on one line.
std::string BoardTextHint(const DownloadOutcome& outcome) {
    const std::string text = BoardText(outcome);
    if (text.empty()) {
        return {};
    }
    std::string shown;
    for (const char c : text) {
        switch (c) {
            case '\r':
                shown += "\\r";
                break;
            case '\n':
                shown += "\\n";
                break;
            case '\t':
                shown += "\\t";
                break;
            // A quote is escaped so that it does not seem to end the quoted text, and a backslash
            // so that escapes stay unambiguous: a carriage return shows as \r, but a backslash and
            // an r sent by the board show as \\r.
            case '"':
            case '\\':
                shown += '\\';
                shown += c;
                break;
            default:
                shown += c;
        }
    }
    return "the board answered with text, not with reply bytes: \"" + shown +
           "\"; it may not be in its bootloader (is its application running?)";
}

}  // namespace tamberlow
