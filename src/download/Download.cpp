#include "download/Download.h"

#include <cstdio>

namespace tamberlow {

Downloader::Downloader(Link& link, Clock& clock, DownloadObserver& observer)
    : m_link(link), m_clock(clock), m_observer(observer) {}

DownloadOutcome Downloader::Download(const std::string& path) {
    DownloadOutcome outcome;
    if (!Begin(outcome)) {
        return Finish(outcome);
    }

    m_image.m_pImageFile = std::fopen(path.c_str(), "rb");
    if (m_image.m_pImageFile == nullptr) {
        outcome.end = DownloadEnd::FileNotFound;
        return Finish(outcome);
    }
    m_observer.OnProgress(0, 0, 0);

    const LoadResult load = m_image.LoadFlashImage();
    int blocks = 0;
    const ImageVerdict verdict = m_image.Check(load, &blocks);
    m_observer.OnImageLoaded(load, verdict);
    outcome.imageSize = m_image.m_nImageSize;

    switch (verdict) {
        case ImageVerdict::TooLarge:
            outcome.end = DownloadEnd::FileTooLarge;
            break;
        case ImageVerdict::Empty:
            outcome.end = DownloadEnd::FileEmpty;
            break;
        case ImageVerdict::Damaged:
            outcome.end = DownloadEnd::FileDamaged;
            break;
        case ImageVerdict::Ok:
            SendImage(m_image, blocks, outcome);
            break;
    }
    std::fclose(m_image.m_pImageFile);
    m_image.m_pImageFile = nullptr;
    return Finish(outcome);
}

DownloadOutcome Downloader::Download(const FlashImage& image, const LoadResult& load) {
    DownloadOutcome outcome;
    if (!Begin(outcome)) {
        return Finish(outcome);
    }
    // Where the other form opens and loads the file, this one has it already.
    m_observer.OnProgress(0, 0, 0);
    int blocks = 0;
    const ImageVerdict verdict = image.Check(load, &blocks);
    m_observer.OnImageLoaded(load, verdict);
    outcome.imageSize = image.m_nImageSize;
    if (verdict != ImageVerdict::Ok) {
        // The caller judged the image before opening the port; a refused one is a fault
        // of the caller, and the board gets nothing.
        outcome.end = verdict == ImageVerdict::TooLarge ? DownloadEnd::FileTooLarge
                      : verdict == ImageVerdict::Empty  ? DownloadEnd::FileEmpty
                                                        : DownloadEnd::FileDamaged;
        return Finish(outcome);
    }
    SendImage(image, blocks, outcome);
    return Finish(outcome);
}

bool Downloader::Begin(DownloadOutcome& outcome) {
    m_image.m_nImageSize = 0;
    m_nNakCount = 0;
    m_nAckedBytes = 0;
    m_boardBytes.clear();

    if (!m_link.IsOpen()) {
        outcome.end = DownloadEnd::PortNotOpen;
        return false;
    }
    ResetBoard();
    if (Cancelled()) {
        outcome.end = DownloadEnd::Cancelled;
        return false;
    }
    m_observer.OnResetDone();
    return true;
}

void Downloader::SendImage(const FlashImage& image, int blockCount, DownloadOutcome& outcome) {
    outcome.blockCount = blockCount;
    outcome.end = SendBlocks(image);
    outcome.ackedBytes = m_nAckedBytes;
    if (outcome.end != DownloadEnd::Written) {
        outcome.failedOffset = m_nBlockPos;
        outcome.boardBytes = m_boardBytes;
    }
}

DownloadOutcome Downloader::Finish(DownloadOutcome outcome) {
    m_observer.OnFinished(outcome);
    if (outcome.end == DownloadEnd::Written) {
        m_observer.OnProgress(0, outcome.ackedBytes, outcome.imageSize);
    }
    return outcome;
}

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

DownloadEnd Downloader::SendBlocks(const FlashImage& flashImage) {
    const std::uint8_t* image = flashImage.Data();
    for (m_nBlockPos = 0; m_nBlockPos < flashImage.m_nImageSize;) {
        m_nBlockLen = flashImage.BlockLength(m_nBlockPos);
        if (!Drain()) {
            return DownloadEnd::EndlessInput;
        }
        if (Cancelled()) {
            return DownloadEnd::Cancelled;
        }
        m_link.SetReadTimeouts(kReplyTimeoutMs);
        if (m_link.IsOpen()) {
            // Write errors are not examined: the reply tells whether the block arrived.
            m_link.Write({image + m_nBlockPos, static_cast<std::size_t>(m_nBlockLen)});
        }

        BlockEvent event{m_nBlockPos, m_nBlockLen, m_nNakCount + 1, std::nullopt};
        IoResult got;
        if (m_link.IsOpen()) {
            got = m_link.Read({&m_bReply, 1});
        }
        if (Cancelled()) {
            return DownloadEnd::Cancelled;
        }
        if (!got.ok || got.count != 1) {
            m_observer.OnBlock(event);
            return got.ok ? DownloadEnd::NoReply : DownloadEnd::ReadFailed;
        }
        event.reply = m_bReply;
        m_observer.OnBlock(event);

        if (m_bReply == kReplyAccepted) {
            m_nAckedBytes += m_nBlockLen;
            m_nNakCount = 0;
            m_nBlockPos += m_nBlockLen;
            m_boardBytes.clear();
        } else {
            KeepBoardByte(m_bReply);
            if (++m_nNakCount >= kMaxRejections) {
                return DownloadEnd::Rejected;
            }
        }
        ReportProgress(flashImage.m_nImageSize);
    }
    return DownloadEnd::Written;
}

void Downloader::KeepBoardByte(std::uint8_t byte) {
    if (m_boardBytes.size() < kBoardBytesKept) {
        m_boardBytes.push_back(byte);
    }
}

void Downloader::ReportProgress(int imageSize) {
    const int percent = m_nAckedBytes * 100 / imageSize;
    m_observer.OnProgress(percent, m_nAckedBytes, imageSize);
}

}  // namespace tamberlow
