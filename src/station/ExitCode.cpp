#include "station/ExitCode.h"

namespace tamberlow {

// Switches without a default: the compiler (-Wswitch) names any end left without a code.
int ExitCodeFor(DownloadEnd end) {
    switch (end) {
        case DownloadEnd::Written:
            return kExitWritten;
        case DownloadEnd::PortNotOpen:
            return kExitPort;
        case DownloadEnd::FileNotFound:
        case DownloadEnd::FileUnreadable:
            return kExitFileUnopenable;
        case DownloadEnd::FileEmpty:
        case DownloadEnd::FileDamaged:
        case DownloadEnd::FileTooLarge:
            return kExitFileRefused;
        case DownloadEnd::NoReply:
        case DownloadEnd::ReadFailed:
        case DownloadEnd::EndlessInput:
            return kExitBoardProblem;
        case DownloadEnd::Rejected:
            return kExitRejected;
        case DownloadEnd::Cancelled:
            return kExitInterrupted;
    }
    return kExitBoardProblem;
}

int StationRunExitCode(const station::StationResult& result) {
    if (result.end == station::StationEnd::WatcherFailed) {
        return kExitPort;
    }
    // A board without its record outweighs every outcome, an interruption included.
    if (result.end == station::StationEnd::RecordFailed) {
        return kExitRecordLost;
    }
    if (result.totals.interrupted > 0) {
        return kExitInterrupted;
    }
    if (result.totals.failed > 0) {
        return kExitBoardProblem;
    }
    return kExitWritten;
}

}  // namespace tamberlow
