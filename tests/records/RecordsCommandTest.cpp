// `tamberlow-cli records` from a record file and from the database it was forwarded to: the
// same figures, whatever the filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "support/ChildProcess.h"

namespace tamberlow::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using RecordsCommandTest = DatabaseCase;

// Two images, four slots, two days, some failures; forwarded to this case's database.
std::vector<station::AttemptRecord> Shift() {
    std::vector<station::AttemptRecord> records;
    for (int n = 0; n < 30; ++n) {
        station::AttemptRecord r = MakeRecord(n, n % 7 == 3 ? "no_reply"
                                                 : n % 11 == 5 ? "rejected"
                                                               : "written");
        r.startUnixMs = 1'781'049'600'000 + static_cast<std::int64_t>(n) * 3'600'000 - 7'200'000;
        r.endUnixMs = r.startUnixMs + r.durationMs;
        records.push_back(r);
    }
    return records;
}

TEST_F(RecordsCommandTest, FileAndDatabaseGiveTheSameReport) {
    const std::vector<station::AttemptRecord> records = Shift();
    {
        station::DatabaseRecordSink sink(Options(Uri()));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        for (const auto& record : records) {
            ASSERT_TRUE(sink.Append(record, error)) << error;
        }
        ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    }
    // 1'781'049'600'000 is 2026-06-10T00:00:00Z: the shift starts two hours before it.
    const std::vector<std::vector<std::string>> filters = {
        {}, {"--since", "2026-06-10"}, {"--image", "B71C"}, {"--since", "2026-06-10",
        "--image", "3f2a"}, {"--image", "0123"}};
    for (const auto& filter : filters) {
        SCOPED_TRACE(::testing::PrintToString(filter));
        for (const bool json : {true, false}) {
            std::vector<std::string> fromFile = {TAMBERLOW_CLI_PATH, "records"};
            fromFile.insert(fromFile.end(), filter.begin(), filter.end());
            if (json) {
                fromFile.push_back("--json");
            }
            std::vector<std::string> fromDatabase = fromFile;
            fromFile.push_back(SpoolPath());
            fromDatabase.push_back(Uri());
            const ProcessResult file = RunProcess(fromFile);
            const ProcessResult database = RunProcess(fromDatabase);
            ASSERT_EQ(file.exitCode, 0) << file.err;
            ASSERT_EQ(database.exitCode, 0) << database.err;
            if (json) {
                EXPECT_EQ(file.out, database.out);
            } else {
                // The same but for the heading, which names the source (without password).
                const auto body = [](const std::string& text) {
                    return text.substr(text.find('\n'));
                };
                EXPECT_EQ(body(file.out), body(database.out));
                EXPECT_THAT(database.out, Not(HasSubstr(PostgresServer::kAdminPassword)));
                EXPECT_THAT(database.out, HasSubstr("postgresql://postgres:***@127.0.0.1"));
            }
        }
    }
    // The figures themselves: 30 attempts, failures at n % 7 == 3 or n % 11 == 5.
    const ProcessResult all = RunProcess({TAMBERLOW_CLI_PATH, "records", "--json", Uri()});
    EXPECT_THAT(all.out, HasSubstr("\"attempts\":30,\"written\":23,\"failed\":7,\"yield\":0.7667"));
    const ProcessResult text = RunProcess({TAMBERLOW_CLI_PATH, "records", SpoolPath()});
    EXPECT_THAT(text.out, HasSubstr("30 attempts from 2026-06-09T22:00:00.000Z to "
                                    "2026-06-11T03:00:00.000Z (UTC): 23 written, 7 failed, "
                                    "yield 76.7 %"));
    EXPECT_THAT(text.out, HasSubstr("\n2026-06-09      " "        2        2        0  100.0 %"));
    EXPECT_THAT(text.out, HasSubstr("\n2026-06-10      " "       24       18        6   75.0 %"));
    EXPECT_THAT(text.out, HasSubstr("\n3f2aaaaaaaaa    " "       15       12        3   80.0 %"));
}

TEST_F(RecordsCommandTest, SourceThatCannotBeReadIsExitFourWithoutThePassword) {
    const std::vector<std::vector<std::string>> cases = {
        {Server().Uri("postgres", "not-the-password", Database()), "password authentication"},
        {Path("missing.jsonl"), "missing.jsonl: No such file or directory"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = RunProcess({TAMBERLOW_CLI_PATH, "records", c[0]});
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_THAT(result.err, HasSubstr(c[1]));
        EXPECT_THAT(result.err, Not(HasSubstr("not-the-password")));
    }
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"--since", "2026-02-30"}, {"--image", "xyz"}}) {
        std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "records"};
        command.insert(command.end(), usage.begin(), usage.end());
        command.push_back(SpoolPath());
        EXPECT_EQ(RunProcess(command).exitCode, 2) << usage[1];
    }
}

}  // namespace
}  // namespace tamberlow::test
