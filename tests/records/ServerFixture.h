// The test program's one PostgreSQL server (started before the first case, stopped after
// the last) and a fixture that gives each case a database of its own and a folder for its
// spool.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/AttemptRecord.h"
#include "records/DatabaseRecordSink.h"
#include "support/PostgresServer.h"

namespace tamberlow::test {

PostgresServer& Server();

class DatabaseCase : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Uri() const { return Server().AdminUri(m_database); }
    const std::string& Database() const { return m_database; }
    std::string Path(const std::string& name) const { return (m_folder / name).string(); }
    std::string SpoolPath() const { return Path("record.jsonl"); }

    // Sink options for this case's database and spool, with short retries.
    records::DatabaseSinkOptions Options(const std::string& uri) const;

    std::vector<std::vector<std::string>> Query(const std::string& sql,
                                                const std::vector<std::string>& params = {}) const {
        return Server().Query(sql, params, m_database);
    }
    // The ids in the table, in the order it received them.
    std::vector<std::string> TableIds() const;
    // The ids in the spool file, in its order.
    std::vector<std::string> SpoolIds() const;

private:
    std::string m_database;
    std::filesystem::path m_folder;
};

// A login role `name`_`database` in the group role tamberlow_station, which holds exactly the
// grants docs/station.md gives a station (records and the line's job); its URI. The tables
// must be there (an owner connected once).
std::string MakeStationRole(const std::string& database, const std::string& name);

// Polls `done` until it holds or `timeout` passes; its last answer.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A record whose every field differs from the same field of record `n`'s neighbours.
records::AttemptRecord MakeRecord(int n, const std::string& outcome = "written");

}  // namespace tamberlow::test
