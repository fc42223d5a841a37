// Records forwarded to PostgreSQL: does the forwarder keep up with a station's boards, and
// does a server that is away slow the boards down?
//
// A PostgreSQL server of its own on 127.0.0.1 (support/PostgresServer.h, commits synced to
// disk as in production) and one DatabaseRecordSink with its spool in a temporary folder,
// as `flash --record postgresql://...` runs it. Records are appended from the calling thread
// as the boards' threads append them, at the rate of B boards each finishing a board every
// S seconds (16 and 15 s: a 128 KiB image at 115200 baud), then 10 and 100 times as fast,
// then as fast as the spool takes them. A sampler reads WaitingCount() every 2 ms.
// For each rate: the records appended, the most and the mean waiting, the time an Append
// took (the time a board's thread spends on its record: median, 99th percentile, most), and
// how long the spool took to empty after the last record.
// Then the same at the boards' rate with the server stopped: Append's times beside those
// with the server up, and the time all waiting records take to arrive once it is back.
//
// Goals: at the boards' rate, waiting records stay under 5; with the server stopped, an
// Append takes no longer than with it up (median within 1.02 x, plus 0.2 ms for timer
// noise), since the server plays no part in it.
//
//   tamberlow_bench_record_forward [--boards B] [--board-seconds S] [--seconds T]
// Exit code 0 when the goals are met, 1 when one is missed, 2 when a run failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "records/AttemptRecord.h"
#include "records/DatabaseRecordSink.h"
#include "support/PostgresServer.h"

namespace {

using Steady = std::chrono::steady_clock;
using tamberlow::records::AttemptRecord;
using tamberlow::records::DatabaseRecordSink;

struct Figures {
    int appended = 0;
    double seconds = 0;
    std::size_t mostWaiting = 0;
    double meanWaiting = 0;
    std::vector<double> appendMs;  // sorted
    double drainMs = 0;
};

double Percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) {
        return 0;
    }
    const std::size_t at = std::min(sorted.size() - 1,
                                    static_cast<std::size_t>(share * static_cast<double>(sorted.size())));
    return sorted[at];
}

AttemptRecord Record(int n) {
    AttemptRecord r;
    r.id = tamberlow::records::NewRecordId();
    r.station = "bench";
    r.operatorName = "operator";
    r.slot = "1-1." + std::to_string(n % 16 + 1);
    r.port = "/dev/ttyUSB" + std::to_string(n % 16);
    r.serial = "FT" + std::to_string(10000 + n % 16);
    r.imagePath = "/srv/images/board.hex";
    r.imageSize = 131072;
    r.imageSha256 = std::string(64, 'a');
    r.startUnixMs = 1'781'049'600'000 + static_cast<std::int64_t>(n) * 1000;
    r.durationMs = 15000;
    r.endUnixMs = r.startUnixMs + r.durationMs;
    r.outcome = n % 50 == 7 ? "no_reply" : "written";
    r.message = r.outcome == "written" ? "Flash Writing이 완료되었습니다."
                                       : "오류 : 보드에 문제가 있을 수 있습니다";
    r.blocks = 512;
    r.bytesAccepted = r.outcome == "written" ? 131072 : 4096;
    r.version = "1.0.0.1";
    return r;
}

// Appends at one record per `interval` (0: back to back) for `seconds`; waits up to 30 s
// for the spool to empty when `drain`.
Figures Run(DatabaseRecordSink& sink, std::chrono::microseconds interval, double seconds,
            bool drain, int& next) {
    Figures figures;
    std::atomic<bool> sampling{true};
    std::size_t most = 0;
    double sum = 0;
    long samples = 0;
    std::thread sampler([&] {
        while (sampling.load()) {
            const std::size_t waiting = sink.WaitingCount();
            most = std::max(most, waiting);
            sum += static_cast<double>(waiting);
            ++samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto start = Steady::now();
    const auto end = start + std::chrono::duration_cast<Steady::duration>(
                                 std::chrono::duration<double>(seconds));
    auto due = start;
    while (Steady::now() < end) {
        std::this_thread::sleep_until(due);
        const AttemptRecord record = Record(next++);
        std::string error;
        const auto before = Steady::now();
        if (!sink.Append(record, error)) {
            std::fprintf(stderr, "append failed: %s\n", error.c_str());
            std::exit(2);
        }
        figures.appendMs.push_back(
            std::chrono::duration<double, std::milli>(Steady::now() - before).count());
        ++figures.appended;
        due += interval;
    }
    figures.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const auto drainStart = Steady::now();
    while (drain && sink.WaitingCount() > 0 && Steady::now() - drainStart < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    figures.drainMs = std::chrono::duration<double, std::milli>(Steady::now() - drainStart).count();
    sampling = false;
    sampler.join();
    figures.mostWaiting = most;
    figures.meanWaiting = samples > 0 ? sum / static_cast<double>(samples) : 0;
    std::sort(figures.appendMs.begin(), figures.appendMs.end());
    return figures;
}

void Print(const char* label, const Figures& f, bool drained) {
    std::printf("%-22s %7d %8.1f/s %6zu %7.2f   %6.2f %6.2f %7.2f   %s\n", label, f.appended,
                f.appended / f.seconds, f.mostWaiting, f.meanWaiting, Percentile(f.appendMs, 0.5),
                Percentile(f.appendMs, 0.99), f.appendMs.empty() ? 0.0 : f.appendMs.back(),
                drained ? (std::to_string(static_cast<int>(f.drainMs)) + " ms").c_str() : "-");
}

}  // namespace

int main(int argc, char** argv) {
    int boards = 16;
    double boardSeconds = 15;
    double seconds = 20;  // at the boards' rate; the faster rates run a quarter of it
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--boards") == 0) {
            boards = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--board-seconds") == 0) {
            boardSeconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else {
            std::fprintf(stderr,
                         "usage: tamberlow_bench_record_forward [--boards B] "
                         "[--board-seconds S] [--seconds T]\n");
            return 2;
        }
    }
    try {
        tamberlow::test::PostgresServer server(/*durable=*/true);
        const std::filesystem::path folder =
            server.Folder() + "/spool";  // removed with the server's folder
        tamberlow::records::DatabaseSinkOptions options;
        options.uri = server.AdminUri();
        options.spoolPath = (folder / "record.jsonl").string();
        DatabaseRecordSink sink(options);
        std::string error, notice;
        if (!sink.Start(error, notice) || !notice.empty()) {
            std::fprintf(stderr, "cannot start: %s%s\n", error.c_str(), notice.c_str());
            return 2;
        }
        const auto boardsInterval = std::chrono::microseconds(
            static_cast<long long>(boardSeconds * 1e6 / boards));
        std::printf("PostgreSQL on 127.0.0.1 (fsync on); spool in %s\n", folder.c_str());
        std::printf("%d boards, one each %.1f s: a record every %.1f ms; %.0f s at that rate "
                    "and with the server stopped, %.0f s at each faster one\n\n",
                    boards, boardSeconds, boardsInterval.count() / 1000.0, seconds, seconds / 4);
        std::printf("%-22s %7s %10s %6s %7s   %6s %6s %7s   %s\n", "rate", "records", "rate",
                    "most", "mean", "p50 ms", "p99 ms", "max ms", "emptied after");
        std::printf("%-22s %7s %10s %6s %7s   %-22s\n", "", "", "", "waiting", "", "  Append");
        int next = 0;
        const Figures up = Run(sink, boardsInterval, seconds, true, next);
        Print("boards' rate", up, true);
        Print("10 x", Run(sink, boardsInterval / 10, seconds / 4, true, next), true);
        Print("100 x", Run(sink, boardsInterval / 100, seconds / 4, true, next), true);
        Print("back to back", Run(sink, std::chrono::microseconds(0), seconds / 4, true, next),
              true);

        server.Stop();
        const Figures down = Run(sink, boardsInterval, seconds, false, next);
        Print("server stopped", down, false);
        const auto starting = Steady::now();
        server.Start();
        const auto back = Steady::now();
        while (sink.WaitingCount() > 0 && Steady::now() - back < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double backMs = std::chrono::duration<double, std::milli>(Steady::now() - back).count();
        const auto count = server.Query("SELECT count(*) FROM tamberlow_record")[0][0];
        std::printf("\nserver started again (it took %.0f ms to take connections): %zu "
                    "waiting, the table holds %s of %d records, %.0f ms after it took them "
                    "(the retry backoff included)\n",
                    std::chrono::duration<double, std::milli>(back - starting).count(),
                    sink.WaitingCount(), count.c_str(), next, backMs);
        sink.Close();

        const double ratio = Percentile(down.appendMs, 0.5) / Percentile(up.appendMs, 0.5);
        const bool keepsUp = up.mostWaiting < 5;
        const bool unchanged =
            Percentile(down.appendMs, 0.5) <= 1.02 * Percentile(up.appendMs, 0.5) + 0.2;
        std::printf("goal: under 5 waiting at the boards' rate: %zu  %s\n", up.mostWaiting,
                    keepsUp ? "met" : "MISSED");
        std::printf("goal: Append with the server stopped as with it up (median %.2f / %.2f ms "
                    "= %.2f x): %s\n",
                    Percentile(down.appendMs, 0.5), Percentile(up.appendMs, 0.5), ratio,
                    unchanged ? "met" : "MISSED");
        const bool arrived = count == std::to_string(next);
        if (!arrived) {
            std::printf("records lost: the table holds %s of %d\n", count.c_str(), next);
            return 2;
        }
        return keepsUp && unchanged ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
