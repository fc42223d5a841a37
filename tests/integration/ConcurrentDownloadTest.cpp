// Two boards written at the same time, each through a port object of its own on a thread of
// its own: each board's record holds its own image, byte for byte, and nothing of the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "board/VirtualBoard.h"
#include "download/Download.h"
#include "serial/ComPort.h"
#include "serial/PortLink.h"

namespace tamberlow {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::FlashFile;
using testing::MakeBlocks;

using Steady = std::chrono::steady_clock;

// The blocks a board recorded, one a line, as hex values.
std::vector<Bytes> ReadRecord(const std::filesystem::path& path) {
    std::vector<Bytes> blocks;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream values(line);
        Bytes block;
        unsigned value = 0;
        while (values >> std::hex >> value) {
            block.push_back(static_cast<std::uint8_t>(value));
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

struct BoardRun {
    std::vector<Bytes> blocks;  // the image
    BoardOptions options;
    std::vector<Bytes> expectedRecord;  // what the board receives, resends included

    std::filesystem::path record;
    DownloadOutcome outcome;
    Steady::time_point start;
    Steady::time_point end;
};

TEST(ConcurrentDownloadTest, TwoBoardsThroughTwoPortsAtOnce) {
    std::array<BoardRun, 2> runs;
    // Both boards paced at 115200 bit/s. Board 0: block 1 rejected twice. Board 1: other
    // sizes, stray bytes after every reply, block 3 rejected once.
    runs[0].blocks = MakeBlocks({256, 1, 255, 300, 2, 256});
    runs[0].options.rejections = {{1, 2}};
    runs[0].expectedRecord = runs[0].blocks;
    runs[0].expectedRecord.insert(runs[0].expectedRecord.begin() + 1, 2, runs[0].blocks[1]);
    runs[1].blocks = MakeBlocks({17, 1000, 3, 256, 256, 40, 9, 128});
    runs[1].options.rejections = {{3, 1}};
    runs[1].options.strayBytes = 3;
    // Different contents in the two images, so that a byte crossing over shows.
    for (Bytes& block : runs[1].blocks) {
        for (std::size_t i = 2; i < block.size(); ++i) {
            block[i] ^= 0xA5;
        }
    }
    runs[1].expectedRecord = runs[1].blocks;
    runs[1].expectedRecord.insert(runs[1].expectedRecord.begin() + 3, runs[1].blocks[3]);

    std::vector<std::unique_ptr<VirtualBoard>> boards;
    std::vector<std::unique_ptr<FlashFile>> files;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        BoardRun& run = runs[i];
        run.record =
            std::filesystem::temp_directory_path() /
            ("tamberlow-concurrent-" + std::to_string(getpid()) + "-" + std::to_string(i) + ".txt");
        run.options.paceWire = true;
        run.options.recordPath = run.record.string();
        boards.push_back(std::make_unique<VirtualBoard>(run.options));
        std::string error;
        ASSERT_TRUE(boards.back()->Start(&error)) << error;
        files.push_back(std::make_unique<FlashFile>(run.blocks));
    }

    // Both ports are open before either download starts, and both start together.
    std::barrier ready(static_cast<std::ptrdiff_t>(runs.size()));
    std::vector<std::thread> threads;
    std::array<PortError, 2> openErrors;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] {
            ComPort port;
            openErrors[i] = port.Open(boards[i]->SlavePath());
            ready.arrive_and_wait();
            if (openErrors[i].what != OpenFailure::None) {
                return;
            }
            PortLink link(port);
            SteadyClock clock;
            DownloadObserver silent;
            Downloader downloader(link, clock, silent);
            runs[i].start = Steady::now();
            runs[i].outcome = downloader.Download(files[i]->Path());
            runs[i].end = Steady::now();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& board : boards) {
        board->Stop();
    }

    for (std::size_t i = 0; i < runs.size(); ++i) {
        const BoardRun& run = runs[i];
        SCOPED_TRACE("board " + std::to_string(i));
        ASSERT_EQ(openErrors[i].what, OpenFailure::None) << openErrors[i].text;
        EXPECT_EQ(run.outcome.end, DownloadEnd::Written);
        EXPECT_EQ(ReadRecord(run.record), run.expectedRecord);
        EXPECT_EQ(boards[i]->AcceptedImage(), Concat(run.blocks));
        std::filesystem::remove(run.record);
    }
    // The two downloads ran at the same time: each began before the other ended.
    EXPECT_LT(runs[0].start, runs[1].end);
    EXPECT_LT(runs[1].start, runs[0].end);
}

}  // namespace
}  // namespace tamberlow
