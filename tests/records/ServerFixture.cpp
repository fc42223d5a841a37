#include "ServerFixture.h"

#include <unistd.h>

#include "records/RecordFile.h"

namespace tamberlow::test {
namespace {

std::unique_ptr<PostgresServer> g_server;

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_server = std::make_unique<PostgresServer>(); }
    void TearDown() override { g_server.reset(); }
};

const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

PostgresServer& Server() {
    if (!g_server) {
        throw std::runtime_error("the PostgreSQL server did not start");
    }
    return *g_server;
}

void DatabaseCase::SetUp() {
    static int counter = 0;
    m_database = "records_" + std::to_string(counter++);
    if (!Server().Running()) {
        Server().Start();  // a case before stopped it and failed before starting it again
    }
    Server().Query("CREATE DATABASE " + m_database);
    m_folder = std::filesystem::temp_directory_path() /
               ("tamberlow_records_" + std::to_string(::getpid()) + "_" + m_database);
    std::filesystem::remove_all(m_folder);
    std::filesystem::create_directories(m_folder);
}

void DatabaseCase::TearDown() {
    std::filesystem::remove_all(m_folder);
    if (Server().Running()) {
        Server().Query("DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)");
    }
}

records::DatabaseSinkOptions DatabaseCase::Options(const std::string& uri) const {
    records::DatabaseSinkOptions options;
    options.uri = uri;
    options.spoolPath = SpoolPath();
    options.firstRetry = std::chrono::milliseconds(50);
    options.lastRetry = std::chrono::milliseconds(400);
    return options;
}

std::vector<std::string> DatabaseCase::TableIds() const {
    std::vector<std::string> ids;
    for (const auto& row : Query("SELECT id FROM tamberlow_record ORDER BY seq")) {
        ids.push_back(row[0]);
    }
    return ids;
}

std::vector<std::string> DatabaseCase::SpoolIds() const {
    std::vector<std::string> ids;
    for (const records::AttemptRecord& record : records::ReadRecordFile(SpoolPath()).records) {
        ids.push_back(record.id);
    }
    return ids;
}

std::string MakeStationRole(const std::string& database, const std::string& name) {
    const std::string role = name + "_" + database;
    auto query = [&database](const std::string& sql) { Server().Query(sql, {}, database); };
    query(
        "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = "
        "'tamberlow_station') THEN CREATE ROLE tamberlow_station NOLOGIN; END IF; END $$");
    query("CREATE ROLE " + role + " LOGIN PASSWORD 'st-pw' IN ROLE tamberlow_station");
    query("GRANT SELECT ON tamberlow_schema TO tamberlow_station");
    query("GRANT INSERT, SELECT (id) ON tamberlow_record TO tamberlow_station");
    query("GRANT SELECT ON tamberlow_job, tamberlow_job_revision TO tamberlow_station");
    query(
        "GRANT EXECUTE ON FUNCTION tamberlow_job_claim(text, text, text, uuid), "
        "tamberlow_job_settle(bigint, uuid, text, integer, text), "
        "tamberlow_job_renew(text, uuid[]) TO tamberlow_station");
    return Server().Uri(role, "st-pw", database);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

records::AttemptRecord MakeRecord(int n, const std::string& outcome) {
    records::AttemptRecord r;
    r.id = records::NewRecordId();
    r.station = "line-" + std::to_string(n % 3);
    r.operatorName = "김민수 \"kim\" " + std::to_string(n);
    r.slot = n % 4 == 3 ? "" : "1-1." + std::to_string(n % 4 + 1);
    r.port = "/dev/ttyUSB" + std::to_string(n % 4);
    r.serial = n % 4 == 3 ? "" : "FT" + std::to_string(1000 + n);
    r.imagePath = "/srv/images/board\\v2 " + std::to_string(n % 2) + ".hex";
    r.imageSize = 200'000 + n;
    r.imageSha256 = std::string(n % 2 == 0 ? "3f2a" : "b71c") + std::string(60, 'a');
    r.startUnixMs = 1'781'000'000'123 + static_cast<std::int64_t>(n) * 37'001;
    r.durationMs = 20'000 + n * 13;
    r.endUnixMs = r.startUnixMs + r.durationMs;
    r.outcome = outcome;
    r.exitCode = outcome == "written" ? 0 : 1;
    r.message = outcome == "written" ? "Flash Writing이 완료되었습니다."
                                     : "오류 : 보드에 문제가 있을 수 있습니다\n(line 2)";
    r.detail = outcome == "written" ? "" : "no reply within 8 s, block at offset 512";
    r.blocks = 800 + n;
    r.bytesAccepted = outcome == "written" ? r.imageSize : 512;
    r.resends = n % 5;
    r.failedOffset = outcome == "written" ? -1 : 512 + n;
    r.lateReplyMs = n % 3 == 1 ? 40 + n : -1;
    r.slotName = n % 4 == 3 ? "" : "슬롯 " + std::to_string(n % 4 + 1);
    r.label = n % 2 == 1 ? "SN-" + std::to_string(7000 + n) : "";
    r.version = "1.0.0." + std::to_string(n);
    r.lateReplyMs = n % 3 == 0 ? 7 + n : -1;
    r.slotName = n % 4 == 3 ? "" : "슬롯 " + std::to_string(n % 4 + 1);
    r.label = n % 2 == 0 ? "" : "LBL-" + std::to_string(n);
    return r;
}

}  // namespace tamberlow::test
