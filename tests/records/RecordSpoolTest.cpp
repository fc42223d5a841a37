// The spool on its own: how many records wait after a restart, a torn last line, and a
// bookmark that does not belong to this spool or this server, or cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ServerFixture.h"
#include "records/RecordSpool.h"

namespace tamberlow::test {
namespace {

using records::RecordSpool;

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
            ASSERT_TRUE(spool.Append(records::ToJsonLine(MakeRecord(m_next)), error)) << error;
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
        const records::SpoolBatch first = spool->ReadWaiting(3);
        EXPECT_EQ(first.records.size(), 3u);
        spool->Confirm(first);
        EXPECT_EQ(spool->Waiting(), 2u);
        spool->ReadWaiting(10);  // read, never confirmed: the server did not answer
    }
    for (int restart = 0; restart < 3; ++restart) {
        auto spool = Open();
        EXPECT_EQ(spool->Waiting(), 2u) << "restart " << restart;
        const records::SpoolBatch rest = spool->ReadWaiting(10);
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
    const records::SpoolBatch batch = spool->ReadWaiting(10);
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
    const records::SpoolBatch batch = spool->ReadWaiting(10);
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
    const records::SpoolBatch batch = spool->ReadWaiting(10);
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

// The bookmark names the file it points into. A new file put in the spool's place, whose
// line just before the bookmark's offset is the last one forwarded (the same record, copied
// over) or, where the bookmark names no record, a line that is no record either, fits every
// other check: it is sent from its start all the same, since the records before that line
// were never sent.
TEST_F(RecordSpoolTest, BookmarkIntoAnotherFileIsNotTrustedWhateverLinesItHas) {
    const auto line = [](int n) { return records::ToJsonLine(MakeRecord(n)); };
    struct Case {
        const char* name;
        std::vector<std::string> forwarded;  // the file the bookmark was left for
        std::vector<std::string> replaced;   // the new file: its lines up to the offset
                                             // have the same lengths
        std::vector<int> sent;               // the records read from the new file
    };
    // Records of one shape (MakeRecord(12 * k)): their lines have one length. Each record
    // has an id of its own: the last one forwarded is copied as it is.
    const std::string last = line(24);
    const std::vector<Case> cases = {
        {"the last id copied", {line(12), last}, {line(36), last, line(48)}, {36, 24, 48}},
        {"no last id", {line(12), "no record, line A"}, {line(36), "no record, line B",
                                                          line(48)},
         {36, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(std::filesystem::path(Path()).parent_path());
        auto write = [](const std::string& path, const std::vector<std::string>& lines) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const std::string& text : lines) {
                out << text << "\n";
            }
        };
        write(Path(), c.forwarded);
        {
            auto spool = Open();
            ASSERT_TRUE(spool->Lock());
            const records::SpoolBatch batch = spool->ReadWaiting(10);
            ASSERT_EQ(batch.lines, c.forwarded.size());
            spool->Confirm(batch);
        }
        for (std::size_t i = 0; i < c.forwarded.size(); ++i) {
            ASSERT_EQ(c.replaced[i].size(), c.forwarded[i].size()) << "line " << i;
        }
        write(Path() + ".new", c.replaced);
        std::filesystem::rename(Path() + ".new", Path());

        auto spool = Open();
        ASSERT_TRUE(spool->Lock());
        const records::SpoolBatch batch = spool->ReadWaiting(10);
        std::vector<std::int64_t> sent, expected;
        for (const records::AttemptRecord& record : batch.records) {
            sent.push_back(record.startUnixMs);
        }
        for (const int n : c.sent) {
            expected.push_back(MakeRecord(n).startUnixMs);
        }
        EXPECT_EQ(sent, expected);
        EXPECT_THAT(batch.restarted, ::testing::HasSubstr("another file"));
    }
}

// A bookmark this program cannot read (a newer program's layout, its own layout with a
// stray comma, the zeros of a damaged disk) may name another database: whose records the
// spool holds is not known. A spool open meanwhile sends nothing, a new Open refuses it,
// saying why and what to do, and the bookmark is never overwritten; removed, as the refusal
// says, the whole spool waits to be sent.
TEST_F(RecordSpoolTest, UnreadableBookmarkIsNeverOverwrittenAndItsSpoolWaits) {
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> bookmark;  // from the one written
        std::string why;
    };
    const std::vector<Case> cases = {
        {"newer layout",
         [](const std::string&) {
             return std::string(R"({"tamberlow_spool":3,"destination":"postgresql://db/b",)"
                                R"("file":{"device":1,"inode":2},"offset":0,"lines":0,)"
                                R"("last_id":null,"shards":[]})") + "\n";
         },
         "layout 3"},
        {"stray comma",
         [](std::string text) {
             return text.replace(text.find(",\"lines\""), 1, ",,");
         },
         "cannot be read"},
        {"zeros", [](const std::string& text) { return std::string(text.size(), '\0'); },
         "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder);
        auto spool = Open();
        Append(*spool, 2);
        ASSERT_TRUE(spool->Lock());
        spool->Confirm(spool->ReadWaiting(10));
        Append(*spool, 1);
        std::string text;
        {
            std::ifstream in(spool->BookmarkPath(), std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string unreadable = c.bookmark(text);
        std::ofstream(spool->BookmarkPath(), std::ios::binary | std::ios::trunc) << unreadable;
        auto bookmarkText = [&] {
            std::ifstream in(spool->BookmarkPath(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };

        // The forwarder that has the spool open: nothing read, nothing confirmed.
        const records::SpoolBatch batch = spool->ReadWaiting(10);
        EXPECT_EQ(batch.lines, 0u);
        spool->Confirm(batch);
        spool->Unlock();
        EXPECT_EQ(bookmarkText(), unreadable);

        // A new run: refused, the bookmark named with why and what to do.
        RecordSpool again(Path(), "postgresql://db/a");
        std::string error;
        EXPECT_FALSE(again.Open(error));
        EXPECT_THAT(error, ::testing::AllOf(::testing::HasSubstr(spool->BookmarkPath()),
                                            ::testing::HasSubstr(c.why),
                                            ::testing::HasSubstr("remove the bookmark")));
        EXPECT_EQ(bookmarkText(), unreadable);

        std::filesystem::remove(spool->BookmarkPath());
        EXPECT_EQ(Open()->Waiting(), 3u);
    }
}

}  // namespace
}  // namespace tamberlow::test
