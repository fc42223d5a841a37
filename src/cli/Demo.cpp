#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/Commands.h"
#include "cli/ExitCode.h"
#include "cli/Platform.h"
#include "board/VirtualBoard.h"

namespace tamberlow::cli {
namespace {

// The board answers at the pace of a real one: 115200 8N1 on the wire, an ATmega128 page
// write per block, and an FTDI adapter's latency in low-latency mode.
BoardOptions DemoBoardOptions() {
    BoardOptions options;
    options.paceWire = true;
    options.writeTimeMs = 4.5;
    options.latencyMs = 1.0;
    return options;
}

// What the board got, against the image the download loaded.
int ReportReceived(const VirtualBoard& board, const FlashResult& flash, int exitCode) {
    const std::vector<std::vector<std::uint8_t>> blocks = board.ReceivedBlocks();
    std::size_t bytes = 0;
    for (const std::vector<std::uint8_t>& block : blocks) {
        bytes += block.size();
    }
    const std::vector<std::uint8_t> accepted = board.AcceptedImage();
    std::printf("the board received %zu blocks, %zu bytes", blocks.size(), bytes);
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

std::string SampleImagePath() {
    namespace fs = std::filesystem;
    const std::string exeDir = ExecutableDirectory();
    if (!exeDir.empty()) {
        const fs::path installed = fs::path(exeDir) / ".." / "share" / "tamberlow" / "sample.hex";
        std::error_code error;
        if (fs::is_regular_file(installed, error)) {
            return installed.lexically_normal().string();
        }
    }
    return TAMBERLOW_SOURCE_SAMPLE;
}

int RunDemo(const std::string& file) {
    const BoardOptions options = DemoBoardOptions();
    VirtualBoard board(options);
    std::string error;
    if (!board.Start(&error)) {
        std::fprintf(stderr, "the virtual board did not start: %s\n", error.c_str());
        return kExitPort;
    }
    std::fprintf(stderr, "virtual board on %s: 115200 8N1 paced, %.1f ms flash write per block\n",
                 board.SlavePath().c_str(), options.writeTimeMs);

    FlashOptions flash;
    flash.ports = {board.SlavePath()};
    flash.file = file.empty() ? SampleImagePath() : file;
    FlashResult result;
    const int exitCode = RunFlash(flash, &result);
    board.Stop();
    if (!result.downloaded) {
        return exitCode;
    }
    return ReportReceived(board, result, exitCode);
}

}  // namespace tamberlow::cli
