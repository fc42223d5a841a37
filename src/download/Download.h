// Download: resets the board and writes a flash update file to it, block by block.
//
// This is the whole transfer, without any window: the front ends (dialog, command line)
// call Download() and turn the outcome into the system's text (messages/Messages.h).
//
// The wire contract:
//   Reset, times from one start mark t0:  0 ms RTS on, then DTR on;  500 ms RTS off;
//     1000 ms DTR off;  1200 ms the file is opened.
//   Per block, always in this order: drain stray input (1 ms time-outs), set the reply wait
//     (4000 ms time-outs, so at most 8 s for one byte), write the whole block (header
//     included), read one reply byte. 0x11 accepts; any other byte rejects and the same
//     block is sent again; the fourth rejection in a row ends the download.
//
// Refused files (unreadable, too large, no data, blocks that do not tile the bytes) are
// judged after the reset, where the file is loaded, and nothing is written to the port for
// them.
// Nothing is reported as written unless every block was accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/Clock.h"
#include "download/FlashImage.h"
#include "download/Link.h"

namespace tamberlow {

inline constexpr std::uint8_t kReplyAccepted = 0x11;
inline constexpr int kMaxRejections = 4;                // the fourth rejection in a row ends it
inline constexpr std::int64_t kRtsOffMs = 500;          // from t0
inline constexpr std::int64_t kDtrOffMs = 1000;         // from t0
inline constexpr std::int64_t kResetDoneMs = 1200;      // from t0
inline constexpr std::uint32_t kDrainTimeoutMs = 1;     // one-byte drain read: at most 2 ms
inline constexpr std::uint32_t kReplyTimeoutMs = 4000;  // one-byte reply read: at most 8 s
inline constexpr std::int64_t kDrainLimitMs = 1000;     // continuous stray input tolerated
inline constexpr std::size_t kBoardBytesKept = 64;      // of what a failing block drew back

// Late replies. A USB adapter may hold the reply byte after it arrived from the board: an
// FTDI chip passes received bytes on when its latency timer runs out (16 ms unless the
// driver lowers it), so each block can wait that much longer than the line needs. The engine
// times every reply from just before its block's write to the reply's arrival and takes off
// the line's own time for the block and the reply byte (10 bits a byte at 115200 bit/s);
// what is left (the excess) is the board's own work (a flash page write: a few ms) plus
// what the adapter and the OS added. Over the first kLateReplySample replies of a download
// the replies count as late when
//   - the median excess is at least kLateReplyThresholdMs, and
//   - at least kLateReplyShareNum/kLateReplyShareDen of those replies are that late,
// so that a board's page write (about 4.5 ms) or a few slow replies never count, and a
// download of fewer than kLateReplyMinSample replies is not judged. docs/serial.md has the
// reasoning.
inline constexpr int kLineBitsPerSecond = 115200;
inline constexpr int kLineBitsPerByte = 10;             // start, 8 data bits, stop
inline constexpr int kLateReplySample = 16;             // replies judged, from the first
inline constexpr int kLateReplyMinSample = 8;           // fewer replies: not judged
inline constexpr std::int64_t kLateReplyThresholdMs = 10;
inline constexpr int kLateReplyShareNum = 3;            // at least 3/4 of the sample
inline constexpr int kLateReplyShareDen = 4;

// The line's own time for `bytes` bytes at 115200 8N1, in microseconds.
constexpr std::int64_t LineTimeUs(int bytes) {
    return static_cast<std::int64_t>(bytes) * kLineBitsPerByte * 1'000'000 / kLineBitsPerSecond;
}

// How a download ended. Each end has one message (messages/Messages.h).
enum class DownloadEnd {
    Written,         // every block accepted
    PortNotOpen,     // no port opened by connect; nothing touched
    FileNotFound,    // the file could not be opened (after the reset)
    FileUnreadable,  // a read of the file failed; nothing sent
    FileEmpty,       // the file holds no flash data; nothing sent
    FileDamaged,     // the blocks do not tile the loaded bytes; nothing sent
    FileTooLarge,    // more values than the image buffer holds; nothing sent
    NoReply,         // no reply byte within the reply wait
    ReadFailed,      // the port failed while waiting for the reply (device gone, hang-up)
    EndlessInput,    // the board kept sending for the whole drain limit
    Rejected,        // the same block was rejected four times in a row
    Cancelled,       // the caller asked to stop
};

// The end of a download whose file got `verdict`: the refusal for a file that could not be
// read, is too large, empty or damaged, and Written for ImageVerdict::Ok (the transfer then
// decides the end).
DownloadEnd EndFor(ImageVerdict verdict);

// How late the replies of one download came (see kLateReplySample above). Data only: the
// front ends decide how to show it; it never changes how a download ends.
struct LateReplies {
    int measured = 0;               // replies judged: the first kLateReplySample of them
    int lateCount = 0;              // of those, replies at least kLateReplyThresholdMs late
    int medianExcessMs = 0;         // median time beyond the line's, rounded to whole ms
    int replies = 0;                // every reply byte of the download, resends included
    std::int64_t estimatedCostMs = 0;  // medianExcessMs x replies: time beyond the line's
    bool late = false;              // the rule above holds: the adapter probably holds replies
};

struct DownloadOutcome {
    DownloadEnd end = DownloadEnd::PortNotOpen;
    int ackedBytes = 0;     // bytes of accepted blocks, headers included
    int imageSize = 0;      // bytes loaded from the file (0 before loading)
    int blockCount = 0;     // blocks in the image (0 unless it was accepted for sending)
    int failedOffset = -1;  // offset of the block being sent when the download failed
    // errno of the failed open (FileNotFound) or read (FileUnreadable); 0 for the other ends,
    // and when the C library set none.
    int fileError = 0;
    // What the board sent back for that block, in arrival order: each reply byte and what
    // the drain took before each resend (the first kBoardBytesKept bytes). A board that
    // runs its application instead of the bootloader shows itself here as printable text.
    std::vector<std::uint8_t> boardBytes;
    // How late the replies came; all zero when no block was answered.
    LateReplies lateReplies;
};

// One reply (or the lack of one) to one sent block.
struct BlockEvent {
    int offset = 0;                     // of the block in the image
    int length = 0;                     // on the wire, header included
    int attempt = 1;                    // 1 for the first send, up to kMaxRejections
    std::optional<std::uint8_t> reply;  // empty when no byte came back
};

// Receives the download's progress. Called on the thread that runs Download().
class DownloadObserver {
public:
    virtual ~DownloadObserver() = default;
    virtual void OnResetDone() {}
    virtual void OnImageLoaded(const LoadResult& /*load*/, ImageVerdict /*verdict*/) {}
    virtual void OnBlock(const BlockEvent& /*event*/) {}
    // The progress bar's position, 0..100: accepted bytes x 100 / image size.
    virtual void OnProgress(int /*percent*/, int /*ackedBytes*/, int /*imageSize*/) {}
    // The download has ended: show it to the user. For a written image the engine moves
    // the progress back to 0 only after this returns (after the user saw the message).
    virtual void OnFinished(const DownloadOutcome& /*outcome*/) {}
};

class Downloader {
public:
    Downloader(Link& link, Clock& clock, DownloadObserver& observer);

    // Stops a running download at the next chance (between reads, after a reset mark).
    // `flag` may be set from another thread or a signal handler. nullptr turns it off.
    void SetCancelFlag(const std::atomic<bool>* flag) { m_pCancel = flag; }

    // The download operation: resets the board and writes the file at `path` to it.
    DownloadOutcome Download(const std::string& path);

    // The same download of a file read into memory beforehand (ReadFlashFile), so that the
    // bytes sent are the bytes read (and hashed) then, whatever became of the file since: the
    // reset, then `file` is loaded and judged where the other form opens and loads the file;
    // a file that could not be opened then ends it as FileNotFound, after the reset, as the
    // other form ends. `file` must stay unchanged until this returns.
    DownloadOutcome Download(const FlashFile& file);

    // The same download of an image that was read from its file and judged before the port
    // was opened, so that several boards written at once share one reading of the file: the
    // reset, then the blocks of `image`; no file is opened. `load` is what loading the image
    // gave. `image` must stay unchanged until this returns; it is only read, so several
    // downloads on several threads may share it.
    DownloadOutcome Download(const FlashImage& image, const LoadResult& load);

    const FlashImage& Image() const { return m_image; }

private:
    DownloadOutcome Finish(DownloadOutcome outcome);
    bool Cancelled() const { return m_pCancel != nullptr && m_pCancel->load(); }
    // Clears the counters and resets the board; false when the download has already ended
    // (no port, or cancelled during the reset) with `outcome.end` set.
    bool Begin(DownloadOutcome& outcome);
    void ResetBoard();
    bool Drain();  // false when the board kept sending for kDrainLimitMs
    // Judges the loaded `image` and, when it is Ok, sends its blocks; fills in the outcome.
    void SendImage(const FlashImage& image, const LoadResult& load, DownloadOutcome& outcome);
    DownloadEnd SendBlocks(const FlashImage& image);
    // Sends the current block of `image` once and reads the reply into m_bReply; the end of
    // the download when that failed.
    std::optional<DownloadEnd> SendOnce(const FlashImage& image);
    void KeepBoardByte(std::uint8_t byte);
    void ReportProgress(int imageSize);
    // Notes the time of one answered block, sent at `sentMs` (before its write).
    void TimeReply(std::int64_t sentMs);
    LateReplies JudgeReplyTimes() const;

    Link& m_link;
    Clock& m_clock;
    DownloadObserver& m_observer;
    const std::atomic<bool>* m_pCancel = nullptr;

    FlashImage m_image;            // the file and the image buffer
    int m_nBlockPos = 0;           // offset of the current block
    int m_nBlockLen = 0;           // length of the current block, header included
    std::uint8_t m_nNakCount = 0;  // rejections in a row of the current block
    std::uint8_t m_bReply = 0;     // last byte read from the board
    int m_nAckedBytes = 0;         // bytes of accepted blocks so far
    // What the board sent back for the current block (DownloadOutcome::boardBytes).
    std::vector<std::uint8_t> m_boardBytes;
    // Excess of each of the first kLateReplySample replies over the line's time, in us.
    std::vector<std::int64_t> m_replyExcessUs;
    int m_nReplies = 0;  // every reply byte so far
};

}  // namespace tamberlow
