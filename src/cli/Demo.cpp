/*
 * Flashes an image to a virtual board in this process, then compares what the board accepted with
 * what was loaded. RunDemo starts the board, gives its path to RunFlash as the port, stops it and
 * hands both sides to ReportReceived.
 */
#include <algorithm>
#include <cstdio>
#include <memory>

#include "board/DemoSetup.h"
#include "cli/Commands.h"
#include "os/Process.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {
namespace {

// What the board got, against the image the download loaded.
int ReportReceived(const VirtualBoard& board, const FlashResult& flash, int exitCode) {
    const std::vector<std::vector<std::uint8_t>> blocks = board.ReceivedBlocks();
    std::size_t bytes = 0;
    for (const std::vector<std::uint8_t>& block : blocks) {
        bytes += block.size();
    }
    const std::vector<std::uint8_t> accepted = board.AcceptedImage();
    std::printf("the board received %zu blocks, %zu bytes", blocks.size(), bytes);
    // After an early end the board may hold fewer blocks than blockCount, and the unsigned
    // difference would wrap. After Written, 12 received for 10 blocks means 2 were sent again.
    if (flash.outcome.end == DownloadEnd::Written && flash.outcome.blockCount > 0) {
        std::printf(" (%zu sent again)",
                    blocks.size() - static_cast<std::size_t>(flash.outcome.blockCount));
    }
    std::printf("\n");

    const std::vector<std::uint8_t>& image = flash.image;
    if (accepted == image) {
        std::printf("what it accepted equals the image: %zu bytes\n", image.size());
        return exitCode;
    }
    // With both end iterators given, the comparison stops at the shorter range. If 300 bytes were
    // accepted of a 1000-byte image without a difference, at is 300, the accepted size, so they
    // are a prefix.
    const auto mismatch =
        std::mismatch(accepted.begin(), accepted.end(), image.begin(), image.end());
    const auto at = static_cast<std::size_t>(mismatch.first - accepted.begin());
    if (at == accepted.size()) {
        std::printf("what it accepted is the first %zu of the image's %zu bytes\n", accepted.size(),
                    image.size());
        return exitCode;
    }
    std::printf("what it accepted differs from the image at byte %zu\n", at);
    return exitCode == kExitWritten ? kExitBoardProblem : exitCode;
}

}  // namespace

const bool kHasDemo = true;

int RunDemo(const std::string& file) {
    std::string error;
    const std::unique_ptr<VirtualBoard> board = StartDemoBoard(&error);
    if (!board) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitPort;
    }
    std::fprintf(stderr, "virtual board on %s: 115200 8N1 paced, %.1f ms flash write per block\n",
                 board->SlavePath().c_str(), DemoBoardOptions().writeTimeMs);

    station::FlashOptions flash;
    flash.ports = {board->SlavePath()};
    flash.file = file.empty() ? FindSampleImage(os::ExecutableDirectory()) : file;
    FlashResult result;
    const int exitCode = RunFlash(flash, &result);
    // The board is stopped before its data is read, but the object lives on for the report.
    board->Stop();
    // RunFlash sets this only after a download has run; without one there is no image to compare.
    if (!result.downloaded) {
        return exitCode;
    }
    return ReportReceived(*board, result, exitCode);
}

}  // namespace tamberlow::cli
