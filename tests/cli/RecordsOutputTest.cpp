// `records --csv FILE` and `records --html FILE` as a user meets them: the report never
// replaces or removes what it was made from (the SOURCE, by whatever name it is reached), a
// record file or a spool, and a FILE that was there before stays whole when the report
// fails. And `records` of an input that never ends (a device, a stream with no line end)
// stops with a message instead of filling the memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliProcess.h"
#include "TestFiles.h"

namespace tamberlow::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Two attempts of one board, as a station writes them.
const std::string kRecords =
    "{\"v\":1,\"id\":\"fb5b0a80-0000-4000-8000-000000000001\",\"station\":\"line3\","
    "\"operator\":\"kim\",\"slot\":\"1-1.4\",\"port\":\"/dev/ttyUSB3\",\"serial\":\"A5\","
    "\"image\":\"a.hex\",\"image_size\":10,\"image_sha256\":\"" +
    std::string(64, 'a') +
    "\",\"start\":\"2026-06-16T10:30:12.345Z\",\"end\":\"2026-06-16T10:30:16.002Z\","
    "\"outcome\":\"written\",\"exit_code\":0,\"message\":\"ok\",\"detail\":\"\",\"blocks\":1,"
    "\"bytes_accepted\":10,\"resends\":0,\"failed_offset\":null,\"duration_ms\":3657,"
    "\"version\":\"1.0.0.1\"}\n"
    "{\"v\":1,\"id\":\"fb5b0a80-0000-4000-8000-000000000002\",\"station\":\"line3\","
    "\"operator\":\"kim\",\"slot\":\"1-1.4\",\"port\":\"/dev/ttyUSB3\",\"serial\":\"A6\","
    "\"image\":\"a.hex\",\"image_size\":10,\"image_sha256\":\"" +
    std::string(64, 'a') +
    "\",\"start\":\"2026-06-16T10:31:12.345Z\",\"end\":\"2026-06-16T10:31:16.002Z\","
    "\"outcome\":\"no_reply\",\"exit_code\":1,\"message\":\"no\",\"detail\":\"\",\"blocks\":1,"
    "\"bytes_accepted\":0,\"resends\":0,\"failed_offset\":0,\"duration_ms\":8000,"
    "\"version\":\"1.0.0.1\"}\n";

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A FILE that names what the report is made from, or a record file or a spool, is refused
// before anything is read or written: every file is as it was, and no other file is left.
TEST(RecordsOutput, NeverReplacesTheSourceARecordFileOrASpool) {
    struct Case {
        const char* what;
        // Makes the files in `dir`; returns the arguments after "records".
        std::function<std::vector<std::string>(const TempDir& dir)> make;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"arguments swapped: the record file as FILE, a missing report as SOURCE",
         [](const TempDir& d) {
             d.Write("line3.jsonl", kRecords);
             return std::vector<std::string>{"--csv", d.Path("line3.jsonl"), d.Path("line3.csv")};
         },
         "holds attempt records"},
        {"the page over its own SOURCE",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             return std::vector<std::string>{"--html", d.Path("a.jsonl"), d.Path("a.jsonl")};
         },
         "is the SOURCE"},
        {"the SOURCE by another spelling of its path",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             fs::create_directory(d.Path("sub"));
             return std::vector<std::string>{"--csv", d.Path("sub/../a.jsonl"), d.Path("a.jsonl")};
         },
         "is the SOURCE"},
        {"the SOURCE through a symbolic link",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             fs::create_symlink(d.Path("a.jsonl"), d.Path("report.html"));
             return std::vector<std::string>{"--html", d.Path("report.html"), d.Path("a.jsonl")};
         },
         "is the SOURCE"},
        {"the SOURCE through a hard link",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             fs::create_hard_link(d.Path("a.jsonl"), d.Path("report.csv"));
             return std::vector<std::string>{"--csv", d.Path("report.csv"), d.Path("a.jsonl")};
         },
         "is the SOURCE"},
        {"another record file, its first line a record after a byte order mark and a blank line",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             d.Write("b.jsonl", "\xEF\xBB\xBF\r\n" + kRecords);
             return std::vector<std::string>{"--csv", d.Path("b.jsonl"), d.Path("a.jsonl")};
         },
         "holds attempt records"},
        {"another record file that begins with more than 64 KiB of no record (the zeros a "
         "power cut left where its first lines were)",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             d.Write("b.jsonl", std::string(100 * 1024, '\0') + "\n" + kRecords + kRecords);
             return std::vector<std::string>{"--csv", d.Path("b.jsonl"), d.Path("a.jsonl")};
         },
         "holds attempt records"},
        {"a spool that holds no record yet (its bookmark beside it)",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             d.Write("spool.jsonl", "");
             d.Write("spool.jsonl.forwarded", "");
             return std::vector<std::string>{"--html", d.Path("spool.jsonl"), d.Path("a.jsonl")};
         },
         "is a spool"},
        {"a spool's bookmark",
         [](const TempDir& d) {
             d.Write("a.jsonl", kRecords);
             d.Write("spool.jsonl", kRecords);
             d.Write("spool.jsonl.forwarded", "{\"tamberlow_spool\":2}\n");
             return std::vector<std::string>{"--csv", d.Path("spool.jsonl.forwarded"),
                                             d.Path("a.jsonl")};
         },
         "is a spool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args = {"records"};
        for (const std::string& arg : c.make(dir)) {
            args.push_back(arg);
        }
        std::map<std::string, std::string> before;
        for (const std::string& name : Listing(dir.Path(""))) {
            before[name] = Contents(dir.Path(name));
        }
        const CliResult result = RunProcess(CliCommand(args));
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_THAT(result.err, HasSubstr("nothing was written"));
        std::map<std::string, std::string> after;
        for (const std::string& name : Listing(dir.Path(""))) {
            after[name] = Contents(dir.Path(name));
        }
        EXPECT_EQ(after, before) << "every file as it was, and no file more";
        EXPECT_TRUE(fs::is_symlink(dir.Path("report.html")) ||
                    !fs::exists(fs::symlink_status(dir.Path("report.html"))));
    }
}

// A report that was there before stays as it was when the new one cannot be made (the SOURCE
// missing, or failing part way through its reading); when it can, the new report replaces it
// whole. No temporary file is left either way.
TEST(RecordsOutput, AnEarlierReportIsReplacedOnlyByAWholeOne) {
    TempDir dir;
    const std::string source = dir.Write("a.jsonl", kRecords + kRecords + kRecords);
    for (const char* form : {"--csv", "--html"}) {
        SCOPED_TRACE(form);
        const std::string out = dir.Write("report.out", "yesterday's report\n");
        const CliResult missing =
            RunProcess(CliCommand({"records", form, out, dir.Path("missing.jsonl")}));
        EXPECT_EQ(missing.exitCode, 4) << missing.err;
        EXPECT_THAT(missing.err, HasSubstr("missing.jsonl: No such file or directory"));
        EXPECT_EQ(Contents(out), "yesterday's report\n");

        if (StraceUnusable().empty()) {
            const CliResult failing = RunProcess(CliCommand({"records", form, out, source}),
                                                 {.runner = ReadOfFileFails(source, 1)});
            EXPECT_EQ(failing.exitCode, 4) << failing.err;
            EXPECT_THAT(failing.err, HasSubstr("Input/output error"));
            EXPECT_EQ(Contents(out), "yesterday's report\n");
        }
        EXPECT_EQ(Listing(dir.Path("")), (std::vector<std::string>{"a.jsonl", "report.out"}));

        const CliResult made = RunProcess(CliCommand({"records", form, out, source}));
        EXPECT_EQ(made.exitCode, 0) << made.err;
        EXPECT_THAT(Contents(out), std::string(form) == "--csv" ? StartsWith("\xEF\xBB\xBFv,id,")
                                                                : StartsWith("<!DOCTYPE html>"));
        EXPECT_EQ(Listing(dir.Path("")), (std::vector<std::string>{"a.jsonl", "report.out"}));
    }
}

// A report cut short from outside (Ctrl-C, a terminal closed, a kill that no program can
// catch) leaves an earlier FILE as it was and no temporary file beside it: the report is
// held unnamed until it is complete. The SOURCE is a FIFO, so that the report is surely under
// way (its FILE begun, the SOURCE open) when it is stopped.
TEST(RecordsOutput, AReportStoppedPartWayLeavesNoTemporaryFile) {
    for (const char* form : {"--csv", "--html"}) {
        for (const int signal : {SIGINT, SIGHUP, SIGKILL}) {
            SCOPED_TRACE(std::string(form) + " stopped by signal " + std::to_string(signal));
            TempDir dir;
            const std::string out = dir.Write("report.out", "yesterday's report\n");
            const std::string source = dir.Path("line3.fifo");
            ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
            CliProcess records({"records", form, out, source});
            // The FIFO takes a writer without waiting once the report has opened its SOURCE.
            int fifo = -1;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (fifo < 0 && std::chrono::steady_clock::now() < deadline) {
                fifo = ::open(source.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fifo < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            ASSERT_GE(fifo, 0) << "the report did not open its SOURCE within 10 s";
            std::string many;
            for (int k = 0; k < 8; ++k) {
                many += kRecords;
            }
            EXPECT_EQ(::write(fifo, many.data(), many.size()), static_cast<ssize_t>(many.size()));
            records.Signal(signal);
            const CliResult result = records.Finish(std::chrono::seconds(10));
            ::close(fifo);
            EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
            EXPECT_EQ(Contents(out), "yesterday's report\n");
            EXPECT_EQ(Listing(dir.Path("")),
                      (std::vector<std::string>{"line3.fifo", "report.out"}));
        }
    }
}

// A FILE the user may write, in a folder where the user may make no file: the report cannot
// be written beside it, and the message says that the folder is what stands in the way (the
// FILE's own permission would let it be written). Needs root to act as another user.
TEST(RecordsOutput, AFolderThatTakesNoNewFileIsNamed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    TempDir dir;  // root's, mode 0755
    const std::string source = dir.Write("a.jsonl", kRecords);
    const std::string out = dir.Write("report.csv", "yesterday's report\n");
    fs::permissions(dir.Path(""), fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::group_read | fs::perms::others_exec |
                                      fs::perms::others_read);
    fs::permissions(out, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                            fs::perms::others_exec));
    const CliResult result = RunProcess(CliCommand({"records", "--csv", out, source}),
                                        {.runner = {"runuser", "-u", "nobody", "--"}});
    if (result.exitCode == 126 || result.exitCode == 127) {
        GTEST_SKIP() << "nobody cannot run " TAMBERLOW_CLI_PATH ": " << result.err;
    }
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_THAT(result.err, HasSubstr("cannot write " + out + ": Permission denied: its folder " +
                                      fs::path(out).parent_path().string() +
                                      " takes no new file"));
    EXPECT_EQ(Contents(out), "yesterday's report\n");
    EXPECT_EQ(Listing(dir.Path("")), (std::vector<std::string>{"a.jsonl", "report.csv"}));
}

// A FILE that is no regular file (standard output here, a pipe) is written straight to, as
// before: nothing can be renamed over it.
TEST(RecordsOutput, ADeviceOrAPipeIsWrittenStraightTo) {
    TempDir dir;
    const std::string source = dir.Write("a.jsonl", kRecords);
    const CliResult result = RunProcess(CliCommand({"records", "--csv", "/dev/stdout", source}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, StartsWith("\xEF\xBB\xBFv,id,"));
    EXPECT_THAT(result.out, HasSubstr("fb5b0a80-0000-4000-8000-000000000002"));
}

// An input that never ends, or never ends a line, is not held: a device that gives no line
// end, or gives lines none of which is a record, ends with a message (exit 4) within a
// bounded memory (the address space limited here, so that a regression aborts instead of
// taking the machine's memory).
TEST(RecordsOutput, AnEndlessInputEndsWithAMessage) {
    std::vector<std::string> limited = {"prlimit", "--as=1500000000", "--"};
    if (kSanitized) {
        limited.clear();  // the sanitizer's shadow memory needs more address space than that
    }
    for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(endless);
        CliProcess records({"records", endless}, {.runner = limited});
        const CliResult result = records.Finish(std::chrono::seconds(30));
        ASSERT_NE(result.exitCode, -1) << "records " << endless << " still ran after 30 s";
        EXPECT_EQ(result.exitCode, 4) << result.err;
        EXPECT_THAT(result.err, HasSubstr(std::string(endless) + ": no record in the first"));
        EXPECT_THAT(result.out, IsEmpty());
    }
}

// A record file of one line 300 MB long with no line end (a file of zeros, as a disk left it)
// is read through without holding that line: it is counted as one damaged line, and the
// program's peak memory stays far below the line's size.
TEST(RecordsOutput, ALineLongerThanAnyRecordIsSkippedWithoutHoldingIt) {
    TempDir dir;
    const std::string path = dir.Path("zeros.jsonl");
    { std::ofstream(path) << kRecords; }
    fs::resize_file(path, 300u * 1024 * 1024);  // sparse: costs no disk
    const CliResult result = RunProcess(CliCommand({"records", "--json", path}),
                                        {.runner = {"/usr/bin/time", "-f", "peak %M KiB"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("1 line of " + path + " skipped (no record)"));
    EXPECT_THAT(result.out, HasSubstr("\"attempts\":2"));
    const std::size_t at = result.err.rfind("peak ");
    ASSERT_NE(at, std::string::npos) << result.err;
    const long peakKiB = std::stol(result.err.substr(at + 5));
    // Holding the line would cost 300 MB; the sanitizer's own memory costs tens of MB.
    EXPECT_LT(peakKiB, (kSanitized ? 200 : 64) * 1024) << "the peak resident size, in KiB";
}

// A record file of boards of a line's job (two revisions of L3, one of L4) beside boards of
// no job, as lines of a writer that knows the job's keys and of one that did not: `records
// --line` takes the line's boards and `--revision` one revision's, in every form; the report
// groups them by line and revision; and a file of no job's boards reads as it always did.
TEST(RecordsOutput, ByLineAndRevision) {
    const auto line = [](int n, const std::string& outcome, const std::string& job) {
        return "{\"v\":1,\"id\":\"fb5b0a80-0000-4000-8000-00000000010" + std::to_string(n) +
               "\",\"station\":\"line3\",\"operator\":\"kim\",\"slot\":\"1-1.4\",\"port\":"
               "\"/dev/ttyUSB3\",\"serial\":\"S" +
               std::to_string(n) + "\",\"image\":\"a.hex\",\"image_size\":10,\"image_sha256\":\"" +
               std::string(64, 'a') + "\",\"start\":\"2026-06-16T10:3" + std::to_string(n) +
               ":12.345Z\",\"end\":\"2026-06-16T10:3" + std::to_string(n) +
               ":16.002Z\",\"outcome\":\"" + outcome +
               "\",\"exit_code\":" + (outcome == "written" ? "0" : "1") +
               ",\"message\":\"m\",\"detail\":\"\",\"blocks\":1,\"bytes_accepted\":10,"
               "\"resends\":0,\"failed_offset\":null,\"late_reply_ms\":null,\"duration_ms\":" +
               std::to_string(1000 * (n + 1)) +
               ",\"version\":\"1.0.0.1\",\"slot_name\":null,\"label\":null" + job + "}\n";
    };
    TempDir dir;
    const std::string jobs =
        dir.Write("jobs.jsonl", line(0, "written", R"(,"job_line":"L3","job_revision":1)") +
                                    line(1, "written", R"(,"job_line":"L3","job_revision":2)") +
                                    line(2, "no_reply", R"(,"job_line":"L3","job_revision":2)") +
                                    line(3, "written", R"(,"job_line":"L4","job_revision":1)") +
                                    line(4, "written", R"(,"job_line":null,"job_revision":null)") +
                                    line(5, "written", ""));
    struct Case {
        std::vector<std::string> filter;
        int attempts;
        std::vector<std::string> serials;  // the boards the CSV lists
    };
    const std::vector<Case> cases = {
        {{}, 6, {"S0", "S1", "S2", "S3", "S4", "S5"}},
        {{"--line", "L3"}, 3, {"S0", "S1", "S2"}},
        {{"--line", "L3", "--revision", "2"}, 2, {"S1", "S2"}},
        {{"--line", "L4", "--revision", "2"}, 0, {}},
        {{"--line", "L"}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.filter));
        std::vector<std::string> json = {"records", "--json"};
        json.insert(json.end(), c.filter.begin(), c.filter.end());
        json.push_back(jobs);
        const CliResult report = RunProcess(CliCommand(json));
        EXPECT_EQ(report.exitCode, 0) << report.err;
        EXPECT_THAT(report.out, HasSubstr("\"attempts\":" + std::to_string(c.attempts) + ","));

        const std::string csv = dir.Path("jobs.csv");
        std::vector<std::string> spreadsheet = {"records", "--csv", csv};
        spreadsheet.insert(spreadsheet.end(), c.filter.begin(), c.filter.end());
        spreadsheet.push_back(jobs);
        ASSERT_EQ(RunProcess(CliCommand(spreadsheet)).exitCode, 0);
        std::vector<std::string> serials;
        std::istringstream rows(Contents(csv));
        std::string header;
        std::getline(rows, header);
        EXPECT_TRUE(header.ends_with(",slot_name,label,job_line,job_revision\r")) << header;
        for (std::string row; std::getline(rows, row);) {
            serials.push_back(row.substr(row.find(",S") + 1, 2));
        }
        EXPECT_EQ(serials, c.serials);
    }

    // The text groups by line and revision, and a row of the CSV names its board's job.
    const CliResult text = RunProcess(CliCommand({"records", jobs}));
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("\nJob (line, revision) "));
    for (const char* row : {"\n-                           2        2        0  100.0 %",
                            "\nL3 revision 1               1        1        0  100.0 %",
                            "\nL3 revision 2               2        1        1   50.0 %",
                            "\nL4 revision 1               1        1        0  100.0 %"}) {
        EXPECT_THAT(text.out, HasSubstr(row)) << text.out;
    }
    ASSERT_EQ(RunProcess(CliCommand({"records", "--csv", dir.Path("all.csv"), jobs})).exitCode, 0);
    EXPECT_THAT(Contents(dir.Path("all.csv")), HasSubstr(",1.0.0.1,,,L3,2\r\n"));
    EXPECT_THAT(Contents(dir.Path("all.csv")), HasSubstr(",1.0.0.1,,,,\r\n"));

    // Records of no job: no trace of the job in the text or the JSON.
    const std::string plain = dir.Write("plain.jsonl", kRecords);
    for (const char* form : {"--json", "--since=2026-01-01"}) {
        const CliResult report = RunProcess(CliCommand({"records", form, plain}));
        EXPECT_EQ(report.exitCode, 0) << report.err;
        EXPECT_THAT(report.out, Not(HasSubstr("job"))) << report.out;
        EXPECT_THAT(report.out, Not(HasSubstr("Job"))) << report.out;
    }

    // A revision is a line's: without the line it is refused, as is a revision that is no
    // number of one.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--revision", "2"},
          std::vector<std::string>{"--line", "L3", "--revision", "0"},
          std::vector<std::string>{"--line", "L3", "--revision", "two"},
          std::vector<std::string>{"--line", "", "--revision", "2"}}) {
        std::vector<std::string> args = {"records"};
        args.insert(args.end(), wrong.begin(), wrong.end());
        args.push_back(jobs);
        const CliResult refused = RunProcess(CliCommand(args));
        EXPECT_EQ(refused.exitCode, 2) << testing::PrintToString(wrong) << refused.out;
        EXPECT_THAT(refused.out, IsEmpty());
    }
}

}  // namespace
}  // namespace tamberlow::test
