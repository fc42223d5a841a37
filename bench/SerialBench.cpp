// Throughput of a whole download through the real serial layer against a paced board.
//
// A 128 KiB image in 256-byte payload blocks (512 blocks of 258 bytes) goes through the
// engine (Downloader), the POSIX port (a ComPort through PortLink) and the real clock
// (SteadyClock) to a virtual board that takes 86.8 us per byte on the wire in both
// directions (115200 8N1). The board runs as its own process (tamberlow-board), so that the
// CPU time measured here is the flasher's alone; --in-process runs it on a thread of this
// process instead, and then the download thread's own CPU time is taken.
//
// The model of one block is the wire and the protocol's own waits: 258 bytes out, one
// reply byte back, the drain's 2 ms window before the block, and the board's flash write
// time. What the host adds on top is its overhead. Goals: the transfer within 3 % of the
// model (overhead per block under 0.7 ms at the median), and the flasher's CPU time under
// 5 % of the wall time over the whole download, reset included.
//
//   tamberlow_bench_serial [--in-process] [--blocks N] [--write-time MS ...] [--trace]
// Without --write-time it runs with 0 and with 4.5 ms. --trace prints every block's time
// and overhead to stderr. Exit code 0 when every goal is met,
// 1 when one is missed, 2 when a download failed.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board/VirtualBoard.h"
#include "download/Download.h"
#include "messages/Messages.h"
#include "serial/ComPort.h"
#include "serial/PortLink.h"
#include "support/ChildProcess.h"

namespace tamberlow {
namespace {

using Steady = std::chrono::steady_clock;

constexpr double kByteMs = 10.0 * 1000.0 / 115200.0;  // 0.0868 ms: start, 8 data, stop bit
constexpr double kDrainWindowMs = 2.0;                // one empty drain read: 1 ms x 1 byte + 1 ms
constexpr int kPayload = 256;
constexpr int kBlockBytes = kPayload + 2;
constexpr double kGoalRatio = 1.03;
constexpr double kGoalOverheadMs = 0.7;
constexpr double kGoalCpuShare = 0.05;

bool g_bTrace = false;

double Ms(Steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Nearest rank: the smallest value with at least `share` of the values at or below it.
double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

// The image as a flash update file: one block a line.
std::string WriteImage(int blocks) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int k = 0; k < blocks; ++k) {
        std::string line = "01 00";
        for (int i = 0; i < kPayload; ++i) {
            const unsigned b = static_cast<unsigned>(k * 37 + i * 11) & 0xFF;
            line += ' ';
            line += kHex[b >> 4];
            line += kHex[b & 0xF];
        }
        text += line + '\n';
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tamberlow_bench_" + std::to_string(getpid()) + ".hex"))
                                 .string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Timestamps of the download's steps, taken on the download thread.
class Timeline final : public DownloadObserver {
public:
    void OnResetDone() override { m_resetDone = Steady::now(); }
    void OnImageLoaded(const LoadResult&, ImageVerdict) override { m_loaded = Steady::now(); }
    void OnBlock(const BlockEvent& event) override {
        m_replies.push_back(Steady::now());
        if (!event.reply || *event.reply != kReplyAccepted) {
            ++m_nRejected;
        }
    }
    Steady::time_point m_resetDone{};
    Steady::time_point m_loaded{};
    std::vector<Steady::time_point> m_replies;
    int m_nRejected = 0;
};

// tamberlow-board as a child process; its first line of output is the port to open.
std::unique_ptr<test::ChildProcess> StartBoardProcess(double writeTimeMs) {
    char writeTime[32];
    std::snprintf(writeTime, sizeof writeTime, "%g", writeTimeMs);
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{
        TAMBERLOW_BOARD_PROGRAM, "--pace", "--quiet", "--write-time", writeTime});
}

struct Figures {
    double writeTimeMs = 0;
    DownloadOutcome outcome;
    int sends = 0;
    double resetMs = 0;     // Download() called -> reset done
    double loadMs = 0;      // reset done -> image loaded
    double transferMs = 0;  // reset done -> last reply
    double modelMs = 0;     // the blocks' model times
    double blockModelMs = 0;
    double overheadMedianMs = 0;
    double overheadP99Ms = 0;
    double overheadMaxMs = 0;
    double wallMs = 0;    // the whole download, reset included
    double cpuShare = 0;  // the flasher's CPU time / wall
    double boardCpuShare = -1;
};

bool Run(bool inProcess, int blocks, double writeTimeMs, const std::string& imagePath, Figures& f) {
    f.writeTimeMs = writeTimeMs;
    std::unique_ptr<test::ChildProcess> process;
    std::unique_ptr<VirtualBoard> board;
    std::string port;
    if (inProcess) {
        BoardOptions options;
        options.paceWire = true;
        options.writeTimeMs = writeTimeMs;
        board = std::make_unique<VirtualBoard>(options);
        std::string error;
        if (!board->Start(&error)) {
            std::fprintf(stderr, "cannot start the board: %s\n", error.c_str());
            return false;
        }
        port = board->SlavePath();
    } else {
        process = StartBoardProcess(writeTimeMs);
        port = process->FirstLine(std::chrono::seconds(5));
    }
    ComPort comPort;
    if (port.empty() || comPort.Open(std::string_view(port)).what != OpenFailure::None) {
        std::fprintf(stderr, "cannot open the board's port %s: %s\n", port.c_str(),
                     comPort.LastError().text.c_str());
        return false;
    }

    PortLink link(comPort);
    SteadyClock clock;
    Timeline timeline;
    Downloader downloader(link, clock, timeline);
    rusage before{};
    rusage after{};
    // In process, the board's thread would count too: take the download thread's alone.
    const int who = inProcess ? RUSAGE_THREAD : RUSAGE_SELF;
    getrusage(who, &before);
    const Steady::time_point start = Steady::now();
    f.outcome = downloader.Download(imagePath);
    const Steady::time_point end = Steady::now();
    getrusage(who, &after);
    comPort.Close();
    if (process) {
        // The board ends once its host has closed the port.
        const test::ProcessResult board = process->Finish(std::chrono::seconds(10));
        if (board.exitCode >= 0) {
            f.boardCpuShare = board.cpuSeconds * 1000.0 / Ms(end - start);
        }
        std::fputs(board.err.c_str(), stderr);
    }

    f.sends = static_cast<int>(timeline.m_replies.size());
    if (f.outcome.end != DownloadEnd::Written || f.sends != blocks) {
        std::fprintf(stderr, "the download ended with \"%s\" after %d sends\n",
                     std::string(OutcomeMessage(f.outcome.end)).c_str(), f.sends);
        return false;
    }
    f.blockModelMs = kBlockBytes * kByteMs + kByteMs + kDrainWindowMs + writeTimeMs;
    f.modelMs = f.blockModelMs * blocks;
    f.resetMs = Ms(timeline.m_resetDone - start);
    f.loadMs = Ms(timeline.m_loaded - timeline.m_resetDone);
    f.transferMs = Ms(timeline.m_replies.back() - timeline.m_resetDone);
    std::vector<double> overheads;
    Steady::time_point previous = timeline.m_loaded;
    for (const Steady::time_point reply : timeline.m_replies) {
        overheads.push_back(Ms(reply - previous) - f.blockModelMs);
        previous = reply;
    }
    if (g_bTrace) {
        for (std::size_t k = 0; k < overheads.size(); ++k) {
            std::fprintf(stderr, "block %3zu  %8.3f ms  overhead %8.3f ms\n", k,
                         overheads[k] + f.blockModelMs, overheads[k]);
        }
    }
    f.overheadMedianMs = Percentile(overheads, 0.5);
    f.overheadP99Ms = Percentile(overheads, 0.99);
    f.overheadMaxMs = Percentile(overheads, 1.0);
    f.wallMs = Ms(end - start);
    f.cpuShare = (CpuSeconds(after) - CpuSeconds(before)) * 1000.0 / f.wallMs;
    return true;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace
}  // namespace tamberlow

int main(int argc, char** argv) {
    using namespace tamberlow;
    bool inProcess = false;
    int blocks = 131072 / kPayload;  // 128 KiB of payload: 512 blocks
    std::vector<double> writeTimes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--in-process") {
            inProcess = true;
        } else if (arg == "--trace") {
            g_bTrace = true;
        } else if (arg == "--blocks" && i + 1 < argc) {
            blocks = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--write-time" && i + 1 < argc) {
            writeTimes.push_back(std::atof(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--in-process] [--blocks N] [--write-time MS ...] [--trace]\n",
                         argv[0]);
            return 2;
        }
    }
    if (writeTimes.empty()) {
        writeTimes = {0.0, 4.5};
    }

    const std::string imagePath = WriteImage(blocks);
    std::printf(
        "Serial throughput: %d blocks of %d bytes (%d KiB of payload), board %s,\n"
        "paced at 115200 8N1; %ld cores\n",
        blocks, kBlockBytes, blocks * kPayload / 1024,
        inProcess ? "on a thread of this process" : "as a tamberlow-board process",
        sysconf(_SC_NPROCESSORS_ONLN));
    bool allMet = true;
    int status = 0;
    for (const double writeTimeMs : writeTimes) {
        Figures f;
        if (!Run(inProcess, blocks, writeTimeMs, imagePath, f)) {
            status = 2;
            continue;
        }
        const double ratio = f.transferMs / f.modelMs;
        const bool ratioMet = ratio <= kGoalRatio;
        const bool overheadMet = f.overheadMedianMs < kGoalOverheadMs;
        const bool cpuMet = f.cpuShare < kGoalCpuShare;
        allMet = allMet && ratioMet && overheadMet && cpuMet;
        std::printf("\nboard write time %.1f ms per block\n", f.writeTimeMs);
        std::printf("  reset (to the file opening)   %9.1f ms\n", f.resetMs);
        std::printf("  transfer (after the reset)    %9.1f ms   (loading the file %.1f ms)\n",
                    f.transferMs, f.loadMs);
        std::printf("  model                         %9.1f ms   (%.3f ms per block)\n", f.modelMs,
                    f.blockModelMs);
        std::printf("  ratio                         %9.4f      goal <= %.2f: %s\n", ratio,
                    kGoalRatio, Verdict(ratioMet));
        std::printf("  host overhead per block  median %7.3f ms   goal < %.1f: %s\n",
                    f.overheadMedianMs, kGoalOverheadMs, Verdict(overheadMet));
        std::printf("                           p99    %7.3f ms   (max %.3f)\n", f.overheadP99Ms,
                    f.overheadMaxMs);
        std::printf(
            "  flasher CPU / wall            %9.2f %%    goal < %.0f %%: %s"
            "   (whole download %.1f s)\n",
            f.cpuShare * 100, kGoalCpuShare * 100, Verdict(cpuMet), f.wallMs / 1000);
        if (f.boardCpuShare >= 0) {
            std::printf("  board process CPU / wall      %9.2f %%\n", f.boardCpuShare * 100);
        }
    }
    std::remove(imagePath.c_str());
    if (status == 0 && !allMet) {
        status = 1;
    }
    return status;
}
