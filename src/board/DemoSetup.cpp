/*
 * Builds the demos' simulated board from fixed timings and picks the sample image path, installed
 * copy first; the two jobs share no state.
 */
#include "board/DemoSetup.h"

#include <filesystem>
#include <system_error>

namespace tamberlow {

BoardOptions DemoBoardOptions() {
    BoardOptions options;
    options.paceWire = true;
    // Together with latencyMs, this makes a reply due 5.5 ms after its block's last byte, plus one
    // paced byte time.
    options.writeTimeMs = 4.5;
    options.latencyMs = 1.0;
    return options;
}

std::unique_ptr<VirtualBoard> StartDemoBoard(std::string* error) {
    auto board = std::make_unique<VirtualBoard>(DemoBoardOptions());
    std::string reason;
    if (!board->Start(&reason)) {
        *error = "the virtual board did not start: " + reason;
        return nullptr;
    }
    return board;
}

std::string FindSampleImage(const std::string& programDirectory) {
    namespace fs = std::filesystem;
    if (!programDirectory.empty()) {
        // TAMBERLOW_SAMPLE_FROM_PROGRAM: the install's sample folder relative to its program
        // folder ("../share/tamberlow"), so a relocated installation still finds it.
        const fs::path installed =
            fs::path(programDirectory) / TAMBERLOW_SAMPLE_FROM_PROGRAM / "sample.hex";
        // With an error_code, a failed lookup doesn't throw but falls through to the source copy.
        std::error_code error;
        if (fs::is_regular_file(installed, error)) {
            return installed.lexically_normal().string();
        }
    }
    // Returned without checking that the file exists.
    return TAMBERLOW_SOURCE_SAMPLE;
}

}  // namespace tamberlow
