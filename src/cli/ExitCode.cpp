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

int ExitCodeFor(ImageVerdict verdict) {
    return ExitCodeFor(EndFor(verdict));
}

DownloadEnd EndFor(ImageVerdict verdict) {
    switch (verdict) {
        case ImageVerdict::Ok:
            return DownloadEnd::Written;
        case ImageVerdict::TooLarge:
            return DownloadEnd::FileTooLarge;
        case ImageVerdict::Empty:
            return DownloadEnd::FileEmpty;
        case ImageVerdict::Damaged:
            return DownloadEnd::FileDamaged;
    }
    return DownloadEnd::FileDamaged;
}

}  // namespace tamberlow::cli
