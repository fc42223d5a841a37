// `tamberlow-cli records` from a record file and from the database it was forwarded to: the
// same figures, whatever the filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ServerFixture.h"
#include "records/RecordDatabase.h"
#include "support/ChildProcess.h"

namespace tamberlow::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using RecordsCommandTest = DatabaseCase;

// Two images, four slots, two days, some failures; forwarded to this case's database.
std::vector<records::AttemptRecord> Shift() {
    std::vector<records::AttemptRecord> records;
    for (int n = 0; n < 30; ++n) {
        records::AttemptRecord r = MakeRecord(n, n % 7 == 3    ? "no_reply"
                                                 : n % 11 == 5 ? "rejected"
                                                               : "written");
        r.startUnixMs = 1'781'049'600'000 + static_cast<std::int64_t>(n) * 3'600'000 - 7'200'000;
        r.endUnixMs = r.startUnixMs + r.durationMs;
        records.push_back(r);
    }
    // Texts that CSV, HTML and a terminal each have to take care of.
    records[10].message = "\"quoted\", a comma,\r\nnew line \x1b[31m\x07\x7f <b>bold</b> & more";
    records[10].label = "=HYPERLINK(\"x\")";
    records[10].station = "line \xc2\x85 <i>";
    return records;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RecordsCommandTest, FileAndDatabaseGiveTheSameReport) {
    const std::vector<records::AttemptRecord> records = Shift();
    {
        records::DatabaseRecordSink sink(Options(Uri()));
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
        // The page and the spreadsheet: the same bytes from either source.
        for (const std::string form : {"--html", "--csv"}) {
            std::string texts[2];
            for (int from = 0; from < 2; ++from) {
                const std::string out = Path("report-" + std::to_string(from));
                std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "records", form, out};
                command.insert(command.end(), filter.begin(), filter.end());
                command.push_back(from == 0 ? SpoolPath() : Uri());
                const ProcessResult result = RunProcess(command);
                ASSERT_EQ(result.exitCode, 0) << form << " " << result.err;
                texts[from] = FileText(out);
            }
            EXPECT_EQ(texts[0], texts[1]) << form;
            if (form == "--csv" && filter.empty()) {
                // Every attempt, each field, the hostile texts quoted and the formula defused.
                std::size_t lines = 1 + records.size();  // the header, a row per attempt
                for (const auto& record : records) {
                    lines += std::count(record.message.begin(), record.message.end(), '\n');
                }
                EXPECT_EQ(std::count(texts[0].begin(), texts[0].end(), '\n'),
                          static_cast<std::ptrdiff_t>(lines));
                EXPECT_THAT(texts[0], HasSubstr(",\"\"\"quoted\"\", a comma,\r\nnew line "
                                                "\x1b[31m\x07\x7f <b>bold</b> & more\","));
                EXPECT_THAT(texts[0], HasSubstr(",\"'=HYPERLINK(\"\"x\"\")\",,\r\n"));
                EXPECT_THAT(texts[0], HasSubstr(",7,20000,1.0.0.0,슬롯 1,,,\r\n"));
            }
            if (form == "--html" && filter.empty()) {
                EXPECT_THAT(texts[0], Not(HasSubstr("<b>")));
                EXPECT_THAT(texts[0], HasSubstr("&lt;b&gt;bold&lt;/b&gt; &amp; more"));
                EXPECT_THAT(texts[0], HasSubstr("line <span class=\"ctl\">\\u0085</span> &lt;i&gt;"));
            }
        }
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

// A database left by an earlier version (layout 1: no late_reply_ms, slot_name or label) is
// brought to layout 2 (and on to today's) by the first report of its owner; its rows read as
// having none.
TEST_F(RecordsCommandTest, LayoutOneIsBroughtToLayoutTwo) {
    Query("CREATE TABLE tamberlow_schema (version integer NOT NULL)");
    Query("INSERT INTO tamberlow_schema VALUES (1)");
    Query("CREATE TABLE tamberlow_record (id text PRIMARY KEY, "
          "seq bigint GENERATED ALWAYS AS IDENTITY, v integer NOT NULL, station text NOT NULL, "
          "operator text NOT NULL, slot text NOT NULL, port text NOT NULL, "
          "serial text NOT NULL, image text NOT NULL, image_size bigint NOT NULL, "
          "image_sha256 text NOT NULL, start_at timestamptz NOT NULL, "
          "end_at timestamptz NOT NULL, outcome text NOT NULL, exit_code integer NOT NULL, "
          "message text NOT NULL, detail text NOT NULL, blocks integer NOT NULL, "
          "bytes_accepted bigint NOT NULL, resends integer NOT NULL, failed_offset integer, "
          "duration_ms bigint NOT NULL, version text NOT NULL, "
          "received_at timestamptz NOT NULL DEFAULT now())");
    Query("INSERT INTO tamberlow_record (id, v, station, operator, slot, port, serial, image, "
          "image_size, image_sha256, start_at, end_at, outcome, exit_code, message, detail, "
          "blocks, bytes_accepted, resends, failed_offset, duration_ms, version) VALUES "
          "('old-1', 1, 'line-1', 'kim', '1-1.2', '/dev/ttyUSB0', 'FT1', 'a.hex', 10, 'ab', "
          "'2026-06-10T10:00:00.250Z', '2026-06-10T10:00:01.250Z', 'written', 0, 'ok', '', "
          "1, 10, 0, NULL, 1000, '1.0.0.1')");
    const std::string csv = Path("old.csv");
    const ProcessResult result = RunProcess({TAMBERLOW_CLI_PATH, "records", "--csv", csv, Uri()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(FileText(csv),
                HasSubstr("\r\n1,old-1,line-1,kim,1-1.2,/dev/ttyUSB0,FT1,a.hex,10,ab,"
                          "2026-06-10T10:00:00.250Z,2026-06-10T10:00:01.250Z,written,0,ok,,1,10,"
                          "0,,,1000,1.0.0.1,,,,\r\n"));
    EXPECT_EQ(Query("SELECT version FROM tamberlow_schema")[0][0], "3");
    EXPECT_EQ(Query("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                    "'tamberlow_record' AND column_name IN ('late_reply_ms', 'slot_name', "
                    "'label')")[0][0],
              "3");
}

// Boards of two revisions of a line's job, and boards of none, forwarded to the database: the
// line and revision come back from it, and `records --line` and `--revision`, compared in the
// server, take the same boards from it as from the file.
TEST_F(RecordsCommandTest, LineAndRevisionFromTheDatabaseAsFromTheFile) {
    if (records::kSchemaVersion < records::kJobLayout) {
        GTEST_SKIP() << "the tables of layout " << records::kSchemaVersion << " hold no line's job";
    }
    std::vector<records::AttemptRecord> records = Shift();
    for (std::size_t n = 0; n < records.size(); ++n) {
        if (n % 3 != 0) {
            records[n].jobLine = n % 3 == 1 ? "L3" : "L30";
            records[n].jobRevision = static_cast<int>(1 + n % 2);
        }
    }
    {
        records::DatabaseRecordSink sink(Options(Uri()));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        for (const auto& record : records) {
            ASSERT_TRUE(sink.Append(record, error)) << error;
        }
        ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    }
    EXPECT_EQ(Query("SELECT count(*) FROM tamberlow_record WHERE job_line = 'L3' AND "
                    "job_revision = 2")[0][0],
              "5");
    EXPECT_EQ(Query("SELECT count(*) FROM tamberlow_record WHERE job_line IS NULL AND "
                    "job_revision IS NULL")[0][0],
              "10");
    const std::vector<std::vector<std::string>> filters = {
        {}, {"--line", "L3"}, {"--line", "L3", "--revision", "2"}, {"--line", "L9"}};
    for (const auto& filter : filters) {
        SCOPED_TRACE(::testing::PrintToString(filter));
        for (const std::string form : {"--json", "--csv"}) {
            std::string texts[2];
            for (int from = 0; from < 2; ++from) {
                const std::string out = Path("jobs-" + std::to_string(from));
                std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "records", form};
                if (form == "--csv") {
                    command.push_back(out);
                }
                command.insert(command.end(), filter.begin(), filter.end());
                command.push_back(from == 0 ? SpoolPath() : Uri());
                const ProcessResult result = RunProcess(command);
                ASSERT_EQ(result.exitCode, 0) << form << " " << result.err;
                texts[from] = form == "--csv" ? FileText(out) : result.out;
            }
            EXPECT_EQ(texts[0], texts[1]) << form;
        }
    }
    const ProcessResult l3 =
        RunProcess({TAMBERLOW_CLI_PATH, "records", "--json", "--line", "L3", Uri()});
    EXPECT_THAT(l3.out, HasSubstr("\"attempts\":10,"));
    EXPECT_THAT(l3.out, HasSubstr("\"jobs\":[{\"line\":\"L3\",\"revision\":1,\"attempts\":5,"));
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
    // A page or a CSV whose source cannot be read, or whose file cannot be written, leaves
    // no file behind.
    {
        std::ofstream(SpoolPath()) << records::ToJsonLine(MakeRecord(1)) << "\n";
        const std::string out = Path("report.csv");
        const std::vector<std::vector<std::string>> outputs = {
            {"--csv", out, Server().Uri("postgres", "not-the-password", Database()),
             "password authentication"},
            {"--html", out, Path("missing.jsonl"), "missing.jsonl: No such file or directory"},
            {"--csv", Path("no-folder/report.csv"), SpoolPath(),
             "cannot write " + Path("no-folder/report.csv") + ": No such file or directory"},
        };
        for (const auto& c : outputs) {
            const ProcessResult result =
                RunProcess({TAMBERLOW_CLI_PATH, "records", c[0], c[1], c[2]});
            EXPECT_EQ(result.exitCode, 4) << c[3];
            EXPECT_THAT(result.err, HasSubstr(c[3]));
            EXPECT_FALSE(std::filesystem::exists(out)) << c[3];
        }
        // A device that takes nothing (a node of /dev/full's kind, made here, where the tests
        // may make one): the write fails, and the device is not removed.
        const std::string full = Path("full");
        if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
            const ProcessResult result =
                RunProcess({TAMBERLOW_CLI_PATH, "records", "--html", full, SpoolPath()});
            EXPECT_EQ(result.exitCode, 4);
            EXPECT_THAT(result.err, HasSubstr("cannot write " + full +
                                              ": No space left on device"));
            EXPECT_TRUE(std::filesystem::exists(full));
        }
    }
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"--since", "2026-02-30"}, {"--image", "xyz"},
          {"--json", "--csv", Path("a.csv")}, {"--html", Path("a.html"), "--csv", Path("a.csv")}}) {
        std::vector<std::string> command = {TAMBERLOW_CLI_PATH, "records"};
        command.insert(command.end(), usage.begin(), usage.end());
        command.push_back(SpoolPath());
        EXPECT_EQ(RunProcess(command).exitCode, 2) << usage[1];
    }
}

}  // namespace
}  // namespace tamberlow::test
