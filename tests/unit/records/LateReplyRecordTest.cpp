// The attempt record's late_reply_ms: the median lateness of the replies when the engine
// judged them late, null otherwise, through the record's line and back.
#include <gtest/gtest.h>

#include <string>

#include "records/AttemptRecord.h"
#include "records/AttemptRecorder.h"

namespace tamberlow::records {
namespace {

AttemptRecord RecordOf(const LateReplies& late) {
    RecordRun run;
    run.station = "bench-3";
    run.version = "1.0.0.1";
    DownloadOutcome download;
    download.end = DownloadEnd::Written;
    download.blockCount = 512;
    download.lateReplies = late;
    return MakeAttemptRecord(run, {"1-1.4", "/dev/ttyUSB0", "FT4ZK9AB"}, 1'797'000'000'000, 25'000,
                             &download, "written", {0, "Flash Writing이 완료되었습니다.", ""}, 0);
}

TEST(LateReplyRecordTest, TheMedianWhenLateElseNull) {
    struct Case {
        const char* name;
        LateReplies late;
        int lateReplyMs;
        const char* field;
    };
    const Case cases[] = {
        {"late", {16, 16, 21, 512, 10'752, true}, 21, "\"late_reply_ms\":21,\"duration_ms\":"},
        // Measured but not late (a board's page write): not recorded as late.
        {"on time", {16, 0, 6, 512, 3'072, false}, -1, "\"late_reply_ms\":null,\"duration_ms\":"},
        {"not judged", {}, -1, "\"late_reply_ms\":null,\"duration_ms\":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AttemptRecord record = RecordOf(c.late);
        EXPECT_EQ(record.lateReplyMs, c.lateReplyMs);
        const std::string line = ToJsonLine(record);
        EXPECT_NE(line.find(c.field), std::string::npos) << line;
        const std::optional<AttemptRecord> back = ParseJsonLine(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(back->lateReplyMs, c.lateReplyMs);
    }
}

TEST(LateReplyRecordTest, ALineWithoutTheFieldReadsAsNotLate) {
    std::string line = ToJsonLine(RecordOf({16, 16, 21, 512, 10'752, true}));
    const std::string field = "\"late_reply_ms\":21,";
    line.erase(line.find(field), field.size());
    const std::optional<AttemptRecord> back = ParseJsonLine(line);
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(back->lateReplyMs, -1);
    EXPECT_EQ(back->blocks, 512);
}

}  // namespace
}  // namespace tamberlow::records
