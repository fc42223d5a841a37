// The libraries loaded when first used: tamberlow-cli maps libpq only when a database is
// named (never for `records FILE`) and libcrypto only when an image is hashed; libpq's table holds libpq's own
// functions; a missing library, or one that is not libpq, is refused with its reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "os/Libpq.h"
#include "records/AttemptRecord.h"
#include "support/ChildProcess.h"

namespace tamberlow::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ProbeCase {
    const char* name;
    const char* file;
    bool loads;
    std::vector<std::string> says;
};

TEST(LibpqLoadTest, ProbeTellsAMissingOrForeignLibrary) {
    const ProbeCase cases[] = {
        {"libpq", os::kLibpqSoname, true, {}},
        {"missing",
         "libtamberlow-absent.so.5",
         false,
         {"PostgreSQL's client library cannot be loaded",
          "libtamberlow-absent.so.5: cannot open shared object file",
          "install the package libpq5"}},
        {"not libpq",
         "libc.so.6",
         false,
         {"libc.so.6 is not PostgreSQL's client library as libpq5 gives it: it has no PQcancel"}},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(os::ProbeLibpq(c.file, error), c.loads) << error;
        for (const std::string& text : c.says) {
            EXPECT_THAT(error, HasSubstr(text));
        }
    }
}

TEST(LibpqLoadTest, TableHoldsLibpqsOwnFunctions) {
    std::string error;
    ASSERT_TRUE(os::LoadLibpq(error)) << error;
    // This test program links libpq itself (the test server's support): each pointer must
    // be the very function of its name, not its neighbour in the table.
#define TAMBERLOW_LIBPQ_SAME(name) \
    EXPECT_EQ(reinterpret_cast<void*>(tamberlow::name), reinterpret_cast<void*>(&::name)) << #name;
    TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_SAME)
#undef TAMBERLOW_LIBPQ_SAME

    // And a call through the table works: libpq parses a URI without any server.
    char* message = nullptr;
    PQconninfoOption* options =
        tamberlow::PQconninfoParse("postgresql://station:secret@db.example:6543/records", &message);
    ASSERT_NE(options, nullptr) << (message != nullptr ? message : "");
    std::map<std::string, std::string> given;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr) {
            given[option->keyword] = option->val;
        }
    }
    tamberlow::PQconninfoFree(options);
    EXPECT_EQ(given["host"], "db.example");
    EXPECT_EQ(given["port"], "6543");
    EXPECT_EQ(given["dbname"], "records");
    EXPECT_EQ(given["password"], "secret");
}

// The dynamic loader's own account (LD_DEBUG=files) of every library a run maps, linked or
// loaded later.
ProcessResult RunTracingLibraries(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TAMBERLOW_CLI_PATH);
    ProcessOptions options;
    options.env["LD_DEBUG"] = "files";
    return RunProcess(arguments, options);
}

TEST(LibpqLoadTest, CliLoadsLibrariesOnlyWhenUsed) {
    const std::vector<std::vector<std::string>> plain = {
        {"detect"},
        {"inspect", TAMBERLOW_SAMPLE_IMAGE},
        {"flash", "--port", "/nonexistent/tamberlow-port", TAMBERLOW_SAMPLE_IMAGE},
    };
    for (const auto& arguments : plain) {
        SCOPED_TRACE(arguments.front());
        const ProcessResult run = RunTracingLibraries(arguments);
        ASSERT_THAT(run.err, HasSubstr("file=libc.so.6"));  // the trace is there at all
        EXPECT_THAT(run.err, Not(HasSubstr("libpq")));
        EXPECT_THAT(run.err, Not(HasSubstr("libcrypto")));
    }
    // A report of a record file names no database, in every form: no libpq for it.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tamberlow-libpq-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    records::AttemptRecord record;
    record.id = "0f8e2d3c-4b5a-4697-8877-665544332211";
    record.station = "line1";
    record.outcome = "written";
    const std::string file = (dir / "records.jsonl").string();
    std::ofstream(file) << records::ToJsonLine(record) << "\n";
    const std::vector<std::vector<std::string>> reports = {
        {"records", file},
        {"records", "--json", file},
        {"records", "--csv", (dir / "records.csv").string(), file},
        {"records", "--html", (dir / "records.html").string(), file},
    };
    for (const auto& arguments : reports) {
        SCOPED_TRACE(arguments[1]);
        const ProcessResult run = RunTracingLibraries(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ASSERT_THAT(run.err, HasSubstr("file=libc.so.6"));
        EXPECT_THAT(run.err, Not(HasSubstr("libpq")));
    }
    std::filesystem::remove_all(dir);

    // The image's hash: libcrypto, and still no libpq.
    const ProcessResult hashed = RunTracingLibraries(
        {"flash", "--port", "/nonexistent/tamberlow-port", "--expect-sha256",
         std::string(64, '0'), TAMBERLOW_SAMPLE_IMAGE});
    EXPECT_THAT(hashed.err, HasSubstr("file=libcrypto.so.3"));
    EXPECT_THAT(hashed.out + hashed.err, HasSubstr("is not the image expected"));
    EXPECT_THAT(hashed.err, Not(HasSubstr("libpq")));
    // A server that is not there: the library is loaded to try it.
    const ProcessResult records =
        RunTracingLibraries({"records", "postgresql://127.0.0.1:1/none?connect_timeout=2"});
    EXPECT_THAT(records.err, HasSubstr("file=libpq.so.5"));
    EXPECT_THAT(records.err, HasSubstr("tamberlow-cli records: cannot read"));
}

}  // namespace
}  // namespace tamberlow::test
