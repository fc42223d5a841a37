// Layout 3 of the record tables (the record's job_line and job_revision, and the line's job)
// against a real PostgreSQL server: made new, moved from layout 2 by the owner's first
// connection and by nobody else, and the same tables and rights either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ServerFixture.h"
#include "records/DatabaseRecordSink.h"
#include "records/RecordDatabase.h"

namespace tamberlow::test {
namespace {

using records::AttemptRecord;
using records::DatabaseRecordSink;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Layout 2 as the program before layout 3 made it, with one record of that time.
constexpr const char* kLayoutTwo[] = {
    "CREATE TABLE tamberlow_schema (version integer NOT NULL)",
    "INSERT INTO tamberlow_schema VALUES (2)",
    R"sql(CREATE TABLE tamberlow_record (
    id text PRIMARY KEY, seq bigint GENERATED ALWAYS AS IDENTITY, v integer NOT NULL,
    station text NOT NULL, operator text NOT NULL, slot text NOT NULL, port text NOT NULL,
    serial text NOT NULL, image text NOT NULL, image_size bigint NOT NULL,
    image_sha256 text NOT NULL, start_at timestamptz NOT NULL, end_at timestamptz NOT NULL,
    outcome text NOT NULL, exit_code integer NOT NULL, message text NOT NULL,
    detail text NOT NULL, blocks integer NOT NULL, bytes_accepted bigint NOT NULL,
    resends integer NOT NULL, failed_offset integer, duration_ms bigint NOT NULL,
    version text NOT NULL, received_at timestamptz NOT NULL DEFAULT now(),
    late_reply_ms integer, slot_name text, label text))sql",
    "CREATE INDEX tamberlow_record_start ON tamberlow_record (start_at)",
    "CREATE INDEX tamberlow_record_image ON tamberlow_record (image_sha256, start_at)",
    R"sql(INSERT INTO tamberlow_record (id, v, station, operator, slot, port, serial, image,
    image_size, image_sha256, start_at, end_at, outcome, exit_code, message, detail, blocks,
    bytes_accepted, resends, failed_offset, duration_ms, version, late_reply_ms, slot_name,
    label)
VALUES ('old-2', 1, 'line-0', 'kim', '1-1.1', '/dev/ttyUSB0', 'FT1', 'a.hex', 10, 'ab',
    now(), now(), 'written', 0, 'done', '', 1, 10, 0, NULL, 5, '1.0.0.1', 12, '슬롯 1',
    'SN-1'))sql",
};

// What a database's tamberlow tables and functions are, one sorted line each: columns with
// their types, defaults and nullability, constraints, indexes, and each function's whole
// definition with its security, settings and grants. Two databases with the same lines have
// the same layout.
constexpr const char* kDescribe = R"sql(
SELECT line FROM (
    SELECT format('column %s.%s %s %s %s', table_name, column_name, data_type, is_nullable,
                  coalesce(column_default, '')) AS line
    FROM information_schema.columns
    WHERE table_schema = 'public' AND table_name LIKE 'tamberlow\_%'
    UNION ALL
    SELECT format('constraint %s %s %s', conrelid::regclass, conname,
                  pg_get_constraintdef(oid))
    FROM pg_constraint WHERE connamespace = 'public'::regnamespace
    UNION ALL
    SELECT format('index %s', indexdef) FROM pg_indexes
    WHERE schemaname = 'public' AND tablename LIKE 'tamberlow\_%'
    UNION ALL
    SELECT format('function %s definer=%s config=%s acl=%s %s', oid::regprocedure, prosecdef,
                  proconfig, proacl, pg_get_functiondef(oid))
    FROM pg_proc WHERE pronamespace = 'public'::regnamespace
) AS layout ORDER BY line
)sql";

class JobLayoutTest : public DatabaseCase {
protected:
    void MakeLayoutTwo() {
        for (const char* statement : kLayoutTwo) {
            Query(statement);
        }
    }
    // A login role with the record rights docs/station.md gives a station.
    std::string StationWithRecordRights() {
        const std::string station = "station_" + Database();
        Query("CREATE ROLE " + station + " LOGIN PASSWORD 'st-pw'");
        Query("GRANT SELECT ON tamberlow_schema TO " + station);
        Query("GRANT INSERT, SELECT (id) ON tamberlow_record TO " + station);
        return Server().Uri(station, "st-pw", Database());
    }
    void ConnectAsOwner(const std::string& uri) {
        records::RecordDatabase owner(uri);
        std::string error;
        ASSERT_TRUE(owner.Connect(error)) << error;
    }
    std::vector<std::string> Describe(const std::string& database) const {
        std::vector<std::string> lines;
        for (const auto& row : Server().Query(kDescribe, {}, database)) {
            lines.push_back(row[0]);
        }
        return lines;
    }
    std::string Version() const { return Query("SELECT version FROM tamberlow_schema")[0][0]; }
};

// A station's role meets layout 2: it may not move the tables, so it says who must, its
// records wait in the spool, and the refused move left nothing behind. The owner's first
// connection then moves it whole: the old record kept with no job, the waiting records
// arrive through today's insert, their job columns NULL too.
TEST_F(JobLayoutTest, LayoutTwoIsMovedByItsOwnerAndAStationWaitsForIt) {
    MakeLayoutTwo();
    const std::string stationUri = StationWithRecordRights();
    const std::vector<AttemptRecord> records = {MakeRecord(1), MakeRecord(2, "no_reply")};
    {
        records::DatabaseSinkOptions options = Options(stationUri);
        DatabaseRecordSink sink(options);
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        EXPECT_THAT(notice, HasSubstr("the record tables are of layout 2, older than this "
                                      "program's (3), and this user cannot upgrade them (must "
                                      "be owner of table tamberlow_record): connect once as "
                                      "its owner"));
        for (const AttemptRecord& record : records) {
            ASSERT_TRUE(sink.Append(record, error)) << error;
        }
        EXPECT_FALSE(sink.Close(std::chrono::milliseconds(300)));
    }
    EXPECT_EQ(Version(), "2");
    EXPECT_THAT(Query("SELECT to_regclass('tamberlow_job')::text, "
                      "to_regclass('tamberlow_job_unit')::text, "
                      "to_regproc('tamberlow_job_claim')::text, "
                      "(SELECT count(*) FROM information_schema.columns WHERE column_name "
                      "IN ('job_line', 'job_revision'))"),
                ElementsAre(ElementsAre("", "", "", "0")));
    EXPECT_EQ(TableIds(), std::vector<std::string>{"old-2"});

    ConnectAsOwner(Uri());
    EXPECT_EQ(Version(), "3");
    {
        DatabaseRecordSink sink(Options(stationUri));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        EXPECT_EQ(notice, "");
        ASSERT_TRUE(sink.Close(std::chrono::seconds(20))) << sink.Status().lastError;
    }
    EXPECT_THAT(TableIds(), ElementsAre("old-2", records[0].id, records[1].id));
    EXPECT_THAT(
        Query("SELECT id, slot_name, label, job_line IS NULL, job_revision IS NULL "
              "FROM tamberlow_record ORDER BY seq"),
        ElementsAre(ElementsAre("old-2", "슬롯 1", "SN-1", "t", "t"),
                    ElementsAre(records[0].id, records[0].slotName, records[0].label, "t", "t"),
                    ElementsAre(records[1].id, records[1].slotName, records[1].label, "t", "t")));
}

// A database made new at layout 3 and one moved from layout 2 hold the same tables,
// constraints, indexes and functions, with the same rights: claim, settle and renew run as
// the owner, the owner's statements with the caller's rights, each with its search_path
// fixed and no EXECUTE for PUBLIC. Two owners moving layout 2 at once both succeed.
TEST_F(JobLayoutTest, MadeNewAndMovedAlikeWithTheFunctionsLockedDown) {
    const std::string fresh = Database() + "_new";
    Server().Query("CREATE DATABASE " + fresh);
    ConnectAsOwner(Server().AdminUri(fresh));
    ConnectAsOwner(Server().AdminUri(fresh));  // a second connection finds it made

    MakeLayoutTwo();
    std::string errors[2];
    std::thread owners[2];
    for (int i = 0; i < 2; ++i) {
        owners[i] = std::thread([this, &errors, i] {
            records::RecordDatabase owner(Uri());
            owner.Connect(errors[i]);
        });
    }
    for (std::thread& owner : owners) {
        owner.join();
    }
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    EXPECT_EQ(Version(), "3");

    const std::vector<std::string> made = Describe(fresh);
    Server().Query("DROP DATABASE " + fresh + " WITH (FORCE)");
    EXPECT_THAT(Describe(Database()), ElementsAreArray(made));

    const auto functions = Query(
        "SELECT proname, prosecdef, array_to_string(proconfig, ','), "
        "coalesce(array_to_string(proacl, ','), 'default') "
        "FROM pg_proc WHERE proname LIKE 'tamberlow\\_job\\_%' ORDER BY proname");
    const std::string fixed = "search_path=pg_catalog, public, pg_temp";
    const std::string ownerOnly = "postgres=X/postgres";
    EXPECT_THAT(functions,
                ElementsAre(ElementsAre("tamberlow_job_claim", "t", fixed, ownerOnly),
                            ElementsAre("tamberlow_job_open_units", "f", fixed, ownerOnly),
                            ElementsAre("tamberlow_job_publish", "f", fixed, ownerOnly),
                            ElementsAre("tamberlow_job_renew", "t", fixed, ownerOnly),
                            ElementsAre("tamberlow_job_retire", "f", fixed, ownerOnly),
                            ElementsAre("tamberlow_job_set_limit", "f", fixed, ownerOnly),
                            ElementsAre("tamberlow_job_settle", "t", fixed, ownerOnly)));
}

}  // namespace
}  // namespace tamberlow::test
