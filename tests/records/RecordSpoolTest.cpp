// The spool on its own: how many records wait after a restart, a torn last line, and a
// bookmark that does not belong to this spool or this server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ServerFixture.h"
#include "station/RecordSpool.h"

namespace tamberlow::test {
namespace {

using station::RecordSpool;

class RecordSpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = std::filesystem::temp_directory_path() /
                   ("tamberlow_spool_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }
    // In a folder that does not exist yet: the spool makes it.
    std::string Path() const { return (m_folder / "state/tamberlow/record.jsonl").string(); }

    std::unique_ptr<RecordSpool> Open(const std::string& destination = "postgresql://db/a") {
        auto spool = std::make_unique<RecordSpool>(Path(), destination);
        std::string error;
        EXPECT_TRUE(spool->Open(error)) << error;
        return spool;
    }
    void Append(RecordSpool& spool, int count, int step = 1) {
        for (int i = 0; i < count; ++i, m_next += step) {
            std::string error;
            ASSERT_TRUE(spool.Append(station::ToJsonLine(MakeRecord(m_next)), error)) << error;
        }
    }

    std::filesystem::path m_folder;
    int m_next = 0;
};

TEST_F(RecordSpoolTest, WaitingRecordsSurviveRestartsAndTheBookmarkMovesOnlyOnConfirm) {
    {
        auto spool = Open();
        Append(*spool, 5);
        EXPECT_EQ(spool->Waiting(), 5u);
        const station::SpoolBatch first = spool->ReadWaiting(3);
        EXPECT_EQ(first.records.size(), 3u);
        spool->Confirm(first);
        EXPECT_EQ(spool->Waiting(), 2u);
        spool->ReadWaiting(10);  // read, never confirmed: the server did not answer
    }
    for (int restart = 0; restart < 3; ++restart) {
        auto spool = Open();
        EXPECT_EQ(spool->Waiting(), 2u) << "restart " << restart;
        const station::SpoolBatch rest = spool->ReadWaiting(10);
        ASSERT_EQ(rest.records.size(), 2u);
        EXPECT_EQ(rest.records[0].startUnixMs, MakeRecord(3).startUnixMs);
    }
    // The spool is this database's: another's is refused, naming both.
    RecordSpool other(Path(), "postgresql://db/b");
    std::string error;
    EXPECT_FALSE(other.Open(error));
    EXPECT_THAT(error, ::testing::AllOf(::testing::HasSubstr("is the spool of postgresql://db/a"),
                                        ::testing::HasSubstr("not for postgresql://db/b")));
    // A bookmark past the end (the spool was emptied): nothing waits.
    std::filesystem::resize_file(Path(), 0);
    EXPECT_EQ(Open()->Waiting(), 0u);
}

TEST_F(RecordSpoolTest, TornLastLineIsSkippedAndTheNextRecordStartsItsOwnLine) {
    {
        auto spool = Open();
        Append(*spool, 2);
    }
    std::ofstream(Path(), std::ios::app) << "{\"v\":1,\"id\":\"cut-off";  // a power cut
    auto spool = Open();
    Append(*spool, 1);
    EXPECT_EQ(spool->Waiting(), 4u);
    const station::SpoolBatch batch = spool->ReadWaiting(10);
    EXPECT_EQ(batch.lines, 4u);
    ASSERT_EQ(batch.unreadable.size(), 1u);
    EXPECT_EQ(batch.unreadable[0].number, 3);
    EXPECT_EQ(batch.unreadable[0].why, "not a whole record");
    ASSERT_EQ(batch.records.size(), 3u);
    EXPECT_EQ(batch.records[2].startUnixMs, MakeRecord(2).startUnixMs);
    spool->Confirm(batch);
    EXPECT_EQ(spool->Waiting(), 0u);
    EXPECT_EQ(Open()->Waiting(), 0u);
}

// A line longer than any record (zeros a power cut left in the spool) is one unreadable line,
// passed over without being held; the records after it are sent, and the bookmark moves past
// it.
TEST_F(RecordSpoolTest, ALineLongerThanAnyRecordIsPassedOver) {
    {
        auto spool = Open();
        Append(*spool, 1);
    }
    std::ofstream(Path(), std::ios::app) << std::string(3 * 1024 * 1024, '\0') << "\n";
    auto spool = Open();
    Append(*spool, 1);
    const station::SpoolBatch batch = spool->ReadWaiting(10);
    EXPECT_EQ(batch.lines, 3u);
    ASSERT_EQ(batch.unreadable.size(), 1u);
    EXPECT_EQ(batch.unreadable[0].number, 2);
    EXPECT_EQ(batch.unreadable[0].why, "longer than any record");
    ASSERT_EQ(batch.records.size(), 2u);
    EXPECT_EQ(batch.records[1].startUnixMs, MakeRecord(1).startUnixMs);
    EXPECT_EQ(batch.endOffset, static_cast<std::int64_t>(std::filesystem::file_size(Path())));
    spool->Confirm(batch);
    EXPECT_EQ(Open()->Waiting(), 0u);
}

// A spool emptied in place and written again (logrotate's copytruncate keeps the file):
// the bookmark's offset fits the new lines, but the record before it is not the one
// forwarded, so the spool is read from its start and the reason told once.
TEST_F(RecordSpoolTest, BookmarkIntoRewrittenFileIsNotTrusted) {
    m_next = 12;  // records of one shape: the new lines have the old lines' lengths
    {
        auto spool = Open();
        Append(*spool, 2, 12);
        ASSERT_TRUE(spool->Lock());
        spool->Confirm(spool->ReadWaiting(10));
    }
    std::filesystem::resize_file(Path(), 0);
    auto spool = Open();
    Append(*spool, 3, 12);
    ASSERT_TRUE(spool->Lock());
    const station::SpoolBatch batch = spool->ReadWaiting(10);
    EXPECT_EQ(batch.records.size(), 3u);
    EXPECT_THAT(batch.restarted, ::testing::HasSubstr("not the last one forwarded"));
    spool->Confirm(batch);
    EXPECT_EQ(spool->Waiting(), 0u);
    EXPECT_EQ(spool->ReadWaiting(10).lines, 0u);
    // The bookmark is a file of its user's alone.
    EXPECT_EQ(std::filesystem::status(spool->BookmarkPath()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace tamberlow::test
