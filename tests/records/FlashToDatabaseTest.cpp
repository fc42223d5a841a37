// `tamberlow-cli flash --record postgresql://...` with virtual boards (tamberlow-board
// processes, some failing): every field of every attempt reaches the table; a shift goes on
// while the server is away and everything arrives once it is back; a flash killed with
// records waiting leaves them to the next run; a wrong password is told at the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <libpq-fe.h>

#include <filesystem>
#include <fstream>

#include "ServerFixture.h"
#include "records/RecordDatabase.h"
#include "records/RecordFile.h"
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

std::vector<std::string> Lines(const std::vector<records::AttemptRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& record : records) {
        lines.push_back(records::ToJsonLine(record));
    }
    return lines;
}

TEST_F(FlashToDatabaseTest, EveryFieldOfEveryBoardsAttemptArrives) {
    const std::string image = WriteImage(Path("image.hex"));
    const auto boards = Boards({{}, {"--reject", "1:4"}, {}, {"--reject", "2"}});
    const ProcessResult run = Flash(boards, {SpoolPath(), Uri()}, image);
    EXPECT_EQ(run.exitCode, 6) << run.err;  // the second board rejected a block four times
    EXPECT_THAT(run.err, Not(HasSubstr("record:")));  // the server was there throughout

    const records::RecordFileContents spool = records::ReadRecordFile(SpoolPath());
    ASSERT_EQ(spool.records.size(), 4u);
    std::vector<std::string> outcomes;
    for (const auto& record : spool.records) {
        outcomes.push_back(record.outcome);
    }
    EXPECT_THAT(outcomes, UnorderedElementsAre("written", "written", "written", "rejected"));
    records::RecordDatabase database(Uri());
    std::string error;
    std::vector<records::AttemptRecord> stored;
    ASSERT_TRUE(database.Connect(error)) << error;
    ASSERT_TRUE(database.SelectRecords({}, stored, error)) << error;
    EXPECT_THAT(Lines(stored), ElementsAreArray(Lines(spool.records)));
}

TEST_F(FlashToDatabaseTest, ShiftGoesOnWhileTheServerIsAwayAndEveryRecordArrivesOnce) {
    const std::string image = WriteImage(Path("image.hex"));
    // Without a record file: the spool is in the user's state folder.
    std::map<std::string, std::string> env = {{"XDG_STATE_HOME", Path("state")}};
    // The database's own spool in the user's state folder, named for it.
    std::string spool;
    auto findSpool = [&] {
        for (const auto& entry :
             std::filesystem::directory_iterator(Path("state") + "/tamberlow/spool")) {
            if (entry.path().extension() == ".jsonl") {
                spool = entry.path().string();
            }
        }
    };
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
        for (const auto& record : records::ReadRecordFile(spool).records) {
            ids.push_back(record.id);
        }
        return ids;
    };

    EXPECT_EQ(flash(2).exitCode, 6);
    ASSERT_EQ(TableIds().size(), 2u);
    findSpool();
    ASSERT_THAT(spool, ::testing::EndsWith(".jsonl"));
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

// The password libpq takes from a URI, wherever it stands and however it is written, appears
// in no message of `flash` or `records` and in no file the run leaves; the files that name
// the server are the user's alone.
TEST_F(FlashToDatabaseTest, PasswordAppearsInNoMessageAndNoFile) {
    const std::string image = WriteImage(Path("image.hex"));
    const std::string user = "tester_" + Database();
    Query("CREATE ROLE " + user + " LOGIN PASSWORD 'pa?ss@w:rd/1'");
    Query("GRANT CREATE ON SCHEMA public TO " + user);
    const std::string server = "127.0.0.1:" + std::to_string(Server().Port()) + "/" + Database();
    struct Case {
        std::string uri;
        std::vector<std::string> secrets;  // as libpq reads them, and as written
        bool reached;                      // the password is right
    };
    const std::vector<Case> cases = {
        {"postgresql://" + user + ":pa%3Fss%40w%3Ard%2F1@" + server,
         {"pa?ss@w:rd/1", "pa%3Fss%40w%3Ard%2F1"}, true},
        {"postgresql://" + user + "@" + server + "?password=pa%3Fss%40w%3Ard%2F1",
         {"pa?ss@w:rd/1", "pa%3Fss%40w%3Ard%2F1"}, true},
        {"postgresql://" + user + ":pa?ss@" + server, {"pa?ss"}, false},
        {"postgres://" + user + ":pw:with:colons@" + server + "?sslmode=disable",
         {"pw:with:colons"}, false},
        {"postgresql://" + user + ":first-pw@" + server + "?password=second%26pw",
         {"first-pw", "second&pw", "second%26pw"}, false},
        // The client key's passphrase (libpq flags it as a secret, as it does the password).
        {"postgresql://" + user + ":pa%3Fss%40w%3Ard%2F1@" + server +
             "?sslmode=disable&sslpassword=KeyPassphrase123",
         {"KeyPassphrase123", "pa?ss@w:rd/1"}, true},
        {"postgresql://" + user + ":wrong-pw-4@" + server + "?sslpassword=Key%2DPass%2D9",
         {"wrong-pw-4", "Key-Pass-9", "Key%2DPass%2D9"}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.uri);
        const std::string state = Path("state" + std::to_string(i));
        ProcessOptions options;
        options.env = {{"XDG_STATE_HOME", state}};
        const auto boards = Boards({{}});
        const ProcessResult flash =
            RunProcess({TAMBERLOW_CLI_PATH, "flash", "--quiet", "--port", boards[0]->Port(),
                        "--record", c.uri, "--record", Path("run" + std::to_string(i) + ".jsonl"),
                        image},
                       options);
        EXPECT_EQ(flash.exitCode, 0) << flash.err;
        const ProcessResult records = RunProcess({TAMBERLOW_CLI_PATH, "records", c.uri});
        EXPECT_EQ(records.exitCode, c.reached ? 0 : 4) << records.err;
        EXPECT_THAT(flash.err + records.err + records.out,
                    HasSubstr("postgresql://" + user + (c.reached ? "" : ":***")));
        for (const std::string& secret : c.secrets) {
            EXPECT_THAT(flash.err, Not(HasSubstr(secret)));
            EXPECT_THAT(records.err + records.out, Not(HasSubstr(secret)));
            for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(""))) {
                if (!entry.is_regular_file()) {
                    continue;
                }
                std::ifstream in(entry.path());
                const std::string text((std::istreambuf_iterator<char>(in)), {});
                EXPECT_THAT(text, Not(HasSubstr(secret))) << entry.path();
            }
        }
    }
    // Every bookmark names a server: readable by its user alone.
    int bookmarks = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(""))) {
        if (entry.path().extension() == ".forwarded") {
            ++bookmarks;
            EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << entry.path();
        }
    }
    EXPECT_GE(bookmarks, 5);
    EXPECT_EQ(TableIds().size(), 3u);  // one board of each case with the right password
}

// A password libpq would cut in two (an '@' or '&' in it not percent-encoded: the rest
// taken for the host or a parameter, and quoted in libpq's messages) stops `flash` before
// any board (exit 2) and `records` (exit 4), with no part of it in a message or a file; a
// scheme in upper case is the same URI as in lower case, reaching the same server.
TEST_F(FlashToDatabaseTest, APasswordLibpqWouldMisreadIsRefusedAndTheSchemeIsReadInAnyCase) {
    const std::string image = WriteImage(Path("image.hex"));
    const std::string user = "tester_" + Database();
    Query("CREATE ROLE " + user + " LOGIN PASSWORD 'Secr@tPw9x'");
    Query("GRANT CREATE ON SCHEMA public TO " + user);
    const std::string server = "127.0.0.1:" + std::to_string(Server().Port()) + "/" + Database();
    const std::vector<std::string> misread = {
        "postgresql://" + user + ":Secr@tPw9x@" + server,
        "postgresql://" + user + "@" + server + "?password=Secr&tPw9x&sslmode=disable",
        "postgresql://" + user + "@" + server + "?sslpassword=Key&tPw9x",
    };
    ProcessOptions options;
    options.env = {{"XDG_STATE_HOME", Path("state")}};
    for (const std::string& uri : misread) {
        SCOPED_TRACE(uri);
        const std::string blocks = Path("blocks.txt");
        const auto boards = Boards({{"--record", blocks}});
        const ProcessResult flash = RunProcess(
            {TAMBERLOW_CLI_PATH, "flash", "--quiet", "--port", boards[0]->Port(), "--record", uri,
             image},
            options);
        EXPECT_EQ(flash.exitCode, 2) << flash.err;
        EXPECT_THAT(flash.err, AllOf(HasSubstr("no board was touched"), HasSubstr("%40"),
                                     Not(HasSubstr("tPw9x"))));
        const ProcessResult records = RunProcess({TAMBERLOW_CLI_PATH, "records", uri}, options);
        EXPECT_EQ(records.exitCode, 4) << records.err;
        EXPECT_THAT(records.err + records.out, AllOf(HasSubstr("%40"), Not(HasSubstr("tPw9x"))));
        std::ifstream in(blocks);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "") << "a board was written";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Path(""))) {
            if (entry.is_regular_file()) {
                std::ifstream file(entry.path());
                EXPECT_THAT(std::string(std::istreambuf_iterator<char>(file), {}),
                            Not(HasSubstr("tPw9x")))
                    << entry.path();
            }
        }
    }

    for (const std::string scheme : {"POSTGRESQL", "Postgres"}) {
        SCOPED_TRACE(scheme);
        const std::string uri = scheme + "://" + user + ":Secr%40tPw9x@" + server;
        const auto boards = Boards({{}});
        const ProcessResult flash = RunProcess(
            {TAMBERLOW_CLI_PATH, "flash", "--quiet", "--port", boards[0]->Port(), "--record", uri,
             image},
            options);
        EXPECT_EQ(flash.exitCode, 0) << flash.err;
        EXPECT_THAT(flash.err, Not(HasSubstr("tPw9x")));
        const ProcessResult records = RunProcess({TAMBERLOW_CLI_PATH, "records", uri}, options);
        EXPECT_EQ(records.exitCode, 0) << records.err;
        EXPECT_THAT(records.out, HasSubstr("Records of postgresql://" + user + ":***@127.0.0.1"));
    }
    EXPECT_EQ(TableIds().size(), 2u);
    // Both runs used the one spool of that database.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("state/tamberlow/spool")),
                            std::filesystem::directory_iterator{}),
              2);
}

// A record goes only to the database named when it was made: the default spool of one
// database is not sent to another, and a record file that is one database's spool is not
// taken for another's.
TEST_F(FlashToDatabaseTest, RecordsGoOnlyToTheDatabaseTheyWereMadeFor) {
    const std::string image = WriteImage(Path("image.hex"));
    const std::string other = Database() + "_b";
    Query("CREATE DATABASE " + other);
    const std::string otherUri = Server().AdminUri(other);
    std::vector<std::string> otherIds;
    auto otherTable = [&] {
        std::vector<std::string> ids;
        for (const auto& row : Server().Query("SELECT id FROM tamberlow_record ORDER BY seq", {},
                                              other)) {
            ids.push_back(row[0]);
        }
        return ids;
    };
    ProcessOptions options;
    options.env = {{"XDG_STATE_HOME", Path("state")}};
    auto flash = [&](const std::vector<std::string>& destinations) {
        const auto boards = Boards({{}});
        std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "flash", "--quiet", "--port",
                                            boards[0]->Port()};
        for (const std::string& destination : destinations) {
            command.insert(command.end(), {"--record", destination});
        }
        command.push_back(image);
        return RunProcess(command, options);
    };
    EXPECT_EQ(flash({Uri()}).exitCode, 0);
    EXPECT_EQ(flash({Uri()}).exitCode, 0);
    const ProcessResult toOther = flash({otherUri});
    EXPECT_EQ(toOther.exitCode, 0) << toOther.err;
    EXPECT_EQ(TableIds().size(), 2u);
    EXPECT_EQ(otherTable().size(), 1u);
    EXPECT_THAT(TableIds(), Not(::testing::Contains(otherTable()[0])));

    // A record file named beside a URI is that database's spool.
    const ProcessResult first = flash({SpoolPath(), Uri()});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    const ProcessResult refused = flash({SpoolPath(), otherUri});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.err, AllOf(HasSubstr(SpoolPath()), HasSubstr("/" + Database()),
                                   HasSubstr("no board was touched"),
                                   Not(HasSubstr(PostgresServer::kAdminPassword))));
    EXPECT_EQ(otherTable().size(), 1u);
    EXPECT_EQ(TableIds().size(), 3u);
}

// A bookmark this program cannot read (a newer program's layout naming another database,
// its own layout with one stray comma) stops the run before any board (exit 2), saying why
// and what to do: nothing of the spool goes to any database, and the bookmark is left as it
// was. Removed, as the message says, it lets the next run send the whole spool.
TEST_F(FlashToDatabaseTest, UnreadableBookmarkStopsTheRunAndItsRecordsWait) {
    const std::string image = WriteImage(Path("image.hex"));
    const std::string other = Database() + "_b";
    Query("CREATE DATABASE " + other);
    const std::string otherUri = Server().AdminUri(other);
    const std::string bookmarkPath = SpoolPath() + ".forwarded";
    auto bookmarkText = [&] {
        std::ifstream in(bookmarkPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_EQ(Flash(Boards({{}}), {SpoolPath(), Uri()}, image).exitCode, 0);
    ASSERT_EQ(TableIds().size(), 1u);
    std::string stray = bookmarkText();
    stray.replace(stray.find(",\"lines\""), 1, ",,");
    const std::string newer =
        R"({"tamberlow_spool":3,"destination":"postgresql://postgres@127.0.0.1:)" +
        std::to_string(Server().Port()) + "/" + other +
        R"(","file":{"device":1,"inode":2},"offset":0,"lines":0,"last_id":null})" + "\n";
    int made = 100;
    for (const std::string& unreadable : {newer, stray}) {
        SCOPED_TRACE(unreadable);
        std::ofstream(bookmarkPath, std::ios::binary | std::ios::trunc) << unreadable;
        std::ofstream(SpoolPath(), std::ios::app)
            << records::ToJsonLine(MakeRecord(made++)) << "\n";  // a record that waits
        for (const std::string& uri : {otherUri, Uri()}) {
            const ProcessResult run = Flash(Boards({{}}), {SpoolPath(), uri}, image);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            EXPECT_THAT(run.err, AllOf(HasSubstr(bookmarkPath), HasSubstr("cannot be read"),
                                       HasSubstr("remove the bookmark"),
                                       HasSubstr("no board was touched"),
                                       Not(HasSubstr(PostgresServer::kAdminPassword))));
            EXPECT_EQ(bookmarkText(), unreadable);
        }
    }
    EXPECT_EQ(TableIds().size(), 1u);
    EXPECT_EQ(Server().Query("SELECT count(*) FROM pg_tables WHERE tablename = 'tamberlow_record'",
                             {}, other)[0][0],
              "0");
    EXPECT_EQ(SpoolIds().size(), 3u);

    std::filesystem::remove(bookmarkPath);
    const ProcessResult next = Flash(Boards({{}}), {SpoolPath(), Uri()}, image);
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
    EXPECT_EQ(TableIds().size(), 4u);
}

// The table locked by another connection for longer than a run: the board is written, the
// run ends within its 3 s close, and says that the server did not answer in time.
TEST_F(FlashToDatabaseTest, LockedTableHoldsTheRunNoLongerThanItsClose) {
    const std::string image = WriteImage(Path("image.hex"));
    {
        records::RecordDatabase owner(Uri());
        std::string error;
        ASSERT_TRUE(owner.Connect(error)) << error;
    }
    std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(Uri().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK) << PQerrorMessage(holder.get());
    ASSERT_EQ(PQsendQuery(holder.get(), "BEGIN; LOCK TABLE tamberlow_record IN ACCESS "
                                        "EXCLUSIVE MODE; SELECT pg_sleep(60); COMMIT"),
              1);
    ASSERT_TRUE(WaitFor([&] {
        return Query("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                     "WHERE c.relname = 'tamberlow_record' AND l.mode = 'AccessExclusiveLock' "
                     "AND l.granted")[0][0] == "1";
    }));
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult run = Flash(Boards({{}}), {SpoolPath(), Uri()}, image);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Its 3 s wait for the server at the start, the board, its 3 s close: far from the 60 s
    // the lock lasts (slack for a slow, sanitized build).
    EXPECT_LT(took, std::chrono::seconds(20)) << run.err;
    EXPECT_THAT(run.err, HasSubstr("did not answer"));
    EXPECT_THAT(run.err, HasSubstr("1 record waits in " + SpoolPath()));
    EXPECT_THAT(run.err, Not(HasSubstr("still trying to reach")));
    EXPECT_EQ(SpoolIds().size(), 1u);
    // The holder's statement cancelled: its transaction and its lock end.
    PGcancel* cancel = PQgetCancel(holder.get());
    char reason[256];
    EXPECT_EQ(PQcancel(cancel, reason, sizeof reason), 1) << reason;
    PQfreeCancel(cancel);
    holder.reset();
    const ProcessResult next = Flash(Boards({{}}), {SpoolPath(), Uri()}, image);
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
}

}  // namespace
}  // namespace tamberlow::test
