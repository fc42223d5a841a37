// tamberlow-cli.exe under Wine recording to a real PostgreSQL server on 127.0.0.1: the
// Windows build's libpq and OpenSSL (scripts/windows-libs) against the server this Linux
// test program starts. The boards are native tamberlow-board processes behind Wine COM ports;
// the station finds its adapters through the stand-in FTD2XX.dll.
//
// Run by the Wine suite (tests/wine/CMakeLists.txt), which names the .exe and its
// surroundings: TAMBERLOW_WINE, TAMBERLOW_WINDOWS_CLI, TAMBERLOW_FAKE_FTD2XX and WINEPREFIX.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        throw std::runtime_error(std::string(name) + " is not set: the Wine suite runs these "
                                 "tests (scripts/suites/wine)");
    }
    return value;
}

std::filesystem::path Prefix() {
    const char* prefix = std::getenv("WINEPREFIX");
    return prefix != nullptr ? std::filesystem::path(prefix)
                             : std::filesystem::path(std::getenv("HOME")) / ".wine";
}

// A Linux path as a Windows program under Wine names it (drive Z: is the root).
std::string WindowsPath(const std::string& path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// tamberlow-cli.exe under Wine, its output with Windows' line ends taken away.
ProcessOptions ExeOptions(ProcessOptions options = {}) {
    options.runner = {Environment("TAMBERLOW_WINE")};
    options.env["WINEDEBUG"] = "-all";
    return options;
}
ProcessResult RunExe(std::vector<std::string> arguments, ProcessOptions options = {}) {
    arguments.insert(arguments.begin(), Environment("TAMBERLOW_WINDOWS_CLI"));
    ProcessResult result = RunProcess(arguments, ExeOptions(std::move(options)));
    result.out = WithoutCarriageReturns(result.out);
    result.err = WithoutCarriageReturns(result.err);
    return result;
}

// A tamberlow-board process behind the Wine port COM`number`.
class WineBoard {
public:
    WineBoard(int number, std::vector<std::string> options) : m_number(number) {
        std::vector<std::string> command{TAMBERLOW_BOARD_PROGRAM, "--quiet"};
        command.insert(command.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(command);
        const std::string pty = m_process->FirstLine(std::chrono::seconds(5));
        m_link = Prefix() / "dosdevices" / ("com" + std::to_string(number));
        std::filesystem::remove(m_link);
        std::filesystem::create_symlink(pty, m_link);
    }
    ~WineBoard() {
        std::error_code ec;
        std::filesystem::remove(m_link, ec);
    }
    std::string Port() const { return "COM" + std::to_string(m_number); }

private:
    int m_number;
    std::unique_ptr<ChildProcess> m_process;
    std::filesystem::path m_link;
};

// Boards on COM90, COM91, ...: ports of these tests' own.
std::vector<std::unique_ptr<WineBoard>> Boards(
    const std::vector<std::vector<std::string>>& options) {
    std::vector<std::unique_ptr<WineBoard>> boards;
    for (const auto& option : options) {
        boards.push_back(
            std::make_unique<WineBoard>(90 + static_cast<int>(boards.size()), option));
    }
    return boards;
}

class WineRecordsTest : public DatabaseCase {
protected:
    void SetUp() override {
        DatabaseCase::SetUp();
        m_image = Path("image.hex");
        std::filesystem::copy_file(TAMBERLOW_SAMPLE_IMAGE, m_image);
    }

    // `flash` of the sample image on `boards`, recording to `destinations`.
    ProcessResult Flash(const std::vector<std::unique_ptr<WineBoard>>& boards,
                        const std::vector<std::string>& destinations) {
        std::vector<std::string> command = {"flash", "--quiet", "--operator", "윈도 작업자"};
        for (const auto& board : boards) {
            command.insert(command.end(), {"--port", board->Port()});
        }
        for (const std::string& destination : destinations) {
            command.insert(command.end(), {"--record", destination});
        }
        command.push_back(WindowsPath(m_image));
        return RunExe(command);
    }

    // The ids in the table; none before the first record has created it.
    std::vector<std::string> StoredIds() const {
        if (Query("SELECT to_regclass('tamberlow_record') IS NOT NULL")[0][0] != "t") {
            return {};
        }
        return TableIds();
    }

    std::vector<std::string> StoredLines() const {
        records::RecordDatabase database(Uri());
        std::string error;
        std::vector<records::AttemptRecord> stored;
        EXPECT_TRUE(database.Connect(error)) << error;
        EXPECT_TRUE(database.SelectRecords({}, stored, error)) << error;
        return Lines(stored);
    }

    static std::vector<std::string> Lines(const std::vector<records::AttemptRecord>& records) {
        std::vector<std::string> lines;
        for (const auto& record : records) {
            lines.push_back(records::ToJsonLine(record));
        }
        return lines;
    }

    std::string m_image;
};

TEST_F(WineRecordsTest, EveryFieldOfEveryBoardsAttemptArrives) {
    const auto boards = Boards({{}, {"--reject", "1:4"}, {}});
    const ProcessResult run = Flash(boards, {WindowsPath(SpoolPath()), Uri()});
    EXPECT_EQ(run.exitCode, 6) << run.err;  // the second board rejected a block four times
    EXPECT_THAT(run.err, Not(HasSubstr("record:")));  // the server was there throughout

    const records::RecordFileContents spool = records::ReadRecordFile(SpoolPath());
    ASSERT_EQ(spool.records.size(), 3u);
    std::vector<std::string> outcomes;
    for (const auto& record : spool.records) {
        outcomes.push_back(record.outcome);
        EXPECT_EQ(record.operatorName, "윈도 작업자");
        EXPECT_EQ(record.imagePath, WindowsPath(m_image));
    }
    EXPECT_THAT(outcomes, ::testing::UnorderedElementsAre("written", "written", "rejected"));
    EXPECT_THAT(StoredLines(), ElementsAreArray(Lines(spool.records)));
}

TEST_F(WineRecordsTest, ServerStoppedInTheMiddleOfAStationRunStoresEveryAttemptOnce) {
    // The stand-in FTD2XX.dll as the prefix's, listing the adapters of a file.
    const std::filesystem::path system32 = Prefix() / "drive_c/windows/system32";
    std::filesystem::copy_file(Environment("TAMBERLOW_FAKE_FTD2XX"), system32 / "FTD2XX.dll",
                               std::filesystem::copy_options::overwrite_existing);
    struct Remove {
        std::filesystem::path path;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } removeDll{system32 / "FTD2XX.dll"};
    const std::string devices = Path("devices");
    std::ofstream(devices).close();
    auto plugIn = [&](int location, int com) {
        std::ofstream(devices, std::ios::app)
            << std::hex << location << std::dec << " FT" << location << " " << com << "\n";
    };
    const auto boards = Boards({{}, {"--reject", "2:4"}, {}, {}});

    ProcessOptions options;
    options.stdinPipe = true;
    options.env["FAKE_FTD2XX_DEVICES"] = WindowsPath(devices);
    ChildProcess station({Environment("TAMBERLOW_WINDOWS_CLI"), "station", "--limit", "3",
                          "--record", WindowsPath(SpoolPath()), "--record", Uri(),
                          WindowsPath(m_image)},
                         ExeOptions(options));
    // What the station said, when a wait ends without what it waited for.
    auto stationSaid = [&] {
        station.Signal(SIGKILL);
        const ProcessResult said = station.Finish(std::chrono::seconds(10));
        return WithoutCarriageReturns(said.out + said.err);
    };
    plugIn(0x2131, 90);
    if (!WaitFor([&] { return StoredIds().size() == 1; }, std::chrono::seconds(60))) {
        FAIL() << "the first board's record did not arrive; the station said:\n"
               << stationSaid();
    }

    // The server goes away with the station running: a failed and a written board wait.
    Server().Stop();
    plugIn(0x2132, 91);
    plugIn(0x2133, 92);
    if (!WaitFor([&] { return SpoolIds().size() == 3; }, std::chrono::seconds(60))) {
        FAIL() << "the boards plugged in did not come; the station said:\n" << stationSaid();
    }
    Server().Start();
    plugIn(0x2134, 93);
    const ProcessResult run = station.Finish(std::chrono::seconds(90));
    // Three boards written end the run; the second board rejected a block four times, so
    // the station ends with 1.
    EXPECT_EQ(run.exitCode, 1) << WithoutCarriageReturns(run.out + run.err);
    // The outage was told, and so was the server's return.
    EXPECT_THAT(WithoutCarriageReturns(run.err),
                AllOf(HasSubstr("record: lost "), HasSubstr(" again; ")));

    const records::RecordFileContents spool = records::ReadRecordFile(SpoolPath());
    std::vector<std::string> outcomes;
    for (const auto& record : spool.records) {
        outcomes.push_back(record.outcome);
    }
    EXPECT_THAT(outcomes, ::testing::UnorderedElementsAre("written", "rejected", "written", "written"));
    ASSERT_EQ(SpoolIds().size(), 4u);
    EXPECT_THAT(StoredIds(), ElementsAreArray(SpoolIds()));
    EXPECT_THAT(StoredLines(),
                ElementsAreArray(Lines(records::ReadRecordFile(SpoolPath()).records)));
}

TEST_F(WineRecordsTest, WrongPasswordIsToldAndTheRecordsWaitInLocalAppData) {
    // Without a record file the spool is the database's own under
    // %LOCALAPPDATA%\Tamberlow\spool\.
    const std::filesystem::path users = Prefix() / "drive_c/users";
    auto spools = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& user : std::filesystem::directory_iterator(users)) {
            const auto folder = user.path() / "AppData/Local/Tamberlow/spool";
            std::error_code ec;
            for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
                if (file.path().extension() == ".jsonl") {
                    found.push_back(file.path());
                }
            }
        }
        return found;
    };
    for (const auto& spool : spools()) {
        std::filesystem::remove_all(spool.parent_path());
    }

    const ProcessResult wrong =
        Flash(Boards({{}, {}}), {Server().Uri("postgres", "guessed-wrong", Database())});
    EXPECT_EQ(wrong.exitCode, 0) << "the boards are written all the same: " << wrong.err;
    EXPECT_THAT(wrong.err,
                AllOf(HasSubstr("record: cannot reach postgresql://postgres:***@127.0.0.1"),
                      HasSubstr("password authentication failed for user \"postgres\""),
                      HasSubstr("2 records wait in C:\\"),
                      HasSubstr("\\AppData\\Local\\Tamberlow\\spool\\"),
                      Not(HasSubstr("guessed-wrong"))));
    const auto found = spools();
    ASSERT_EQ(found.size(), 1u);
    const std::string spool = found[0].string();
    EXPECT_EQ(records::ReadRecordFile(spool).records.size(), 2u);
    EXPECT_TRUE(StoredIds().empty());

    // The right password: this run's record and the two that waited.
    const ProcessResult right = Flash(Boards({{}}), {Uri()});
    EXPECT_EQ(right.exitCode, 0) << right.err;
    std::vector<std::string> spoolIds;
    for (const auto& record : records::ReadRecordFile(spool).records) {
        spoolIds.push_back(record.id);
    }
    EXPECT_EQ(spoolIds.size(), 3u);
    EXPECT_THAT(StoredIds(), ElementsAreArray(spoolIds));
    std::filesystem::remove_all(found[0].parent_path());
}

TEST_F(WineRecordsTest, RecordsFromTheDatabaseAsTheLinuxProgramPrintsThem) {
    {
        records::DatabaseRecordSink sink(Options(Uri()));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        for (int n = 0; n < 24; ++n) {
            records::AttemptRecord r = MakeRecord(n, n % 7 == 3   ? "no_reply"
                                                     : n % 5 == 1 ? "rejected"
                                                                  : "written");
            // 1'781'049'600'000 is 2026-06-10T00:00:00Z: the shift starts two hours before.
            r.startUnixMs = 1'781'049'600'000 + static_cast<std::int64_t>(n) * 3'600'000 -
                            7'200'000;
            r.endUnixMs = r.startUnixMs + r.durationMs;
            ASSERT_TRUE(sink.Append(r, error)) << error;
        }
        ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    }
    for (const auto& filter : std::vector<std::vector<std::string>>{
             {}, {"--since", "2026-06-10", "--image", "b71c"}, {"--json"}}) {
        SCOPED_TRACE(::testing::PrintToString(filter));
        std::vector<std::string> arguments = {"records"};
        arguments.insert(arguments.end(), filter.begin(), filter.end());
        arguments.push_back(Uri());
        std::vector<std::string> linux = arguments;
        linux.insert(linux.begin(), TAMBERLOW_CLI_PATH);
        const ProcessResult expected = RunProcess(linux);
        const ProcessResult windows = RunExe(arguments);
        ASSERT_EQ(expected.exitCode, 0) << expected.err;
        EXPECT_EQ(windows.exitCode, 0) << windows.err;
        EXPECT_EQ(windows.out, expected.out);
        EXPECT_THAT(windows.out, HasSubstr("attempts"));
    }
    // An unreachable server: the same refusal, the password masked.
    Server().Stop();
    const ProcessResult away = RunExe({"records", Uri()});
    Server().Start();
    EXPECT_NE(away.exitCode, 0);
    EXPECT_THAT(away.err, AllOf(HasSubstr("cannot read postgresql://postgres:***@127.0.0.1"),
                                Not(HasSubstr(PostgresServer::kAdminPassword))));
}

// A certificate authority and a server certificate for 127.0.0.1, made with the openssl
// program; a second authority that signed nothing of the server's.
void MakeCertificates(const std::string& folder) {
    const std::string script = R"(set -e
cd ")" + folder + R"("
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tamberlow test CA" \
    -keyout ca.key -out ca.crt 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another CA" \
    -keyout other.key -out other.crt 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key \
    -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.crt 2>/dev/null
)";
    const ProcessResult made = RunProcess({"/bin/sh", "-c", script});
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

TEST_F(WineRecordsTest, VerifiedTlsWithTheRootCertificateNamedInTheUri) {
    MakeCertificates(Path(""));
    Server().UseTls(Path("server.crt"), Path("server.key"));
    struct Plain {
        ~Plain() { Server().UseTls("", ""); }
    } plainAfterwards;

    // A CA file the server's certificate does not chain to: refused, the records wait.
    const std::string tls = "?sslmode=verify-full&sslrootcert=";
    auto withRoot = [&](const std::string& file) {
        std::string path = WindowsPath(Path(file));
        std::replace(path.begin(), path.end(), '\\', '/');
        return Uri() + tls + path;
    };
    const ProcessResult refused =
        Flash(Boards({{}}), {WindowsPath(SpoolPath()), withRoot("other.crt")});
    EXPECT_EQ(refused.exitCode, 0) << refused.err;
    EXPECT_THAT(refused.err, AllOf(HasSubstr("record: cannot reach"),
                                   HasSubstr("certificate verify failed"),
                                   HasSubstr("1 record waits")));
    EXPECT_TRUE(StoredIds().empty());

    // The authority that signed it: this run's record and the one that waited arrive.
    const ProcessResult verified =
        Flash(Boards({{}}), {WindowsPath(SpoolPath()), withRoot("ca.crt")});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_THAT(verified.err, Not(HasSubstr("record:")));
    ASSERT_EQ(SpoolIds().size(), 2u);
    EXPECT_THAT(StoredIds(), ElementsAreArray(SpoolIds()));
}

}  // namespace
}  // namespace tamberlow::test
