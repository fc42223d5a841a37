/*
 * Maps the way a download ended to the exit code; related ends share one, so the code alone tells
 * the kind of failure, not the exact end.
 */
#include "cli/ExitCode.h"

namespace tamberlow::cli {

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
    // Reached only by a value outside the cases above; it counts as a failure, and the function
    // never runs off its end without a return value.
    return kExitBoardProblem;
}

}  // namespace tamberlow::cli
