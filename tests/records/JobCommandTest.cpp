// `tamberlow-cli job ...` as a process against a real PostgreSQL server: the owner's round
// (publish, list, show, limit, retire) in text and JSON, and each refusal with its message,
// its exit code and nothing stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "../cli/JsonCheck.h"
#include "ServerFixture.h"
#include "os/Libpq.h"
#include "os/Sha256.h"
#include "records/RecordDatabase.h"
#include "support/ChildProcess.h"

namespace tamberlow::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class JobCommandTest : public DatabaseCase {
protected:
    void SetUp() override {
        DatabaseCase::SetUp();
        std::filesystem::create_directories(Path("jobs"));
        std::filesystem::copy_file(TAMBERLOW_SAMPLE_IMAGE, Path("jobs/sample.hex"));
        m_image = FileBytes(Path("jobs/sample.hex"));
        m_sha256 = os::Sha256Hex(m_image);
        m_job = WriteJob("line3.job", m_sha256);
    }

    // A job file in the case's jobs/ folder naming sample.hex (relative to the job's folder).
    std::string WriteJob(const std::string& name, const std::string& sha256) {
        const std::string path = Path("jobs/" + name);
        std::ofstream(path) << "# line 3\nimage = sample.hex\nsha256 = " << sha256
                            << "\noperator = 김민지\n";
        return path;
    }

    // tamberlow-cli job ARGS..., run in the test's folder, not the job's.
    ProcessResult Job(std::vector<std::string> args) {
        args.insert(args.begin(), {TAMBERLOW_CLI_PATH, "job"});
        return RunProcess(args);
    }

    std::string Revisions() const {
        return Query("SELECT count(*) FROM tamberlow_job_revision")[0][0];
    }

    std::string m_image;
    std::string m_sha256;
    std::string m_job;
};

// The owner's round. Publish stores the job file's text and the image's exact bytes; list,
// show, limit and retire say what the database holds, as text and as one JSON object.
TEST_F(JobCommandTest, OwnersRoundInTextAndJson) {
    ProcessResult r = Job({"list", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No jobs.\n");

    const std::string size = std::to_string(m_image.size());
    r = Job({"publish", "--line", "L3", "--limit", "3", m_job, Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "line L3: revision 1 published: sample.hex (" + size + " bytes, SHA-256 " +
                         m_sha256 + "); 0 / 3 written; a new count begins\n");
    EXPECT_THAT(Query("SELECT job_text, image_name, encode(sha256(image), 'hex'), "
                      "octet_length(image), unit_limit FROM tamberlow_job_revision"),
                ::testing::ElementsAre(
                    ::testing::ElementsAre(FileBytes(m_job), "sample.hex", m_sha256, size, "3")));

    r = Job({"publish", "--json", "--line", "L3", m_job, Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"line\":\"L3\",\"revision\":2,\"first_revision\":1,\"limit\":3,"
              "\"written\":0,\"new_count\":false,\"image\":\"sample.hex\","
              "\"image_sha256\":\"" +
                  m_sha256 + "\",\"image_size\":" + size + "}\n");

    r = Job({"list", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, AllOf(HasSubstr("LINE"),
                             HasSubstr("\nL3            2    0 / 3             0"
                                       "        sample.hex                "),
                             HasSubstr(" by postgres\n")));
    r = Job({"list", "--json", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, AllOf(HasSubstr("{\"lines\":[{\"line\":\"L3\",\"revision\":2,\"limit\":3,"
                                       "\"written\":0,\"claimed\":0,\"retired_at\":null,"
                                       "\"image\":\"sample.hex\",\"image_sha256\":\"" +
                                       m_sha256 + "\",\"image_size\":" + size),
                             HasSubstr("\"published_by\":\"postgres\",\"revisions\":2}]}\n")));

    r = Job({"limit", "--line", "L3", "5", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "line L3: limit 5; 0 written, 0 claimed now\n");
    r = Job({"limit", "--json", "--line", "L3", "none", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"line\":\"L3\",\"limit\":null,\"written\":0,\"claimed\":0}\n");
    EXPECT_EQ(Query("SELECT unit_limit IS NULL FROM tamberlow_job")[0][0], "t");

    r = Job({"show", "--line", "L3", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out,
                AllOf(HasSubstr("line L3: revision 2; 0 written, 0 claimed now; lease "
                                "900 s\n* revision 2: sample.hex (" +
                                size + " bytes, SHA-256 " + m_sha256 + "), limit 3, published "),
                      HasSubstr("\n  revision 1: sample.hex")));

    r = Job({"retire", "--line", "L3", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "line L3: job retired at revision 2; 0 written; 0 claimed still (boards "
              "under way finish and count)\n");
    r = Job({"show", "--json", "--line", "L3", Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, AllOf(HasSubstr("{\"line\":\"L3\",\"limit\":null,\"written\":0,"
                                       "\"claimed\":0,\"written_late\":0,\"retired_at\":\"20"),
                             HasSubstr("\"retired_by\":\"postgres\",\"lease_s\":900,\"revisions\":"
                                       "[{\"revision\":2,\"image\":\"sample.hex\""),
                             HasSubstr("\"current\":true,\"in_count\":true},{\"revision\":1,")));

    // A publish after the retire begins a new count.
    r = Job({"publish", "--line", "L3", m_job, Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("line L3: revision 3 published: "));
    EXPECT_THAT(r.out, HasSubstr("; 0 written; a new count begins\n"));
}

// Each refusal: its message after "tamberlow-cli job: ", its exit code, nothing stored or
// changed, and no password in what is printed.
TEST_F(JobCommandTest, RefusalsSayWhyAndStoreNothing) {
    // L3: limit 2, one board written and one unit held now.
    ASSERT_EQ(Job({"publish", "--line", "L3", "--limit", "2", m_job, Uri()}).exitCode, 0);
    ASSERT_EQ(Job({"publish", "--line", "L4", m_job, Uri()}).exitCode, 0);
    ASSERT_EQ(Job({"retire", "--line", "L4", Uri()}).exitCode, 0);
    Query(
        "SELECT tamberlow_job_settle(unit, 'a0000000-0000-4000-8000-000000000001', 'written', "
        "NULL, 'rec-1') FROM tamberlow_job_claim('L3', 'pc-1', '1-1.1', "
        "'a0000000-0000-4000-8000-000000000001')");
    Query(
        "SELECT tamberlow_job_claim('L3', 'pc-1', '1-1.1', "
        "'a0000000-0000-4000-8000-000000000002')");

    const std::string otherHash = os::Sha256Hex("another image");
    const std::string wrongJob = WriteJob("wrong.job", otherHash);
    // Nothing listens there: the hash is checked before any connection.
    const std::string nowhere = "postgresql://postgres:admin-secret@127.0.0.1:1/records";
    const std::string station = MakeStationRole(Database(), "station_cli");
    const std::string stationShown = "postgresql://station_cli_" + Database() +
                                     ":***@127.0.0.1:" + std::to_string(Server().Port()) + "/" +
                                     Database();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"publish", "--line", "L3", wrongJob, nowhere},
         5,
         Path("jobs/sample.hex") + ": its SHA-256 is " + m_sha256 + ", but the job names " +
             otherHash + ": nothing was stored"},
        {{"publish", "--line", "L3", Path("jobs/missing.job"), Uri()},
         4,
         Path("jobs/missing.job") + ": "},
        {{"show", "--line", "L9", Uri()}, 4, "line L9 has no job"},
        {{"retire", "--line", "L9", Uri()}, 4, "line L9 has no job"},
        {{"limit", "--line", "L3", "1", Uri()},
         2,
         "line L3: 1 written and 1 claimed now, so its limit cannot be 1, below 2"},
        {{"publish", "--line", "L3", "--limit", "1", m_job, Uri()},
         2,
         "line L3: 1 written and 1 claimed now, so its limit cannot be 1, below 2: nothing was "
         "stored"},
        {{"limit", "--line", "L4", "10", Uri()}, 2, "the job of line L4 was retired at "},
        {{"retire", "--line", "L4", Uri()}, 2, "the job of line L4 was retired already"},
        {{"limit", "--line", "L3", "ten", Uri()}, 2, "a limit is a count of boards"},
        {{"publish", "--line", "L 3", m_job, Uri()}, 2, "line name \"L 3\" is not allowed"},
        {{"list", "host=127.0.0.1 password=admin-secret"}, 2, "URI must be a postgresql:// URI"},
        {{"publish", "--line", "L3", "--limit", "100", m_job, station},
         4,
         stationShown + " may not publish: permission denied for function "
                        "tamberlow_job_publish (publish as the job's owner)"},
        {{"limit", "--line", "L3", "100", station},
         4,
         stationShown + " may not change a limit: permission denied for function "
                        "tamberlow_job_set_limit"},
        {{"retire", "--line", "L3", station},
         4,
         stationShown + " may not retire: permission denied for function tamberlow_job_retire"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Job(c.args);
        const std::string what = c.args[0] + " " + c.args[c.args.size() - 2];
        EXPECT_EQ(r.exitCode, c.exitCode) << what << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr("tamberlow-cli job")) << what;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << what;
        EXPECT_THAT(r.err + r.out, AllOf(Not(HasSubstr("admin-secret")), Not(HasSubstr("st-pw"))))
            << what;
        EXPECT_EQ(r.out, "") << what;
    }
    EXPECT_EQ(Revisions(), "2");
    EXPECT_THAT(Query("SELECT line, unit_limit, written, retired_at IS NULL FROM tamberlow_job "
                      "ORDER BY line"),
                ::testing::ElementsAre(::testing::ElementsAre("L3", "2", "1", "t"),
                                       ::testing::ElementsAre("L4", "", "0", "f")));
}

// What a publish must not store: a job whose text holds a password (every station's role
// reads the published job), and an image no station could write (no flash data, damaged).
// Each is refused before any connection, names why and what to do, prints no password, and
// stores nothing.
TEST_F(JobCommandTest, PublishRefusesPasswordsAndImagesNoBoardTakes) {
    const std::string hex = "postgresql://line3@db.example/records";
    const auto writeJob = [this](const std::string& name, const std::string& image,
                                 const std::string& extra) {
        const std::string sha256 = os::Sha256Hex(FileBytes(Path("jobs/" + image)));
        std::ofstream(Path("jobs/" + name))
            << "image = " << image << "\nsha256 = " << sha256 << "\n"
            << extra;
        return Path("jobs/" + name);
    };
    std::ofstream(Path("jobs/empty.hex")).flush();
    std::ofstream(Path("jobs/words.hex")) << "this is not a flash file\n";
    std::ofstream(Path("jobs/damaged.hex")) << "10 20 30\n";  // a block longer than its bytes
    struct Case {
        std::string name;
        std::string image;
        std::string extra;
        int exitCode;
        std::string message;
    };
    const std::string password =
        ": a password in the job's text, which every station's role reads once it is "
        "published: nothing was stored; remove it from the job file (a station gives its own "
        "password, in its ~/.pgpass or PGPASSFILE)";
    const std::vector<Case> cases = {
        {"user.job", "sample.hex", "record = postgresql://line3:job-secret@db/records\n", 2,
         "user.job: line 3" + password},
        {"param.job", "sample.hex",
         "operator = Kim\nrecord = postgres://db/records?sslmode=require&password=job-secret\n", 2,
         "param.job: line 4" + password},
        {"sslkey.job", "sample.hex", "record = " + hex + "?sslpassword=job-secret\n", 2,
         "sslkey.job: line 3" + password},
        {"comment.job", "sample.hex",
         "# was: record = POSTGRESQL://owner:job-secret@db/records\nrecord = " + hex + "\n", 2,
         "comment.job: line 3" + password},
        {"empty.job", "empty.hex", "", 5, "empty.hex: not a flash update file a board takes"},
        {"words.job", "words.hex", "", 5, "words.hex: not a flash update file a board takes"},
        {"damaged.job", "damaged.hex", "", 5, "damaged.hex: not a flash update file a board takes"},
    };
    ASSERT_EQ(Job({"list", Uri()}).exitCode, 0);  // the owner's first connection makes the tables
    // Nothing listens there: each refusal comes before any connection.
    const std::string nowhere = "postgresql://postgres:admin-secret@127.0.0.1:1/records";
    for (const Case& c : cases) {
        const std::string job = writeJob(c.name, c.image, c.extra);
        for (const std::string& uri : {nowhere, Uri()}) {
            const ProcessResult r = Job({"publish", "--line", "L3", job, uri});
            EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
            EXPECT_THAT(r.err, HasSubstr("tamberlow-cli job: " + Path("jobs/" + c.message)))
                << c.name;
            EXPECT_THAT(r.err + r.out,
                        AllOf(Not(HasSubstr("job-secret")), Not(HasSubstr("admin-secret"))))
                << c.name;
            EXPECT_EQ(r.out, "") << c.name;
        }
    }
    EXPECT_EQ(Revisions(), "0");
    // A URI where the job file goes (the job file forgotten, or the arguments swapped), in any
    // spelling, is refused without being repeated.
    for (const std::string& jobFile : {Uri(), std::string("POSTGRES://line3:job-secret@db/records"),
                                       std::string("postgresql:/line3:job-secret@db/records"),
                                       std::string("host=db password=job-secret")}) {
        const ProcessResult r = Job({"publish", "--line", "L3", jobFile, Uri()});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr("tamberlow-cli job: JOBFILE "));
        EXPECT_THAT(r.err + r.out,
                    AllOf(Not(HasSubstr("job-secret")), Not(HasSubstr("admin-secret"))));
    }
    // A URI without a password in the job, and a word that only looks like one, are taken.
    const std::string taken = writeJob("taken.job", "sample.hex",
                                       "record = " + hex +
                                           "?sslmode=require\noperator = "
                                           "password-team\n");
    const ProcessResult r = Job({"publish", "--line", "L3", taken, Uri()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Revisions(), "1");
}

// With --json, a refusal after the command line was read is still one JSON object on stdout
// (what a script parses), with the message and the exit code; the text stays on stderr.
TEST_F(JobCommandTest, JsonRefusalIsOneObject) {
    ASSERT_EQ(Job({"publish", "--line", "L3", m_job, Uri()}).exitCode, 0);
    ASSERT_EQ(Job({"retire", "--line", "L3", Uri()}).exitCode, 0);
    const std::string wrongJob = WriteJob("wrong.job", os::Sha256Hex("another image"));
    const std::string station = MakeStationRole(Database(), "station_json");
    const std::string nowhere = "postgresql://postgres:admin-secret@127.0.0.1:1/records";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"publish", "--line", "L3", wrongJob, Uri()}, 5, "but the job names"},
        {{"publish", "--line", "L3", Path("jobs/missing.job"), Uri()}, 4, "missing.job: "},
        {{"publish", "--line", "L\"3", m_job, Uri()}, 2, "line name \"L\"3\" is not allowed"},
        {{"show", "--line", "L9", Uri()}, 4, "line L9 has no job"},
        {{"retire", "--line", "L3", Uri()}, 2, "the job of line L3 was retired already"},
        {{"limit", "--line", "L3", "4", station}, 4, "may not change a limit"},
        {{"limit", "--line", "L3", "-4", Uri()}, 2, "a limit is a count of boards"},
        {{"list", nowhere}, 4, "postgresql://postgres:***@127.0.0.1:1/records: "},
        {{"list", "host=127.0.0.1 password=admin-secret"}, 2, "URI must be a postgresql://"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, "--json");
        const ProcessResult r = Job(args);
        const std::string what = c.args[0] + " " + c.args[c.args.size() - 2];
        EXPECT_EQ(r.exitCode, c.exitCode) << what << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << what;
        ASSERT_FALSE(r.out.empty()) << what;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << what << ": " << r.out;
        const std::optional<JsonValue> json = ParseJson(r.out);
        ASSERT_TRUE(json) << what << ": " << r.out;
        EXPECT_EQ(json->Num("exit_code"), c.exitCode) << what;
        EXPECT_THAT(json->Str("error"), HasSubstr(c.message)) << what;
        EXPECT_THAT(r.err + r.out, Not(HasSubstr("admin-secret"))) << what;
    }
}

// A line name no line can have is refused as such by every command that names a line, before
// any connection: "has no job" would send the user looking for a job that was never there
// (a trailing space, a '%' taken for a pattern). A control character is not printed raw.
TEST_F(JobCommandTest, LineNameNoLineCanHaveIsRefusedByEveryCommand) {
    const std::string nowhere = "postgresql://postgres:admin-secret@127.0.0.1:1/records";
    const std::string rule =
        " is not allowed: letters, digits, \".\", \"_\" and \"-\", at most 63, beginning with "
        "a letter or digit";
    struct Case {
        std::string line;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"", "line name \"\""},
        {"L3 ", "line name \"L3 \""},
        {"L%", "line name \"L%\""},
        {"_3", "line name \"_3\""},
        {"L'3", "line name \"L'3\""},
        {"라인", "line name \"라인\""},
        {std::string(64, 'A'), "line name \"" + std::string(64, 'A') + "\""},
        {"L\x1b[2J3", "line name \"L\\x1B[2J3\""},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"show", "--line", c.line, nowhere},
                                                   {"retire", "--line", c.line, nowhere},
                                                   {"limit", "--line", c.line, "5", nowhere},
                                                   {"publish", "--line", c.line, m_job, nowhere}}) {
            const ProcessResult r = Job(args);
            EXPECT_EQ(r.exitCode, 2) << args[0] << " " << c.shown << ": " << r.err;
            EXPECT_EQ(r.err, "tamberlow-cli job: " + c.shown + rule + "\n") << args[0];
            EXPECT_EQ(r.out, "") << args[0];
        }
    }
    // The longest name a line may have is taken.
    const std::string longest(63, 'A');
    EXPECT_EQ(Job({"publish", "--line", longest, m_job, Uri()}).exitCode, 0);
    const ProcessResult r = Job({"show", "--line", longest, Uri()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("line " + longest + ": revision 1;"));
}

// A database's address typed where a line name or a limit goes (arguments swapped) is
// refused without being repeated, in text and in JSON: it may hold a password.
TEST_F(JobCommandTest, AddressInPlaceOfAValueIsNotRepeated) {
    const std::string secret = "postgresql://line3:job-secret@db/records";
    const std::string nowhere = "postgresql://postgres:admin-secret@127.0.0.1:1/records";
    const std::vector<std::vector<std::string>> cases = {
        {"limit", "--line", "L3", secret, "5"},
        {"limit", "--line", "L3", "postgresql:/line3:job-secret@db/records", nowhere},
        {"publish", "--line", "L3", "--limit", secret, m_job, nowhere},
        {"show", "--line", secret, nowhere},
        {"retire", "--line", "host=db password=job-secret", nowhere},
    };
    for (const std::vector<std::string>& args : cases) {
        for (const bool json : {false, true}) {
            std::vector<std::string> command = args;
            if (json) {
                command.insert(command.begin() + 1, "--json");
            }
            const ProcessResult r = Job(command);
            EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.err;
            EXPECT_THAT(r.err, HasSubstr("is not shown: it may hold a password")) << args[0];
            EXPECT_THAT(r.err + r.out,
                        AllOf(Not(HasSubstr("job-secret")), Not(HasSubstr("admin-secret"))))
                << args[0];
        }
    }
}

// A second publish of a line while one is under way (its lock held by another connection) is
// refused at once, stores nothing, and says what to do; once the first has ended, the same
// publish gets the next revision.
TEST_F(JobCommandTest, PublishRacingAnotherIsRefused) {
    ASSERT_EQ(Job({"publish", "--line", "L3", m_job, Uri()}).exitCode, 0);
    records::RecordDatabase other(Uri(), false);
    std::string error;
    ASSERT_TRUE(other.Connect(error)) << error;
    const char* lock = "SELECT pg_advisory_lock(hashtext('tamberlow_job_publish'), hashtext('L3'))";
    PQclear(PQexec(other.Handle(), lock));

    ProcessResult r = Job({"publish", "--line", "L3", m_job, Uri()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err,
              "tamberlow-cli job: another publish of line L3 is under way: nothing was "
              "stored; look at the line (job show) once it has ended, and publish again "
              "if need be\n");
    EXPECT_EQ(Revisions(), "1");

    other.Disconnect();
    r = Job({"publish", "--line", "L3", m_job, Uri()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("line L3: revision 2 published"));
}

// Ctrl-C while a command waits on the server (the line's row held by another transaction, an
// owner's psql left open) ends the statement on the server too: the user who gave up on the
// publish does not find it stored once the other transaction ends. It says so and exits 130.
TEST_F(JobCommandTest, CtrlCWhileWaitingStoresNothing) {
    ASSERT_EQ(Job({"publish", "--line", "L3", m_job, Uri()}).exitCode, 0);
    records::RecordDatabase other(Uri(), false);
    std::string error;
    ASSERT_TRUE(other.Connect(error)) << error;
    PQclear(PQexec(other.Handle(), "BEGIN"));
    PQclear(PQexec(other.Handle(), "SELECT 1 FROM tamberlow_job WHERE line = 'L3' FOR UPDATE"));
    const auto waiting = [this] {
        return Query(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND query LIKE '%tamberlow_job_%' AND wait_event_type = 'Lock'")[0][0];
    };

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"publish", "--line", "L3", "--limit", "9", m_job, Uri()},
             {"limit", "--line", "L3", "9", Uri()},
             {"retire", "--line", "L3", Uri()}}) {
        std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "job"};
        command.insert(command.end(), args.begin(), args.end());
        ChildProcess child(command);
        ASSERT_TRUE(WaitFor([&] { return waiting() == "1"; }, std::chrono::seconds(15)))
            << args[0] << ": its statement never waited on the line's lock";
        child.Signal(SIGINT);
        const ProcessResult r = child.Finish(std::chrono::seconds(15));
        EXPECT_EQ(r.exitCode, 130) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "tamberlow-cli job: interrupted: nothing was stored or changed\n")
            << args[0];
        EXPECT_TRUE(WaitFor([&] { return waiting() == "0"; }, std::chrono::seconds(15)))
            << args[0] << ": its statement still waits on the server";
    }
    PQclear(PQexec(other.Handle(), "COMMIT"));
    EXPECT_EQ(Revisions(), "1");
    EXPECT_THAT(Query("SELECT unit_limit, retired_at IS NULL FROM tamberlow_job"),
                ::testing::ElementsAre(::testing::ElementsAre("", "t")));
}

// The quality team's role with the documented grants reads every line's job and count, but
// not the units' tokens, and publishes nothing.
TEST_F(JobCommandTest, QualityRoleReadsTheJobsButNoToken) {
    ASSERT_EQ(Job({"publish", "--line", "L3", "--limit", "4", m_job, Uri()}).exitCode, 0);
    Query(
        "SELECT tamberlow_job_claim('L3', 'pc-1', '1-1.1', "
        "'a0000000-0000-4000-8000-000000000001')");
    const std::string role = "quality_" + Database();
    Query("CREATE ROLE " + role + " LOGIN PASSWORD 'q-pw'");
    Query("GRANT SELECT ON tamberlow_schema, tamberlow_record TO " + role);
    Query("GRANT SELECT ON tamberlow_job, tamberlow_job_revision TO " + role);
    Query(
        "GRANT SELECT (id, line, job_start, revision, station, slot, claimed_by, claimed_at, "
        "expires_at, settled_at, outcome, late, record_id) ON tamberlow_job_unit TO " +
        role);
    Query("GRANT EXECUTE ON FUNCTION tamberlow_job_open_units(text, integer) TO " + role);
    const std::string quality = Server().Uri(role, "q-pw", Database());

    ProcessResult r = Job({"list", quality});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nL3            1    0 / 4             1        sample.hex"));
    r = Job({"show", "--json", "--line", "L3", quality});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("{\"line\":\"L3\",\"limit\":4,\"written\":0,\"claimed\":1,"));
    r = Job({"publish", "--line", "L3", m_job, quality});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_THAT(r.err, HasSubstr("may not publish: permission denied for function "
                                 "tamberlow_job_publish"));

    records::RecordDatabase asQuality(quality, false);
    std::string error;
    ASSERT_TRUE(asQuality.Connect(error)) << error;
    PGresult* tokens = PQexec(asQuality.Handle(), "SELECT token FROM tamberlow_job_unit");
    EXPECT_STREQ(PQresultErrorField(tokens, PG_DIAG_MESSAGE_PRIMARY),
                 "permission denied for table tamberlow_job_unit");
    PQclear(tokens);
}

}  // namespace
}  // namespace tamberlow::test
