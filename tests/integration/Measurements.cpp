// Figures, not checks: run by hand with
//   tamberlow_integration_tests --gtest_also_run_disabled_tests --gtest_filter='Measurements.*'
// They print the drain window and a 64 KiB download against the paced board next to the
// wire time. They are left out of the CTest suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "serial/ComPort.h"
#include "serial/PortLink.h"
#include "download/Download.h"
#include "TestSupport.h"
#include "board/VirtualBoard.h"

namespace tamberlow {
namespace {

using testing::Bytes;
using testing::FlashFile;
using testing::MakeBlocks;
using testing::PseudoTerminal;
using testing::Stopwatch;

constexpr double kByteUs = 1e6 * 10 / 115200;  // 86.8 us

double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// The time one empty drain read takes: SetReadTimeouts(1), one byte asked, none there.
TEST(Measurements, DISABLED_DrainWindow) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(OpenComPort(pty.SlavePath())) << ProcessComPort().LastError().text;
    ASSERT_TRUE(SetReadTimeouts(1));
    std::vector<double> times;
    for (int i = 0; i < 2000; ++i) {
        std::uint8_t byte = 0;
        Stopwatch watch;
        ASSERT_EQ(ReadComPort({&byte, 1}).count, 0u);
        times.push_back(watch.Ms());
    }
    CloseComPort();
    std::printf(
        "drain window, %zu empty 1-byte reads: median %.3f ms, p90 %.3f ms, "
        "min %.3f ms, max %.3f ms\n",
        times.size(), Percentile(times, 0.5), Percentile(times, 0.9), Percentile(times, 0.0),
        Percentile(times, 1.0));
}

class Timing final : public DownloadObserver {
public:
    void OnResetDone() override { m_resetDone.Restart(); }
    void OnFinished(const DownloadOutcome&) override { m_transferMs = m_resetDone.Ms(); }
    Stopwatch m_resetDone;
    double m_transferMs = 0;
};

// 64 KiB of payload in 256-byte blocks against the board pacing the wire both ways.
TEST(Measurements, DISABLED_PacedDownload64KiB) {
    BoardOptions options;
    options.paceWire = true;
    VirtualBoard board(options);
    std::string error;
    ASSERT_TRUE(board.Start(&error)) << error;
    g_bComOpen = OpenComPort(board.SlavePath());
    ASSERT_TRUE(g_bComOpen) << ProcessComPort().LastError().text;

    const std::vector<Bytes> blocks = MakeBlocks(std::vector<int>(256, 256));
    FlashFile file(blocks);
    PortLink link(ProcessComPort());
    SteadyClock clock;
    Timing timing;
    Downloader downloader(link, clock, timing);
    Stopwatch total;
    const DownloadOutcome outcome = downloader.Download(file.Path());
    const double totalMs = total.Ms();
    CloseComPort();
    g_bComOpen = false;
    ASSERT_EQ(outcome.end, DownloadEnd::Written);

    const std::size_t sent = static_cast<std::size_t>(outcome.imageSize);
    const double wireMs = static_cast<double>(sent + blocks.size()) * kByteUs / 1000;
    std::printf("64 KiB download, %zu blocks, %zu bytes sent + %zu reply bytes\n", blocks.size(),
                sent, blocks.size());
    std::printf("  wire time (bytes x 86.8 us): %.1f ms\n", wireMs);
    std::printf(
        "  transfer after the reset:    %.1f ms (%.1f%% of wire time, %.3f ms per "
        "block over it)\n",
        timing.m_transferMs, 100 * timing.m_transferMs / wireMs,
        (timing.m_transferMs - wireMs) / static_cast<double>(blocks.size()));
    std::printf("  whole download with reset:   %.1f ms\n", totalMs);
}

}  // namespace
}  // namespace tamberlow
