// The attempt record's line, both ways: ToJsonLine for one record, ParseJsonLine for one
// line, and ReadRecordText over a record file's text of many lines. The goal: a report
// reads 1,000,000 lines in well under 10 s, so one line must take well under 10 us.
#include <benchmark/benchmark.h>

#include <string>

#include "records/AttemptRecord.h"
#include "records/RecordFile.h"

namespace tamberlow::records {
namespace {

// A typical record: Korean message and operator, every number set, a named slot.
AttemptRecord TypicalRecord(int n) {
    AttemptRecord r;
    r.id = "0f8e2d3c-4b5a-4697-8877-" + std::to_string(665544332211LL + n);
    r.station = "line3-station";
    r.operatorName = "김민수";
    r.slot = "1-1.4";
    r.port = "/dev/ttyUSB3";
    r.serial = "A50285BI";
    r.imagePath = "/srv/firmware/board-a/release-2026-12/sample.hex";
    r.imageSize = 30380;
    r.imageSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    r.startUnixMs = 1781605812345 + n * 4000LL;
    r.endUnixMs = r.startUnixMs + 3657;
    r.outcome = "rejected";
    r.exitCode = 6;
    r.message = "오류 : 보드에 문제가 있을 수 있습니다";
    r.detail = "the block at offset 4096 was rejected 4 times in a row";
    r.blocks = 118;
    r.bytesAccepted = 4096;
    r.resends = 3;
    r.failedOffset = 4096;
    r.lateReplyMs = 15;
    r.durationMs = 3657;
    r.version = "1.0.0.1";
    r.slotName = "3";
    r.label = "SN-0042";
    return r;
}

void BM_ToJsonLine(benchmark::State& state) {
    const AttemptRecord record = TypicalRecord(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ToJsonLine(record));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToJsonLine);

void BM_ParseJsonLine(benchmark::State& state) {
    const std::string line = ToJsonLine(TypicalRecord(0));
    for (auto _ : state) {
        std::optional<AttemptRecord> record = ParseJsonLine(line);
        if (!record) {
            state.SkipWithError("the line was refused");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseJsonLine);

// A record file of 100,000 lines read whole, as `records` reads one: items are lines.
void BM_ReadRecordText(benchmark::State& state) {
    constexpr int kLines = 100'000;
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        text += ToJsonLine(TypicalRecord(i));
        text += '\n';
    }
    for (auto _ : state) {
        const RecordFileContents contents = ReadRecordText(text);
        if (contents.records.size() != kLines) {
            state.SkipWithError("lines were refused");
            break;
        }
        benchmark::DoNotOptimize(contents.records.data());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadRecordText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamberlow::records

BENCHMARK_MAIN();
