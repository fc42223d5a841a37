// Messages: the one home of the system's texts.
//
// Every text the user can read as a message of the program is defined here, once, and found
// through the outcome value it belongs to: how a download ended (DownloadEnd), what a
// detection run reports (DetectionMessage), how opening a port went (OpenFailure), and the
// dialog's own two messages (DialogMessage). The dialog and the command line look them up
// here, so the same outcome reads the same in both. Texts are UTF-8, exactly as the program
// shows them. Which box a message goes into is the dialog's business (ui/BoxKind.h).
//
// Beside the texts: stable English names for outcomes and verdicts, for logs and the command
// line's JSON. Scripts depend on them: they never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "download/Download.h"
#include "serial/AdapterDetection.h"
#include "serial/SerialPort.h"

namespace tamberlow {

// The dialog's messages that no lower layer reports.
enum class DialogMessage {
    PortFieldPrompt,  // the port field holds no number (data exchange towards the member)
    HelpFailed,       // F1: the help engine could not be started
};

// The message for the end of a download. Every end has exactly one.
std::string_view OutcomeMessage(DownloadEnd end);

// The message for what a detection run reports.
std::string_view OutcomeMessage(DetectionMessage message);

// The connect operation's message: OpenFailure::None for a port that was opened and set
// up; every failure to open or configure it has the one same message.
std::string_view OutcomeMessage(OpenFailure failure);

std::string_view OutcomeMessage(DialogMessage message);

// The English line after the system's message that says where and why a download failed,
// or for a written image how much in what time; "" when there is nothing to add.
// `lastAttempt` is the attempt of the last block sent, `transferMs` the time since the image
// was loaded.
std::string OutcomeDetail(const DownloadOutcome& outcome, int lastAttempt,
                          std::int64_t transferMs);

// The text a board sent back instead of replies, when every byte the failed block drew
// back is printable text (a board that runs its application instead of the bootloader);
// empty otherwise.
std::string BoardText(const DownloadOutcome& outcome);

// The line that shows that text and what it means; "" when there is no such text.
std::string BoardTextHint(const DownloadOutcome& outcome);

// The station's screens (station/StationPresenter.h, the station windows): tile states,
// counters, the job, naming mode and the scanned label.
enum class StationText {
    Waiting,            // "대기"
    Writing,            // "쓰는 중" (the percent follows)
    Written,            // "✔ 완료"
    Failed,             // "✖ 실패"
    Interrupted,        // "■ 중단"
    Gone,               // "빈 자리"
    ScanLabel,          // "라벨을 스캔하십시오": a board waits for its label
    LabelTurn,          // "%d번째로 라벨을 기다립니다": a board waits behind others for a label
                        // (%d: its place in line, 2 or more)
    LabelTooLong,       // "라벨이 너무 깁니다 (128자까지). 다시 스캔하십시오": the label scanned
                        // for it was refused whole
    CounterWritten,     // "완료"
    CounterFailed,      // "실패"
    CounterYield,       // "수율"
    NoFigure,           // "—": a counter with nothing to count yet (the yield before any
                        // board has ended)
    CounterPerHour,     // "시간당"
    CounterWaitingRecords,  // "DB 대기"
    JobOperator,        // "작업자"
    FlashAgain,         // "다시 쓰기": the button that flashes every idle slot again
    NoAdapterYet,       // "어댑터를 꽂으십시오": no slot yet
    NextLabel,          // "다음 라벨": the scanned label the next board takes
    NamingTitle,        // "슬롯 이름 정하기"
    NamingPrompt,       // "슬롯 %s에 어댑터를 꽂으십시오" (%s: the position's name)
    NamingDone,         // "모든 슬롯의 이름을 정했습니다."
    NamingAlready,      // "이 위치는 이미 슬롯 %s입니다" (%s: its name)
    CloseWhileWriting,  // "보드를 쓰는 중입니다. 닫으면 쓰기가 중단됩니다. 닫으시겠습니까?"
    HashMismatch,       // "에러 : 파일이 작업의 파일과 다릅니다." (the image's SHA-256 differs)
    WindowTitle,        // "Tamberlow 스테이션": the station window's title, on both toolkits
    // A line's counted job (station/UnitLedger.h): the counter, and why a board waits.
    CounterUnits,       // "수량": boards written of the line's limit ("12 / 500")
    HeldComplete,       // "작업 수량을 모두 썼습니다": the limit's boards are written
    HeldAllClaimed,     // "남은 수량을 다른 보드가 쓰는 중입니다": every unit left is claimed
    HeldRetired,        // "작업이 종료되었습니다": the line's job was retired
    HeldNoJob,          // "라인에 작업이 없습니다"
    HeldAway,           // "DB에 연결할 수 없어 기다립니다": no unit, the database is away
    HeldRevision,       // "새 리비전의 파일을 쓸 수 없습니다": the new revision was refused
    HeldSettle,         // "수량을 정산할 수 없어 멈췄습니다": a unit could not be settled
};

std::string_view StationMessage(StationText text);

// The station's lines about a line's job, each on a line of its own under the job (the
// window, the terminal). printf formats: %s a line's or slot's name, a time, a person, a
// hash, the database's words; %d a revision or a count.
enum class JobLineText {
    Job,               // "%s rev %d": the line and the revision boards are written with
    Complete,          // "%s rev %d: %d / %d written: the job is complete; no board is started"
    AllClaimed,        // "%s rev %d: %d / %d written, %d claimed now: a board waits until a
                       // unit is freed"
    Retired,           // "the job of line %s was retired (%s, by %s): no board is started"
    NoJob,             // "line %s has no job: no board is started"
    NewRevision,       // "%s: revision %d published (%s, by %s): taken from the next board"
    AwayGoesOn,        // "the database cannot be reached: slot %s goes on with its claimed
                       // unit, then waits"
    AwayWaits,         // "the database cannot be reached: slot %s has no unit claimed; it
                       // waits for the database"
    RevisionMismatch,  // "revision %d of line %s: its stored image does not match its hash
                       // (SHA-256 %s, stored %s): no board is started"
    RevisionNoData,    // "revision %d of line %s: its image holds no flash data: no board is
                       // started"
    RevisionUnloaded,  // "revision %d of line %s cannot be loaded: %s: no board is started"
    SettleRefused,     // "the unit cannot be settled: %s"
};

std::string_view JobLineMessage(JobLineText text);

// A stable name for how a download ended ("written", "no_reply", ...).
std::string_view OutcomeName(DownloadEnd end);

// A stable name for a loaded image's verdict ("ok", "unreadable", "too_large", "empty",
// "damaged").
std::string_view VerdictName(ImageVerdict verdict);

}  // namespace tamberlow
