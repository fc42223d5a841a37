// Several boards at once: tamberlow-cli writing one image into N paced virtual boards.
//
// Each board is a tamberlow-board process paced at 115200 8N1 with a flash write time of
// 4.5 ms per block; the image is 128 KiB of payload in 256-byte blocks (512 blocks of 258
// bytes). The flasher is the real tamberlow-cli, run as its own process:
//   1 board    `tamberlow-cli flash --quiet --port P FILE` (the single-board download)
//   N boards   `tamberlow-cli flash --quiet --port P1 ... --port PN FILE`
// For each run: the wall time from the start of tamberlow-cli to its exit (reset, file and
// process start included), the flasher's CPU time (user + system) as a share of one core
// over that wall time, its peak resident memory, and the boards' CPU time over the same wall
// time. Every run must end with exit code 0: every block of every board accepted.
//
// Goals, for 8 boards: wall time at most 1.05 x that of the single board in the same run,
// flasher CPU under 5 % of one core, peak memory under 20 MB. The other counts are shown
// against the same goals, to find where the limit is.
//
// With --network the boards are a station's behind ser2net on 127.0.0.1 (one ser2net
// serving every board's pseudo-terminal, RFC 2217), and the ports are rfc2217://127.0.0.1:N,
// the single board's too; the figures and goals are the same.
//
//   tamberlow_bench_station [--boards N,N,...] [--blocks N] [--write-time MS] [--network]
// Without --boards: 1, 8, 16, 32 (the single board always runs first). Exit code 0 when
// the 8-board goals are met (or 8 was not run), 1 when one is missed, 2 when a run failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Ser2net.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kPayload = 256;
constexpr double kGoalRatio = 1.05;
constexpr double kGoalCpuShare = 0.05;
constexpr double kGoalPeakMb = 20.0;
constexpr int kGoalBoards = 8;

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string WriteImage(int blocks) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int k = 0; k < blocks; ++k) {
        text += "01 00";
        for (int i = 0; i < kPayload; ++i) {
            const unsigned b = static_cast<unsigned>(k * 37 + i * 11) & 0xFF;
            text += ' ';
            text += kHex[b >> 4];
            text += kHex[b & 0xF];
        }
        text += '\n';
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tamberlow_station_bench_" + std::to_string(getpid()) + ".hex"))
                                 .string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A child process; `outFd` receives its stdout when asked for; `quiet` sends its output
// nowhere.
pid_t Spawn(std::vector<std::string> args, int* outFd, bool quiet) {
    int out[2] = {-1, -1};
    if (outFd != nullptr && pipe(out) != 0) {
        return -1;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
    }
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (outFd != nullptr) {
        close(out[1]);
        *outFd = out[0];
    }
    return pid;
}

// A paced virtual board; it ends by itself once its host has closed the port.
class Board {
public:
    explicit Board(double writeTimeMs) {
        char writeTime[32];
        std::snprintf(writeTime, sizeof writeTime, "%g", writeTimeMs);
        int out = -1;
        m_pid = Spawn({TAMBERLOW_BOARD_PROGRAM, "--pace", "--quiet", "--write-time", writeTime},
                      &out, false);
        char c = 0;
        while (m_pid > 0 && read(out, &c, 1) == 1 && c != '\n') {
            m_path += c;
        }
        if (out >= 0) {
            close(out);
        }
    }
    ~Board() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            Wait();
        }
    }
    const std::string& Path() const { return m_path; }
    // Its CPU seconds, once it has ended.
    double Wait() {
        int status = 0;
        rusage usage{};
        if (m_pid > 0 && wait4(m_pid, &status, 0, &usage) == m_pid) {
            m_pid = -1;
            return CpuSeconds(usage);
        }
        return 0;
    }

private:
    pid_t m_pid = -1;
    std::string m_path;
};

struct Figures {
    int boards = 0;
    int exitCode = -1;
    double wallS = 0;
    double cpuShare = 0;     // flasher CPU / wall
    double peakMb = 0;       // flasher's peak resident memory
    double boardsShare = 0;  // every board's CPU together / wall
    double load = 0;         // the machine's 1-minute load average after the run
};

bool Run(int boards, double writeTimeMs, bool network, const std::string& image, Figures& f) {
    f.boards = boards;
    std::vector<std::unique_ptr<Board>> board;
    std::vector<std::string> paths;
    for (int k = 0; k < boards; ++k) {
        board.push_back(std::make_unique<Board>(writeTimeMs));
        if (board.back()->Path().empty()) {
            std::fprintf(stderr, "cannot start virtual board %d\n", k + 1);
            return false;
        }
        paths.push_back(board.back()->Path());
    }
    tamberlow::testing::Ser2net station;
    if (network) {
        std::string error;
        if (!station.Start(paths, {}, &error)) {
            std::fprintf(stderr, "cannot start ser2net: %s\n", error.c_str());
            return false;
        }
        for (int k = 0; k < boards; ++k) {
            paths[static_cast<std::size_t>(k)] = station.Url(static_cast<std::size_t>(k));
        }
    }
    std::vector<std::string> args = {TAMBERLOW_CLI_PROGRAM, "flash", "--quiet"};
    for (const std::string& path : paths) {
        args.push_back("--port");
        args.push_back(path);
    }
    args.push_back(image);

    const Steady::time_point start = Steady::now();
    const pid_t flasher = Spawn(args, nullptr, true);
    int status = 0;
    rusage usage{};
    if (flasher < 0 || wait4(flasher, &status, 0, &usage) != flasher) {
        std::fprintf(stderr, "cannot run %s\n", TAMBERLOW_CLI_PROGRAM);
        return false;
    }
    f.wallS = std::chrono::duration<double>(Steady::now() - start).count();
    f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.cpuShare = CpuSeconds(usage) / f.wallS;
    f.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    double boardCpu = 0;
    for (const std::unique_ptr<Board>& b : board) {
        boardCpu += b->Wait();
    }
    f.boardsShare = boardCpu / f.wallS;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) {
        f.load = load[0];
    }
    if (f.exitCode != 0) {
        std::fprintf(stderr, "%d boards: tamberlow-cli ended with exit code %d\n", boards,
                     f.exitCode);
        return false;
    }
    return true;
}

std::vector<int> ParseCounts(const std::string& text) {
    std::vector<int> counts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n > 0) {
            counts.push_back(n);
        }
    }
    return counts;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts = {8, 16, 32};
    int blocks = 131072 / kPayload;  // 128 KiB of payload: 512 blocks
    double writeTimeMs = 4.5;
    bool network = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--network") {
            network = true;
        } else if (arg == "--boards" && i + 1 < argc) {
            counts = ParseCounts(argv[++i]);
        } else if (arg == "--blocks" && i + 1 < argc) {
            blocks = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--write-time" && i + 1 < argc) {
            writeTimeMs = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--boards N,N,...] [--blocks N] [--write-time MS] "
                         "[--network]\n",
                         argv[0]);
            return 2;
        }
    }

    const std::string image = WriteImage(blocks);
    std::printf(
        "Several boards at once: %d blocks of %d bytes (%d KiB of payload) into each board,\n"
        "every board a tamberlow-board process paced at 115200 8N1, %.1f ms write time; "
        "%ld cores\n%s\n",
        blocks, kPayload + 2, blocks * kPayload / 1024, writeTimeMs, sysconf(_SC_NPROCESSORS_ONLN),
        network ? "every board behind one ser2net on 127.0.0.1, ports rfc2217://127.0.0.1:N\n"
                : "");
    std::printf("boards  wall (s)  vs 1 board  flasher CPU  flasher peak  boards' CPU  load\n");

    Figures single;
    if (!Run(1, writeTimeMs, network, image, single)) {
        std::remove(image.c_str());
        return 2;
    }
    std::printf("%6d  %8.2f  %10.3f  %9.2f %%  %9.1f MB  %9.1f %%  %4.1f\n", 1, single.wallS, 1.0,
                single.cpuShare * 100, single.peakMb, single.boardsShare * 100, single.load);

    int status = 0;
    for (const int n : counts) {
        if (n == 1) {
            continue;
        }
        Figures f;
        if (!Run(n, writeTimeMs, network, image, f)) {
            status = 2;
            continue;
        }
        const double ratio = f.wallS / single.wallS;
        std::printf("%6d  %8.2f  %10.3f  %9.2f %%  %9.1f MB  %9.1f %%  %4.1f\n", n, f.wallS, ratio,
                    f.cpuShare * 100, f.peakMb, f.boardsShare * 100, f.load);
        const bool ratioMet = ratio <= kGoalRatio;
        const bool cpuMet = f.cpuShare < kGoalCpuShare;
        const bool memoryMet = f.peakMb < kGoalPeakMb;
        std::printf("        goals: wall <= %.2f x: %s;  CPU < %.0f %%: %s;  peak < %.0f MB: %s\n",
                    kGoalRatio, Verdict(ratioMet), kGoalCpuShare * 100, Verdict(cpuMet),
                    kGoalPeakMb, Verdict(memoryMet));
        if (n == kGoalBoards && status == 0 && !(ratioMet && cpuMet && memoryMet)) {
            status = 1;
        }
    }
    std::remove(image.c_str());
    return status;
}
