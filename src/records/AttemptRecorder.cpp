#include "records/AttemptRecorder.h"

#include <chrono>

#include "Version.h"
#include "messages/Messages.h"
#include "os/HostFacts.h"

namespace tamberlow::records {

std::int64_t SystemUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RecordRun LocalRecordRun(const std::string& operatorName) {
    RecordRun run;
    run.station = os::HostName();
    run.operatorName = operatorName.empty() ? os::LoginName() : operatorName;
    run.version = TAMBERLOW_VERSION;
    run.nowUnixMs = SystemUnixMs;
    return run;
}

AttemptRecord MakeAttemptRecord(const RecordRun& run, const AttemptTarget& target,
                                std::int64_t startUnixMs, std::int64_t durationMs,
                                const DownloadOutcome* download, std::string_view outcome,
                                const ShownOutcome& shown, int resends) {
    AttemptRecord record;
    record.id = NewRecordId();
    record.station = run.station;
    record.operatorName = run.operatorName;
    record.slot = target.slot;
    record.port = target.port;
    record.serial = target.serial;
    record.imagePath = run.imagePath;
    record.imageSize =
        download != nullptr && download->imageSize > 0 ? download->imageSize : run.imageSize;
    record.imageSha256 = run.imageSha256;
    record.startUnixMs = startUnixMs;
    // The end from the monotonic duration: a clock set back mid-attempt cannot make an
    // attempt end before it began.
    record.durationMs = durationMs < 0 ? 0 : durationMs;
    record.endUnixMs = startUnixMs + record.durationMs;
    record.outcome =
        download != nullptr ? std::string(OutcomeName(download->end)) : std::string(outcome);
    record.exitCode = shown.exitCode;
    record.message = shown.message;
    record.detail = shown.detail;
    if (download != nullptr) {
        record.blocks = download->blockCount;
        record.bytesAccepted = download->ackedBytes;
        record.failedOffset = download->failedOffset;
        if (download->lateReplies.late) {
            record.lateReplyMs = download->lateReplies.medianExcessMs;
        }
    }
    record.resends = resends;
    record.version = run.version;
    return record;
}

AttemptRecorder::AttemptRecorder(const RecordRun& run, Clock& clock, DownloadObserver& shown,
                                 AttemptTarget target)
    : m_run(run), m_clock(clock), m_shown(shown), m_target(std::move(target)) {}

void AttemptRecorder::Begin() {
    m_startUnixMs = m_run.nowUnixMs ? m_run.nowUnixMs() : SystemUnixMs();
    m_startMs = m_clock.NowMs();
    m_loadedMs = -1;
    m_lastAttempt = 1;
    m_resends = 0;
    m_recorded = false;
}

void AttemptRecorder::PortFailed(std::string_view outcome, const ShownOutcome& shown) {
    Append(MakeAttemptRecord(m_run, m_target, m_startUnixMs, m_clock.NowMs() - m_startMs, nullptr,
                             outcome, shown, 0));
}

void AttemptRecorder::OnResetDone() {
    m_shown.OnResetDone();
}

void AttemptRecorder::OnImageLoaded(const LoadResult& load, ImageVerdict verdict) {
    m_loadedMs = m_clock.NowMs();
    m_shown.OnImageLoaded(load, verdict);
}

void AttemptRecorder::OnBlock(const BlockEvent& event) {
    m_lastAttempt = event.attempt;
    if (event.attempt > 1) {
        ++m_resends;  // the block sent again after a rejection (or a reply that never came)
    }
    m_shown.OnBlock(event);
}

void AttemptRecorder::OnProgress(int percent, int ackedBytes, int imageSize) {
    m_shown.OnProgress(percent, ackedBytes, imageSize);
}

void AttemptRecorder::OnFinished(const DownloadOutcome& outcome) {
    const std::int64_t now = m_clock.NowMs();
    const ShownOutcome shown =
        m_run.describe
            ? m_run.describe(outcome, m_lastAttempt, m_loadedMs >= 0 ? now - m_loadedMs : 0)
            : ShownOutcome{};
    Append(MakeAttemptRecord(m_run, m_target, m_startUnixMs, now - m_startMs, &outcome, {}, shown,
                             m_resends));
    m_shown.OnFinished(outcome);
}

void AttemptRecorder::Append(const AttemptRecord& record) {
    std::string error;
    m_recorded = m_run.sink != nullptr && m_run.sink->Append(record, error);
    if (!m_recorded && m_run.appendFailed) {
        m_run.appendFailed(record, m_run.sink == nullptr ? "no record sink" : error);
    }
}

}  // namespace tamberlow::records
