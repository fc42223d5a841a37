/*
 * Runs one download from reset to outcome, as a chain of steps that share the current block, the
 * rejection count and the last byte read as members. Each Download form calls Begin, which clears
 * those counts and resets the board, then SendImage, which judges the image and walks its blocks.
 * A block goes out through SendOnce, again and again until the board accepts it or the download
 * ends. Each path leaves through Finish, so the observer hears of refusals and failures as well as
 * success.
 */
#include "download/Download.h"

#include <algorithm>
#include <cmath>

namespace tamberlow {

// Only references are kept, so the link, clock and observer must outlive the Downloader.
Downloader::Downloader(Link& link, Clock& clock, DownloadObserver& observer)
    : m_link(link), m_clock(clock), m_observer(observer) {}

// Switch without a default: the compiler (-Wswitch) names any verdict left without an end.
DownloadEnd EndFor(ImageVerdict verdict) {
    switch (verdict) {
        case ImageVerdict::Ok:
            return DownloadEnd::Written;
        case ImageVerdict::Unreadable:
            return DownloadEnd::FileUnreadable;
        case ImageVerdict::TooLarge:
            return DownloadEnd::FileTooLarge;
        case ImageVerdict::Empty:
            return DownloadEnd::FileEmpty;
        case ImageVerdict::Damaged:
            return DownloadEnd::FileDamaged;
    }
    // Reached only by a value outside the enumerators; it ends as a refusal, never as Written.
    return DownloadEnd::FileDamaged;
}

DownloadOutcome Downloader::Download(const std::string& path) {
    // Comes before Begin, which can end the download early, so that Image() does not go on showing
    // an earlier file.
    m_image.Truncate(0);
    DownloadOutcome outcome;
    if (!Begin(outcome)) {
        return Finish(outcome);
    }
    if (!m_image.Open(path, &outcome.fileError)) {
        outcome.end = DownloadEnd::FileNotFound;
        return Finish(outcome);
    }
    m_observer.OnProgress(0, 0, 0);
    // The load runs while the arguments are evaluated, so SendImage sees the loaded image through
    // its reference.
    SendImage(m_image, m_image.LoadFlashImage(), outcome);
    m_image.Close();
    return Finish(outcome);
}

DownloadOutcome Downloader::Download(const FlashFile& file) {
    m_image.Truncate(0);
    DownloadOutcome outcome;
    if (!Begin(outcome)) {
        return Finish(outcome);
    }
    // Where the other form opens the file, this one reads what was read of it.
    if (!file.opened) {
        outcome.end = DownloadEnd::FileNotFound;
        outcome.fileError = file.openError;
        return Finish(outcome);
    }
    m_observer.OnProgress(0, 0, 0);
    SendImage(m_image, m_image.LoadFlashImage(file), outcome);
    return Finish(outcome);
}

// This form leaves m_image alone, so Image() does not give the image sent here.
DownloadOutcome Downloader::Download(const FlashImage& image, const LoadResult& load) {
    DownloadOutcome outcome;
    if (!Begin(outcome)) {
        return Finish(outcome);
    }
    // Where the other form opens and loads the file, this one has it already.
    m_observer.OnProgress(0, 0, 0);
    SendImage(image, load, outcome);
    return Finish(outcome);
}

bool Downloader::Begin(DownloadOutcome& outcome) {
    m_nNakCount = 0;
    m_nAckedBytes = 0;
    m_boardBytes.clear();
    m_replyExcessUs.clear();
    m_nReplies = 0;
    if (!m_link.IsOpen()) {
        outcome.end = DownloadEnd::PortNotOpen;
        return false;
    }
    ResetBoard();
    // ResetBoard returns nothing when it is cancelled, so the flag is asked again here.
    if (Cancelled()) {
        outcome.end = DownloadEnd::Cancelled;
        return false;
    }
    m_observer.OnResetDone();
    return true;
}

void Downloader::SendImage(const FlashImage& image, const LoadResult& load,
                           DownloadOutcome& outcome) {
    const ImageCheck check = image.Check(load);
    m_observer.OnImageLoaded(load, check.verdict);
    outcome.imageSize = image.ImageSize();
    // Provisional for an Ok image: Written stands only until SendBlocks gives the real end.
    outcome.end = EndFor(check.verdict);
    if (load.readFailed) {
        outcome.fileError = load.readError;
    }
    if (check.verdict == ImageVerdict::Ok) {
        outcome.blockCount = check.layout.count;
        outcome.end = SendBlocks(image);
        outcome.ackedBytes = m_nAckedBytes;
        outcome.lateReplies = JudgeReplyTimes();
        // Cancelling counts here too: the offset is then that of the block in hand, while
        // ackedBytes keeps what was accepted before it.
        if (outcome.end != DownloadEnd::Written) {
            outcome.failedOffset = m_nBlockPos;
            outcome.boardBytes = m_boardBytes;
        }
    }
}

DownloadOutcome Downloader::Finish(DownloadOutcome outcome) {
    m_observer.OnFinished(outcome);
    if (outcome.end == DownloadEnd::Written) {
        m_observer.OnProgress(0, outcome.ackedBytes, outcome.imageSize);
    }
    return outcome;
}

// Both later marks count from t0, not from the previous step, so a late wake-up at 500 ms does not
// push back the one at 1000 ms. Cancelling is noticed only at a mark, up to 500 ms after the flag
// is set.
void Downloader::ResetBoard() {
    const std::int64_t t0 = m_clock.NowMs();
    m_link.SetControlLine(ControlLine::Rts, true);
    m_link.SetControlLine(ControlLine::Dtr, true);
    m_clock.SleepUntilMs(t0 + kRtsOffMs);
    m_link.SetControlLine(ControlLine::Rts, false);
    if (Cancelled()) {
        // Leave the board running rather than held in reset.
        m_link.SetControlLine(ControlLine::Dtr, false);
        return;
    }
    m_clock.SleepUntilMs(t0 + kDtrOffMs);
    m_link.SetControlLine(ControlLine::Dtr, false);
    if (Cancelled()) {
        return;
    }
    m_clock.SleepUntilMs(t0 + kResetDoneMs);
}

// True means only that the input did not run on to the limit: silence, a failed read, a closed
// port and a cancel all give it, so SendOnce checks the last two again.
bool Downloader::Drain() {
    m_link.SetReadTimeouts(kDrainTimeoutMs);
    const std::int64_t start = m_clock.NowMs();
    while (m_link.IsOpen() && !Cancelled()) {
        const IoResult got = m_link.Read({&m_bReply, 1});
        if (!got.ok || got.count != 1) {
            break;
        }
        if (m_nNakCount > 0) {
            KeepBoardByte(m_bReply);  // what came with a rejection, before the resend
        }
        // A board that never falls silent (application firmware printing) would keep
        // this loop going for ever.
        if (m_clock.NowMs() - start >= kDrainLimitMs) {
            return false;
        }
    }
    return true;
}

DownloadEnd Downloader::SendBlocks(const FlashImage& image) {
    // Only an image whose check said Ok gets here: every block walked is whole.
    for (const Block& block : image.Blocks()) {
        m_nBlockPos = block.offset;
        m_nBlockLen = block.length;
        // Cleared per block, not per attempt, so the bytes of all rejected attempts stay together.
        m_boardBytes.clear();
        do {
            if (const std::optional<DownloadEnd> end = SendOnce(image)) {
                return *end;
            }
            if (m_bReply == kReplyAccepted) {
                m_nAckedBytes += m_nBlockLen;
                m_nNakCount = 0;
            } else {
                KeepBoardByte(m_bReply);
                // Three rejections and then an acceptance set the count back to 0, and the next
                // block has its full four attempts; a fourth rejection makes it 4 and ends here.
                if (++m_nNakCount >= kMaxRejections) {
                    return DownloadEnd::Rejected;
                }
            }
            ReportProgress(image.ImageSize());
        } while (m_bReply != kReplyAccepted);
    }
    return DownloadEnd::Written;
}

std::optional<DownloadEnd> Downloader::SendOnce(const FlashImage& image) {
    if (!Drain()) {
        return DownloadEnd::EndlessInput;
    }
    if (Cancelled()) {
        return DownloadEnd::Cancelled;
    }
    // Needed before each send, because Drain has left its 1 ms time-outs on the link.
    m_link.SetReadTimeouts(kReplyTimeoutMs);
    // Timed from before the write: a write that returns only once its bytes are on the line
    // would otherwise hide the block's own line time.
    const std::int64_t sentMs = m_clock.NowMs();
    if (m_link.IsOpen()) {
        // Write errors are not examined: the reply tells whether the block arrived.
        m_link.Write({image.Data() + m_nBlockPos, static_cast<std::size_t>(m_nBlockLen)});
    }

    BlockEvent event{m_nBlockPos, m_nBlockLen, m_nNakCount + 1, std::nullopt};
    IoResult got;
    if (m_link.IsOpen()) {
        got = m_link.Read({&m_bReply, 1});
    }
    // Asked before the reply is looked at: an acceptance that arrives together with a cancel is
    // not counted in ackedBytes.
    if (Cancelled()) {
        return DownloadEnd::Cancelled;
    }
    if (!got.ok || got.count != 1) {
        m_observer.OnBlock(event);
        return got.ok ? DownloadEnd::NoReply : DownloadEnd::ReadFailed;
    }
    TimeReply(sentMs);
    event.reply = m_bReply;
    m_observer.OnBlock(event);
    return std::nullopt;
}

void Downloader::KeepBoardByte(std::uint8_t byte) {
    if (m_boardBytes.size() < kBoardBytesKept) {
        m_boardBytes.push_back(byte);
    }
}

void Downloader::TimeReply(std::int64_t sentMs) {
    ++m_nReplies;
    if (m_replyExcessUs.size() < static_cast<std::size_t>(kLateReplySample)) {
        // For a 256-byte block the line needs 257 x 10 bits, 22309 us; a reply after 39 ms leaves
        // an excess of 16691 us. The clock counts whole milliseconds, so a quick reply can give a
        // slightly negative excess.
        const std::int64_t tookUs = (m_clock.NowMs() - sentMs) * 1000;
        m_replyExcessUs.push_back(tookUs - LineTimeUs(m_nBlockLen + 1));
    }
}

LateReplies Downloader::JudgeReplyTimes() const {
    LateReplies judged;
    judged.replies = m_nReplies;
    judged.measured = static_cast<int>(m_replyExcessUs.size());
    if (judged.measured == 0) {
        return judged;
    }
    std::vector<std::int64_t> sorted = m_replyExcessUs;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    const double medianUs = sorted.size() % 2 == 1
                                ? static_cast<double>(sorted[middle])
                                : (static_cast<double>(sorted[middle - 1]) + sorted[middle]) / 2;
    constexpr std::int64_t kThresholdUs = kLateReplyThresholdMs * 1000;
    judged.lateCount = static_cast<int>(
        std::count_if(sorted.begin(), sorted.end(),
                      [](std::int64_t excess) { return excess >= kThresholdUs; }));
    judged.medianExcessMs = static_cast<int>(std::lround(medianUs / 1000));
    judged.estimatedCostMs =
        static_cast<std::int64_t>(std::max(0, judged.medianExcessMs)) * judged.replies;
    // Tests the unrounded median: 9.6 ms is shown as 10 but is not late. The share is compared by
    // cross-multiplying, without fractions: of 16 replies 12 late ones are enough (48 >= 48), 11
    // are not (44).
    judged.late = judged.measured >= kLateReplyMinSample &&
                  medianUs >= static_cast<double>(kThresholdUs) &&
                  judged.lateCount * kLateReplyShareDen >= judged.measured * kLateReplyShareNum;
    return judged;
}

void Downloader::ReportProgress(int imageSize) {
    // Division rounds down, so 100 appears only when every byte is accepted; 999 of 1000 gives 99.
    const int percent = m_nAckedBytes * 100 / imageSize;
    m_observer.OnProgress(percent, m_nAckedBytes, imageSize);
}

}  // namespace tamberlow
