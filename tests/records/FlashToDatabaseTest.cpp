// `tamberlow-cli flash --record postgresql://...` with virtual boards (tamberlow-board
// processes, some failing): every field of every attempt reaches the table; a shift goes on
// while the server is away and everything arrives once it is back; a flash killed with
// records waiting leaves them to the next run; a wrong password is told at the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "ServerFixture.h"
#include "station/RecordDatabase.h"
#include "station/RecordFile.h"
#include "support/ChildProcess.h"

namespace tamberlow::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using FlashToDatabaseTest = DatabaseCase;

// A tamberlow-board process on its pseudo-terminal.
class BoardProcess {
public:
    explicit BoardProcess(std::vector<std::string> options) {
        std::vector<std::string> command{TAMBERLOW_BOARD_PROGRAM, "--quiet"};
        command.insert(command.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(command);
        m_port = m_process->FirstLine(std::chrono::seconds(5));
    }
    const std::string& Port() const { return m_port; }

private:
    std::unique_ptr<ChildProcess> m_process;
    std::string m_port;
};

// Blocks of 16, 300, 1 and 40 payload bytes: 365 bytes in four blocks.
std::string WriteImage(const std::string& path) {
    const int lengths[] = {16, 300, 1, 40};
    std::string text;
    for (int b = 0; b < 4; ++b) {
        const int length = lengths[b];
        const std::vector<int> bytes = [&] {
            std::vector<int> v = {length >> 8, length & 0xFF};
            for (int i = 0; i < length; ++i) {
                v.push_back((b * 31 + i) & 0xFF);
            }
            return v;
        }();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            char value[4];
            std::snprintf(value, sizeof value, "%02X", bytes[i]);
            text += value;
            text += (i % 16 == 15) ? "\n" : " ";
        }
    }
    std::ofstream(path) << text << "\n";
    return path;
}

// `flash` on these boards, recording to `destinations`.
ProcessResult Flash(const std::vector<std::unique_ptr<BoardProcess>>& boards,
                    const std::vector<std::string>& destinations, const std::string& image) {
    std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "flash", "--quiet",
                                        "--operator", "이 작업자"};
    for (const auto& board : boards) {
        command.insert(command.end(), {"--port", board->Port()});
    }
    for (const std::string& destination : destinations) {
        command.insert(command.end(), {"--record", destination});
    }
    command.push_back(image);
    return RunProcess(command);
}

std::vector<std::unique_ptr<BoardProcess>> Boards(
    const std::vector<std::vector<std::string>>& options) {
    std::vector<std::unique_ptr<BoardProcess>> boards;
    for (const auto& option : options) {
        boards.push_back(std::make_unique<BoardProcess>(option));
    }
    return boards;
}

std::vector<std::string> Lines(const std::vector<station::AttemptRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& record : records) {
        lines.push_back(station::ToJsonLine(record));
    }
    return lines;
}

TEST_F(FlashToDatabaseTest, EveryFieldOfEveryBoardsAttemptArrives) {
    const std::string image = WriteImage(Path("image.hex"));
    const auto boards = Boards({{}, {"--reject", "1:4"}, {}, {"--reject", "2"}});
    const ProcessResult run = Flash(boards, {SpoolPath(), Uri()}, image);
    EXPECT_EQ(run.exitCode, 6) << run.err;  // the second board rejected a block four times
    EXPECT_THAT(run.err, Not(HasSubstr("record:")));  // the server was there throughout

    const station::RecordFileContents spool = station::ReadRecordFile(SpoolPath());
    ASSERT_EQ(spool.records.size(), 4u);
    std::vector<std::string> outcomes;
    for (const auto& record : spool.records) {
        outcomes.push_back(record.outcome);
    }
    EXPECT_THAT(outcomes, UnorderedElementsAre("written", "written", "written", "rejected"));
    station::RecordDatabase database(Uri());
    std::string error;
    std::vector<station::AttemptRecord> stored;
    ASSERT_TRUE(database.Connect(error)) << error;
    ASSERT_TRUE(database.SelectRecords({}, stored, error)) << error;
    EXPECT_THAT(Lines(stored), ElementsAreArray(Lines(spool.records)));
}

TEST_F(FlashToDatabaseTest, ShiftGoesOnWhileTheServerIsAwayAndEveryRecordArrivesOnce) {
    const std::string image = WriteImage(Path("image.hex"));
    // Without a record file: the spool is in the user's state folder.
    std::map<std::string, std::string> env = {{"XDG_STATE_HOME", Path("state")}};
    const std::string spool = Path("state") + "/tamberlow/record.jsonl";
    auto flash = [&](int boardCount) {
        std::vector<std::vector<std::string>> boardOptions(static_cast<std::size_t>(boardCount));
        boardOptions.back() = {"--reject", "3:4"};  // one board of each run fails
        const auto boards = Boards(boardOptions);
        std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "flash", "--quiet"};
        for (const auto& board : boards) {
            command.insert(command.end(), {"--port", board->Port()});
        }
        command.insert(command.end(), {"--record", Uri(), image});
        ProcessOptions options;
        options.env = env;
        return RunProcess(command, options);
    };
    auto spoolIds = [&] {
        std::vector<std::string> ids;
        for (const auto& record : station::ReadRecordFile(spool).records) {
            ids.push_back(record.id);
        }
        return ids;
    };

    EXPECT_EQ(flash(2).exitCode, 6);
    ASSERT_EQ(TableIds().size(), 2u);
    Server().Stop();
    for (int run = 0; run < 2; ++run) {
        const ProcessResult away = flash(3);
        EXPECT_EQ(away.exitCode, 6) << "the boards were flashed as ever";
        EXPECT_THAT(away.err, HasSubstr("tamberlow-cli: record: cannot reach postgresql://"
                                        "postgres:***@127.0.0.1"));
        EXPECT_THAT(away.err, HasSubstr(std::to_string(3 * (run + 1)) + " records wait in " +
                                        spool));
        EXPECT_THAT(away.err, Not(HasSubstr(PostgresServer::kAdminPassword)));
    }
    Server().Start();
    ASSERT_EQ(TableIds().size(), 2u);
    const ProcessResult back = flash(1);
    EXPECT_THAT(back.err, Not(HasSubstr("wait")));
    EXPECT_THAT(TableIds(), ElementsAreArray(spoolIds()));
    EXPECT_EQ(TableIds().size(), 2u + 6u + 1u);
}

TEST_F(FlashToDatabaseTest, KilledFlashLeavesItsWaitingRecordsToTheNextRun) {
    const std::string image = WriteImage(Path("image.hex"));
    Server().Stop();
    {
        // Two boards written at once, one that never answers its last block: the flash
        // waits for it (8 s) while the other two records wait in the spool, and is killed.
        const auto boards = Boards({{}, {}, {"--silent-from", "3"}});
        std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "flash", "--quiet"};
        for (const auto& board : boards) {
            command.insert(command.end(), {"--port", board->Port()});
        }
        command.insert(command.end(), {"--record", SpoolPath(), "--record", Uri(), image});
        ChildProcess flash(command);
        ASSERT_TRUE(WaitFor([&] { return SpoolIds().size() == 2; }, std::chrono::seconds(20)));
        flash.Signal(SIGKILL);
        EXPECT_EQ(flash.Finish().exitCode, 128 + SIGKILL);
    }
    Server().Start();
    const auto boards = Boards({{}});
    const ProcessResult next = Flash(boards, {SpoolPath(), Uri()}, image);
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(SpoolIds().size(), 3u);
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
}

TEST_F(FlashToDatabaseTest, WrongPasswordIsToldAtStartAndTheRecordsAreKept) {
    const std::string image = WriteImage(Path("image.hex"));
    const auto boards = Boards({{}, {}});
    const ProcessResult run =
        Flash(boards, {SpoolPath(), Server().Uri("postgres", "guessed-wrong", Database())}, image);
    EXPECT_EQ(run.exitCode, 0) << "the boards are written all the same";
    EXPECT_THAT(run.err, AllOf(HasSubstr("record: cannot reach postgresql://postgres:***@"),
                               HasSubstr("password authentication failed for user \"postgres\""),
                               HasSubstr("2 records wait in " + SpoolPath()),
                               Not(HasSubstr("guessed-wrong"))));
    EXPECT_EQ(SpoolIds().size(), 2u);
    // With the right password, the next run sends them.
    const ProcessResult right = Flash(Boards({{}}), {SpoolPath(), Uri()}, image);
    EXPECT_EQ(right.exitCode, 0) << right.err;
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
    EXPECT_EQ(TableIds().size(), 3u);
}

TEST_F(FlashToDatabaseTest, RecordTakesOneFileAndOneUriAtMost) {
    const std::string image = WriteImage(Path("image.hex"));
    for (const auto& destinations : std::vector<std::vector<std::string>>{
             {Path("a.jsonl"), Path("b.jsonl")}, {Uri(), Uri()}}) {
        const ProcessResult run = Flash(Boards({{}}), destinations, image);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_THAT(run.err, HasSubstr("--record takes one file and one postgresql:// URI"));
    }
}

}  // namespace
}  // namespace tamberlow::test
