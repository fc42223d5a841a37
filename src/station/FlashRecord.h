// FlashRecord: what `flash --record PATH` and `flash --expect-sha256 HEX` add to a run, for
// one board and for many (docs/cli.md, docs/station.md).
//
// Before any port is opened (PrepareFlashRecord): when either option asks for the file's
// SHA-256, the file is read once (ReadFlashFile) and those bytes are hashed; the run then
// loads the image from them, never from the path again, so the hash checked and recorded is
// the hash of what the boards get, even when the file is replaced meanwhile. A file whose
// hash differs from --expect-sha256 is refused, and the record file is opened, so that a
// record that cannot be kept stops the run before a board is touched. While boards run, each
// board's attempt goes through a records::AttemptRecorder: its line is appended and fsync'ed
// before its outcome is shown. A later append that fails is reported on stderr at once
// (whatever --json or --quiet say), and with --json as a "record_failed" event; the board's
// outcome stays what the board did, and the run exits kExitRecordLost (ExitCode.h).
//
// Which attempts get a line: every board whose port was named or found, once its port was
// tried: written, failed, interrupted, or a port that would not open. No line when no board
// was tried: no adapter found, a file refused before any port was opened (several boards,
// or --expect-sha256).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "download/Clock.h"
#include "os/Sha256.h"
#include "records/AttemptRecorder.h"
#include "records/DatabaseRecords.h"
#include "records/RecordFile.h"
#include "station/BoardRunner.h"
#include "station/Ports.h"
#include "station/RunOptions.h"

namespace tamberlow::station {

using station::BoardObserver;

struct FlashRecord {
    std::unique_ptr<records::RecordFile> file;  // null without --record PATH, or with a URI
    // --record postgresql://...: the spool (PATH when given too) and its forwarder.
    std::unique_ptr<records::DatabaseRecordDestination> database;
    records::RecordRun run;  // its sink is `database` or `file`; null: nothing is recorded
    // FILE as read once for its hash: load the image from image->file (one board:
    // Downloader::Download(image->file)). Empty when no option asked for the hash: then the
    // download reads FILE itself, as it always does.
    std::optional<os::HashedFile> image;
    // Records that could not be appended, or not confirmed on the disk (any board's thread).
    std::shared_ptr<std::atomic<int>> lost = std::make_shared<std::atomic<int>>(0);
    // Why PrepareFlashRecord refused the run, whole (English, as said on stderr), for a
    // window's box; "" when it did not.
    std::string refusal;

    // `code` (how the boards ended), or kExitRecordLost when a board's record was lost.
    int ExitCode(int code) const;
};

// "" unless `options` ask for the file's SHA-256 (--record, --expect-sha256; a job gives
// both) and this system cannot compute one (os::Sha256Unavailable); then why, naming
// the package to install. A record without its image's hash proves nothing, and a hash that
// cannot be checked lets any image through: such a run does not begin.
std::string NoHashReason(const FlashOptions& options);

// Reads and hashes the file when --record or --expect-sha256 is given, refuses it when its
// hash is not the one expected, and opens the record file. Returns kExitWritten when the run
// may go on; otherwise the exit code, having said why (on stderr under options.program, or
// JSON when `options.json`; `manyBoards` chooses the summary event of several boards over
// the single board's finished event) and kept it in record.refusal:
//   kExitFileRefused     the hash differs from --expect-sha256; or the file is longer than
//                        kFlashFileLimit, so that it cannot be hashed (file_too_large)
//   kExitFileUnopenable  --expect-sha256 is given and the file cannot be opened or read
//   kExitUsage           the file's SHA-256 cannot be computed on this system (NoHashReason;
//                        sha256_unavailable); the record file or the database's spool cannot
//                        be opened (a missing folder, no right), or this build has no
//                        database sink
// A database that cannot be reached is no reason to stop: its notice is shown and the
// records wait in the spool.
int PrepareFlashRecord(const FlashOptions& options, bool manyBoards, FlashRecord& record);

// The record's view of a board's port: the device or network address as opened, and the
// adapter's USB serial number where the adapter listing knows the device.
records::AttemptTarget RecordTarget(const BoardPort& port, const std::string& sysfsRoot);

// One of several boards, recorded: every event passes through `recorder` to the board's
// report; a port that will not open is recorded before the report shows it.
class RecordedBoard final : public BoardObserver {
public:
    RecordedBoard(const records::RecordRun& run, Clock& clock, BoardObserver& shown,
                  records::AttemptTarget target)
        : m_shown(shown), m_recorder(run, clock, shown, std::move(target)) {}

    // The attempt begins: on the board's thread, before its port is opened.
    void Begin() { m_recorder.Begin(); }

    void OnPortOpened() override { m_shown.OnPortOpened(); }
    void OnPortFailed(const PortError& error) override;
    void OnResetDone() override { m_recorder.OnResetDone(); }
    void OnImageLoaded(const LoadResult& load, ImageVerdict verdict) override {
        m_recorder.OnImageLoaded(load, verdict);
    }
    void OnBlock(const BlockEvent& event) override { m_recorder.OnBlock(event); }
    void OnProgress(int percent, int ackedBytes, int imageSize) override {
        m_recorder.OnProgress(percent, ackedBytes, imageSize);
    }
    void OnFinished(const DownloadOutcome& outcome) override { m_recorder.OnFinished(outcome); }

private:
    BoardObserver& m_shown;
    records::AttemptRecorder m_recorder;
};

}  // namespace tamberlow::station
