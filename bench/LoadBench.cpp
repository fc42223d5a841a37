// Loading the largest flash update file the image buffer accepts: 262144 values as text.
//
// The text is a valid image (256-byte payload blocks, one short block at the end), written
// as "XX " with a line break after every 32 values, as flash update files usually are. The
// goal is under 10 ms per load, from opening the file to a judged image.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "download/FlashImage.h"

namespace tamberlow {
namespace {

constexpr int kPayload = 256;

// Bytes of a full image: blocks of kPayload payload bytes, the last one shortened so that
// the blocks tile exactly kImageCapacity bytes.
std::string FullImageText() {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kImageCapacity * 3);
    int written = 0;
    auto put = [&](unsigned value) {
        text += kHex[value >> 4 & 0xF];
        text += kHex[value & 0xF];
        text += ++written % 32 == 0 ? '\n' : ' ';
    };
    while (written < kImageCapacity) {
        const int payload = std::min(kPayload, kImageCapacity - written - 2);
        put(static_cast<unsigned>(payload) >> 8);
        put(static_cast<unsigned>(payload) & 0xFF);
        for (int i = 0; i < payload; ++i) {
            put(static_cast<unsigned>(written * 7 + i) & 0xFF);
        }
    }
    return text;
}

const std::string& Text() {
    static const std::string text = FullImageText();
    return text;
}

class TempFile {
public:
    TempFile() {
        m_path = std::filesystem::temp_directory_path() /
                 ("tamberlow_bench_" + std::to_string(::getpid()) + ".hex");
        std::ofstream(m_path, std::ios::binary) << Text();
    }
    ~TempFile() { std::filesystem::remove(m_path); }
    std::string Path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// What the download does after the reset: open, load, close, judge.
void BM_LoadFlashImageFromFile(benchmark::State& state) {
    const TempFile file;
    FlashImage image;
    for (auto _ : state) {
        image.Truncate(0);
        if (!image.Open(file.Path())) {
            state.SkipWithError("cannot open the temporary file");
            break;
        }
        const LoadResult load = image.LoadFlashImage();
        image.Close();
        const ImageCheck check = image.Check(load);
        if (load.size != kImageCapacity || check.verdict != ImageVerdict::Ok) {
            state.SkipWithError("the full image did not load whole");
            break;
        }
        benchmark::DoNotOptimize(check.layout.count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(Text().size()));
    state.counters["values"] = kImageCapacity;
}
BENCHMARK(BM_LoadFlashImageFromFile)->Unit(benchmark::kMillisecond);

// The same scan over text already in memory (the scanner alone, no file system).
void BM_LoadFromText(benchmark::State& state) {
    FlashImage image;
    for (auto _ : state) {
        image.Truncate(0);
        const LoadResult load = image.LoadFromText(Text());
        if (load.size != kImageCapacity) {
            state.SkipWithError("the full image did not load whole");
            break;
        }
        benchmark::DoNotOptimize(image.Data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(Text().size()));
}
BENCHMARK(BM_LoadFromText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamberlow

BENCHMARK_MAIN();
