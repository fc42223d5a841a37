// What the network path costs: the same paced 128 KiB download straight to the virtual
// board's pseudo-terminal and through ser2net on 127.0.0.1 (RFC 2217), in one run.
//
// A 128 KiB image in 256-byte payload blocks (512 blocks of 258 bytes) goes through the
// engine, a port object and the real clock to a tamberlow-board process paced at 115200 8N1
// (86.8 us a byte both ways). The straight run opens the board's pseudo-terminal; the
// network run opens rfc2217://127.0.0.1:N, where a ser2net started here serves the same
// kind of board. The two alternate, `--rounds` times each, so that a change in the machine's
// load meets both.
//
// Figures: the transfer time after the reset of each run, the ratio network / straight over
// all rounds (goal: at most 1.03), and the per-block time of both with the difference of the
// medians: the overhead the network path adds to each block.
//
//   tamberlow_bench_network [--rounds N] [--blocks N] [--write-time MS]
// Exit code 0 when the goal is met, 1 when it is missed, 2 when a download failed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Ser2net.h"
#include "download/Download.h"
#include "messages/Messages.h"
#include "serial/PortLink.h"
#include "serial/PortName.h"
#include "support/ChildProcess.h"

namespace tamberlow {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kPayload = 256;
constexpr double kGoalRatio = 1.03;

double Ms(Steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

std::string WriteImage(int blocks) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int k = 0; k < blocks; ++k) {
        std::string line = "01 00";
        for (int i = 0; i < kPayload; ++i) {
            // Every 16th byte is 0xFF, so the network run doubles some bytes both ways.
            const unsigned b = i % 16 == 15 ? 0xFF : (static_cast<unsigned>(k * 37 + i * 11) & 0xFF);
            line += ' ';
            line += kHex[b >> 4];
            line += kHex[b & 0xF];
        }
        text += line + '\n';
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tamberlow_bench_network_" + std::to_string(getpid()) + ".hex"))
                                 .string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

class Timeline final : public DownloadObserver {
public:
    void OnImageLoaded(const LoadResult&, ImageVerdict) override { m_loaded = Steady::now(); }
    void OnResetDone() override { m_resetDone = Steady::now(); }
    void OnBlock(const BlockEvent&) override { m_replies.push_back(Steady::now()); }
    Steady::time_point m_resetDone{};
    Steady::time_point m_loaded{};
    std::vector<Steady::time_point> m_replies;
};

// tamberlow-board as a child process, serving one host after another until it is stopped
// (the ChildProcess ends it when it goes); its first line of output is the port to open.
struct BoardProcess {
    explicit BoardProcess(double writeTimeMs) {
        char writeTime[32];
        std::snprintf(writeTime, sizeof writeTime, "%g", writeTimeMs);
        process = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{TAMBERLOW_BOARD_PROGRAM, "--pace", "--quiet", "--stay",
                                     "--write-time", writeTime});
        path = process->FirstLine(std::chrono::seconds(5));
    }
    const std::string& Path() const { return path; }

    std::unique_ptr<test::ChildProcess> process;
    std::string path;
};

struct Run {
    double transferMs = 0;
    std::vector<double> blockMs;
};

bool Download(const std::string& portName, const std::string& image, int blocks, Run& run) {
    OpenedPort opened = OpenPort(portName);
    if (!opened.port) {
        std::fprintf(stderr, "cannot open %s: %s\n", portName.c_str(), opened.error.text.c_str());
        return false;
    }
    PortLink link(*opened.port);
    SteadyClock clock;
    Timeline timeline;
    Downloader downloader(link, clock, timeline);
    const DownloadOutcome outcome = downloader.Download(image);
    opened.port->Close();
    if (outcome.end != DownloadEnd::Written ||
        timeline.m_replies.size() != static_cast<std::size_t>(blocks)) {
        std::fprintf(stderr, "the download through %s ended with \"%s\" after %zu replies\n",
                     portName.c_str(), std::string(OutcomeMessage(outcome.end)).c_str(),
                     timeline.m_replies.size());
        return false;
    }
    run.transferMs = Ms(timeline.m_replies.back() - timeline.m_resetDone);
    Steady::time_point previous = timeline.m_loaded;
    for (const Steady::time_point reply : timeline.m_replies) {
        run.blockMs.push_back(Ms(reply - previous));
        previous = reply;
    }
    return true;
}

}  // namespace
}  // namespace tamberlow

int main(int argc, char** argv) {
    using namespace tamberlow;
    int rounds = 2;
    int blocks = 131072 / kPayload;
    double writeTimeMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--blocks" && i + 1 < argc) {
            blocks = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--write-time" && i + 1 < argc) {
            writeTimeMs = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--blocks N] [--write-time MS]\n",
                         argv[0]);
            return 2;
        }
    }

    const std::string image = WriteImage(blocks);
    std::printf(
        "Network path: %d blocks of %d bytes (%d KiB of payload), board paced at 115200 8N1,\n"
        "write time %.1f ms; straight to the pseudo-terminal and through ser2net on "
        "127.0.0.1, %d rounds\n",
        blocks, kPayload + 2, blocks * kPayload / 1024, writeTimeMs, rounds);

    Run straightAll;
    Run networkAll;
    int status = 0;
    for (int round = 0; round < rounds && status == 0; ++round) {
        BoardProcess straightBoard(writeTimeMs);
        Run straight;
        if (straightBoard.Path().empty() ||
            !Download(straightBoard.Path(), image, blocks, straight)) {
            status = 2;
            break;
        }
        BoardProcess networkBoard(writeTimeMs);
        testing::Ser2net server;
        std::string error;
        if (networkBoard.Path().empty() || !server.Start(networkBoard.Path(), {}, &error)) {
            std::fprintf(stderr, "cannot start ser2net: %s\n", error.c_str());
            status = 2;
            break;
        }
        Run network;
        if (!Download(server.Url(), image, blocks, network)) {
            status = 2;
            break;
        }
        std::printf("round %d: straight %9.1f ms   network %9.1f ms   ratio %.4f\n", round + 1,
                    straight.transferMs, network.transferMs,
                    network.transferMs / straight.transferMs);
        straightAll.transferMs += straight.transferMs;
        networkAll.transferMs += network.transferMs;
        straightAll.blockMs.insert(straightAll.blockMs.end(), straight.blockMs.begin(),
                                   straight.blockMs.end());
        networkAll.blockMs.insert(networkAll.blockMs.end(), network.blockMs.begin(),
                                  network.blockMs.end());
    }
    std::remove(image.c_str());
    if (status != 0) {
        return status;
    }

    const double ratio = networkAll.transferMs / straightAll.transferMs;
    const double straightMedian = Percentile(straightAll.blockMs, 0.5);
    const double networkMedian = Percentile(networkAll.blockMs, 0.5);
    std::printf("\n  transfer, all rounds   straight %9.1f ms   network %9.1f ms\n",
                straightAll.transferMs, networkAll.transferMs);
    std::printf("  ratio network / straight      %.4f   goal <= %.2f: %s\n", ratio, kGoalRatio,
                ratio <= kGoalRatio ? "met" : "MISSED");
    std::printf("  per block  median   straight %7.3f ms   network %7.3f ms   added %6.3f ms\n",
                straightMedian, networkMedian, networkMedian - straightMedian);
    std::printf("             p99      straight %7.3f ms   network %7.3f ms\n",
                Percentile(straightAll.blockMs, 0.99), Percentile(networkAll.blockMs, 0.99));
    return ratio <= kGoalRatio ? 0 : 1;
}
