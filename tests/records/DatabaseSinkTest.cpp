// The database sink against a real PostgreSQL server: every field arrives, nothing is lost
// or stored twice while the server is away, when the station is killed, or when the server
// refuses the user; and the roles the manual tells to set up are enough.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ServerFixture.h"
#include "records/RecordDatabase.h"
#include "records/RecordSpool.h"
#include "support/ChildProcess.h"

namespace tamberlow::test {
namespace {

using records::AttemptRecord;
using records::DatabaseRecordSink;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The notices a sink gave, collected from its forwarder's thread.
struct Notices {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::function<void(const std::string&)> Callback() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        };
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

void AppendAll(DatabaseRecordSink& sink, const std::vector<AttemptRecord>& records) {
    for (const AttemptRecord& record : records) {
        std::string error;
        ASSERT_TRUE(sink.Append(record, error)) << error;
    }
}

std::vector<AttemptRecord> SelectAll(const std::string& uri) {
    records::RecordDatabase database(uri);
    std::string error;
    std::vector<AttemptRecord> records;
    EXPECT_TRUE(database.Connect(error)) << error;
    EXPECT_TRUE(database.SelectRecords({}, records, error)) << error;
    return records;
}

std::vector<std::string> Lines(const std::vector<AttemptRecord>& records) {
    std::vector<std::string> lines;
    for (const AttemptRecord& record : records) {
        lines.push_back(records::ToJsonLine(record));
    }
    return lines;
}

using DatabaseSinkTest = DatabaseCase;

TEST_F(DatabaseSinkTest, EveryFieldOfEveryRecordArrivesInOrder) {
    std::vector<AttemptRecord> records;
    for (int n = 0; n < 12; ++n) {
        records.push_back(MakeRecord(n, n % 4 == 1 ? "no_reply" : n == 6 ? "rejected" : "written"));
    }
    DatabaseRecordSink sink(Options(Uri()));
    std::string error, notice;
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    EXPECT_EQ(notice, "");  // reached at once; the tables are created
    AppendAll(sink, records);
    ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    EXPECT_EQ(sink.Status().stored, 12);

    EXPECT_THAT(Lines(SelectAll(Uri())), ElementsAreArray(Lines(records)));
    // The times are true timestamps, "none" is NULL, and the layout is recorded.
    const auto row = Query(
        "SELECT to_char(start_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
        "end_at - start_at, failed_offset IS NULL, v FROM tamberlow_record WHERE id = $1",
        {records[0].id});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], records::FormatUtcMs(records[0].startUnixMs));
    EXPECT_EQ(row[0][1], "00:00:20");
    EXPECT_EQ(row[0][2], "t");
    EXPECT_EQ(row[0][3], "1");
    EXPECT_EQ(Query("SELECT version FROM tamberlow_schema")[0][0], "3");
}

TEST_F(DatabaseSinkTest, ServerAwayMidShiftLosesNothingAndStoresNothingTwice) {
    Notices notices;
    records::DatabaseSinkOptions options = Options(Uri());
    options.onNotice = notices.Callback();
    DatabaseRecordSink sink(options);
    std::string error, notice;
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    std::vector<AttemptRecord> before, during;
    for (int n = 0; n < 3; ++n) {
        before.push_back(MakeRecord(n));
    }
    AppendAll(sink, before);
    ASSERT_TRUE(WaitFor([&] { return sink.WaitingCount() == 0; }));

    Server().Stop();
    for (int n = 3; n < 13; ++n) {
        during.push_back(MakeRecord(n, n % 2 ? "written" : "no_reply"));
    }
    AppendAll(sink, during);  // flashing goes on: each record is kept at once
    EXPECT_EQ(sink.WaitingCount(), 10u);
    ASSERT_TRUE(WaitFor([&] { return !sink.Status().connected; }));
    EXPECT_THAT(sink.Status().lastError, Not(IsEmpty()));
    EXPECT_EQ(sink.WaitingCount(), 10u);

    Server().Start();
    ASSERT_TRUE(WaitFor([&] { return sink.WaitingCount() == 0; }, std::chrono::seconds(30)))
        << sink.Status().lastError;
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
    EXPECT_EQ(TableIds().size(), 13u);
    EXPECT_EQ(sink.Status().stored, 13);
    EXPECT_EQ(sink.Status().alreadyThere, 0);
    const std::vector<std::string> texts = notices.Texts();
    EXPECT_THAT(texts, Contains(AllOf(HasSubstr("lost"), HasSubstr("trying again"))));
    EXPECT_THAT(texts, Contains(HasSubstr("again; 10 records waiting")));
    ASSERT_TRUE(sink.Close());
}

TEST_F(DatabaseSinkTest, KilledStationsWaitingRecordsAreSentByTheNextStartOnce) {
    // A first run forwards its records and ends normally.
    const ProcessResult first =
        RunProcess({TAMBERLOW_RECORD_WRITER, Uri(), SpoolPath(), "5", "wait"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("waiting 0"));

    // A second run is killed while the server is away and its records wait.
    Server().Stop();
    {
        ChildProcess second({TAMBERLOW_RECORD_WRITER, Uri(), SpoolPath(), "10"});
        ASSERT_TRUE(second.WaitForOutput("appended 10", std::chrono::seconds(20)));
        second.Signal(SIGKILL);
        EXPECT_EQ(second.Finish().exitCode, 128 + SIGKILL);
    }
    Server().Start();
    ASSERT_EQ(TableIds().size(), 5u);

    DatabaseRecordSink next(Options(Uri()));
    std::string error, notice;
    ASSERT_TRUE(next.Start(error, notice)) << error;
    EXPECT_TRUE(next.Close(std::chrono::seconds(20)));
    EXPECT_EQ(next.Status().stored, 10);
    EXPECT_EQ(next.Status().alreadyThere, 0);  // the first run's five are not sent again
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
    EXPECT_EQ(SpoolIds().size(), 15u);
}

TEST_F(DatabaseSinkTest, RecordsSentAgainAreStoredOnce) {
    std::vector<AttemptRecord> records;
    for (int n = 0; n < 6; ++n) {
        records.push_back(MakeRecord(n));
    }
    {
        DatabaseRecordSink sink(Options(Uri()));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        AppendAll(sink, records);
        ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    }
    // The bookmark lost (or left for another server): everything is sent again. The server is
    // away while the sink starts, so that what waits is seen before any of it can be sent.
    std::filesystem::remove(SpoolPath() + ".forwarded");
    Server().Stop();
    DatabaseRecordSink again(Options(Uri()));
    std::string error, notice;
    ASSERT_TRUE(again.Start(error, notice)) << error;
    EXPECT_EQ(again.WaitingCount(), 6u) << "without the bookmark, the whole spool waits";
    Server().Start();
    ASSERT_TRUE(WaitFor([&] { return again.WaitingCount() == 0; }, std::chrono::seconds(30)))
        << "the spool was not sent again within 30 s: " << again.Status().lastError;
    ASSERT_TRUE(again.Close(std::chrono::seconds(20)));
    EXPECT_EQ(again.Status().stored, 0);
    EXPECT_EQ(again.Status().alreadyThere, 6);
    EXPECT_THAT(Lines(SelectAll(Uri())), ElementsAreArray(Lines(records)));
}

TEST_F(DatabaseSinkTest, RefusedLoginIsToldAtStartAndRecordsWaitForTheRightOne) {
    Query("CREATE ROLE station_" + Database() + " LOGIN PASSWORD 'right-pw-1'");
    const std::string user = "station_" + Database();
    struct Case {
        std::string uri;
        std::string expected;
        std::string secret;
        std::string spool;  // another database's records have a spool of their own
    };
    const std::vector<Case> cases = {
        {Server().Uri(user, "wrong-pw-17", Database()),
         "password authentication failed for user \"" + user + "\"", "wrong-pw-17",
         SpoolPath()},
        {"postgresql://" + user + "@127.0.0.1:" + std::to_string(Server().Port()) + "/" +
             Database() + "?password=wrong%2Dpw%2D18",
         "password authentication failed", "wrong-pw-18", SpoolPath()},
        {Server().Uri(user, "right-pw-1", "no_such_database"),
         "database \"no_such_database\" does not exist", "right-pw-1", Path("other.jsonl")},
    };
    int appended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        records::DatabaseSinkOptions options = Options(c.uri);
        options.spoolPath = c.spool;
        DatabaseRecordSink sink(options);
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;  // the station runs on
        EXPECT_THAT(notice, AllOf(HasSubstr("cannot reach postgresql://"), HasSubstr(c.expected),
                                  HasSubstr(c.spool), Not(HasSubstr(c.secret))));
        AppendAll(sink, {MakeRecord(appended), MakeRecord(appended + 1)});
        appended += 2;
        if (c.spool == SpoolPath()) {
            EXPECT_EQ(sink.WaitingCount(), static_cast<std::size_t>(appended));
        }
        EXPECT_FALSE(sink.Close(std::chrono::milliseconds(100)));
        EXPECT_THAT(sink.Status().lastError, Not(HasSubstr(c.secret)));
    }
    // Right at last: every record spooled meanwhile arrives.
    Query("GRANT CREATE ON SCHEMA public TO " + user);
    DatabaseRecordSink sink(Options(Server().Uri(user, "right-pw-1", Database())));
    std::string error, notice;
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    EXPECT_EQ(notice, "");
    ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
    EXPECT_EQ(TableIds().size(), 4u);  // not the two made for no_such_database
}

// The rights docs/station.md tells to grant: a station may insert (and read the layout
// version and the ids, which ON CONFLICT (id) compares), a report may read; neither more.
TEST_F(DatabaseSinkTest, InsertOnlyStationAndSelectOnlyReportAreEnough) {
    const std::string station = "station_" + Database();
    const std::string report = "report_" + Database();
    Query("CREATE ROLE " + station + " LOGIN PASSWORD 'st-pw'");
    Query("CREATE ROLE " + report + " LOGIN PASSWORD 'rp-pw'");
    const std::string stationUri = Server().Uri(station, "st-pw", Database());
    const std::string reportUri = Server().Uri(report, "rp-pw", Database());

    // Before the tables exist, a station without the right to create them says so.
    {
        DatabaseRecordSink sink(Options(stationUri));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        EXPECT_THAT(notice, HasSubstr("the record tables are missing and cannot be created: "
                                      "permission denied for schema public"));
        AppendAll(sink, {MakeRecord(7), MakeRecord(8)});
    }
    // The owner creates them (its first connection does), then grants.
    {
        records::RecordDatabase owner(Uri());
        std::string error;
        ASSERT_TRUE(owner.Connect(error)) << error;
    }
    Query("GRANT SELECT ON tamberlow_schema TO " + station);
    Query("GRANT INSERT, SELECT (id) ON tamberlow_record TO " + station);
    Query("GRANT SELECT ON tamberlow_schema, tamberlow_record TO " + report);

    std::vector<AttemptRecord> records = {MakeRecord(1), MakeRecord(2, "no_reply"), MakeRecord(3)};
    {
        DatabaseRecordSink sink(Options(stationUri));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        EXPECT_EQ(notice, "");
        ASSERT_TRUE(sink.Close(std::chrono::seconds(20))) << sink.Status().lastError;
        // the two spooled above
        EXPECT_EQ(sink.Status().stored, 2);
    }
    std::filesystem::remove(SpoolPath() + ".forwarded");
    {
        DatabaseRecordSink sink(Options(stationUri));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        AppendAll(sink, records);
        ASSERT_TRUE(sink.Close(std::chrono::seconds(20))) << sink.Status().lastError;
        // ON CONFLICT (id) DO NOTHING: INSERT, and SELECT of the id it compares.
        EXPECT_EQ(sink.Status().alreadyThere, 2);
        EXPECT_EQ(sink.Status().stored, 3);
    }
    EXPECT_EQ(SelectAll(reportUri).size(), 5u);

    std::string error;
    std::vector<AttemptRecord> read;
    records::RecordDatabase asStation(stationUri);
    ASSERT_TRUE(asStation.Connect(error)) << error;
    EXPECT_FALSE(asStation.SelectRecords({}, read, error));
    EXPECT_THAT(error, HasSubstr("permission denied for table tamberlow_record"));
    records::RecordDatabase asReport(reportUri);
    ASSERT_TRUE(asReport.Connect(error)) << error;
    const records::InsertResult inserted = asReport.InsertRecords({MakeRecord(9)});
    EXPECT_FALSE(inserted.ok);
    EXPECT_THAT(inserted.error, HasSubstr("permission denied for table tamberlow_record"));
}

TEST_F(DatabaseSinkTest, NewerLayoutIsRefusedAndRecordsWait) {
    {
        records::RecordDatabase owner(Uri());
        std::string error;
        ASSERT_TRUE(owner.Connect(error)) << error;
    }
    Query("UPDATE tamberlow_schema SET version = 4");
    DatabaseRecordSink sink(Options(Uri()));
    std::string error, notice;
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    EXPECT_THAT(notice, HasSubstr("layout 4, newer than this program's (3)"));
    AppendAll(sink, {MakeRecord(1)});
    EXPECT_FALSE(sink.Close(std::chrono::milliseconds(200)));
    EXPECT_EQ(TableIds().size(), 0u);
    EXPECT_EQ(SpoolIds().size(), 1u);
}

// A record the server refuses for good (here: a rule the factory added to the table) is
// left in the spool with a notice; the records around it arrive.
TEST_F(DatabaseSinkTest, RecordTheServerRefusesIsSkippedWithANotice) {
    {
        records::RecordDatabase owner(Uri());
        std::string error;
        ASSERT_TRUE(owner.Connect(error)) << error;
    }
    Query("ALTER TABLE tamberlow_record ADD CONSTRAINT known_station "
          "CHECK (station <> 'retired-line')");
    Notices notices;
    records::DatabaseSinkOptions options = Options(Uri());
    options.onNotice = notices.Callback();
    DatabaseRecordSink sink(options);
    std::string error, notice;
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    AttemptRecord bad = MakeRecord(2);
    bad.station = "retired-line";
    std::vector<AttemptRecord> records = {MakeRecord(1), bad, MakeRecord(3)};
    AppendAll(sink, records);
    ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    EXPECT_EQ(sink.Status().refused, 1);
    EXPECT_THAT(TableIds(), ElementsAreArray({records[0].id, records[2].id}));
    EXPECT_THAT(notices.Texts(), Contains(HasSubstr("refuses record " + bad.id)));
}

// A spool rotated between runs (`mv spool spool.day1`): the bookmark left for the old file
// does not fit the new one, whose every record arrives. The records are of one shape, so
// both files' lines have the same lengths, as one station's lines nearly have.
TEST_F(DatabaseSinkTest, RotatedSpoolIsSentFromItsStart) {
    std::vector<AttemptRecord> records;
    for (int n = 12; n <= 60; n += 12) {
        records.push_back(MakeRecord(n));
    }
    const std::string wrong = Server().Uri("postgres", "not-it-3", Database());
    auto run = [&](const std::string& uri, std::size_t first, std::size_t count) {
        DatabaseRecordSink sink(Options(uri));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        AppendAll(sink, {records.begin() + static_cast<std::ptrdiff_t>(first),
                         records.begin() + static_cast<std::ptrdiff_t>(first + count)});
        sink.Close(std::chrono::seconds(uri == wrong ? 0 : 20));
    };
    run(Uri(), 0, 2);
    ASSERT_EQ(TableIds().size(), 2u);
    std::filesystem::rename(SpoolPath(), SpoolPath() + ".day1");
    run(wrong, 2, 1);  // the server refuses: the records wait in the new file
    run(wrong, 3, 1);
    run(Uri(), 4, 1);
    std::vector<std::string> ids;
    for (const AttemptRecord& record : records) {
        ids.push_back(record.id);
    }
    EXPECT_THAT(TableIds(), ElementsAreArray(ids));
}

// Two stations' processes append to one spool at once: every record of both arrives,
// whichever process forwards it.
TEST_F(DatabaseSinkTest, AppendsOfTwoProcessesOnOneSpoolAreAllForwarded) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ChildProcess first({TAMBERLOW_RECORD_WRITER, Uri(), SpoolPath(), "150", "wait"});
        ChildProcess second({TAMBERLOW_RECORD_WRITER, Uri(), SpoolPath(), "150", "wait"});
        const ProcessResult a = first.Finish();
        const ProcessResult b = second.Finish();
        EXPECT_EQ(a.exitCode, 0) << a.err;
        EXPECT_EQ(b.exitCode, 0) << b.err;
    }
    const std::vector<std::string> spool = SpoolIds();
    EXPECT_EQ(spool.size(), 600u);
    EXPECT_THAT(TableIds(), ::testing::UnorderedElementsAreArray(spool));
}

// One forwarder at a time reads a spool. While another holds its lock (another process
// forwarding it), a connected sink reads nothing of it and sends nothing; once the lock is
// let go, it sends every record, each once.
TEST_F(DatabaseSinkTest, ForwarderReadsNothingWhileAnotherHoldsTheSpoolsLock) {
    {
        std::ofstream spool(SpoolPath());
        for (int n = 1; n <= 3; ++n) {
            spool << records::ToJsonLine(MakeRecord(n)) << "\n";
        }
    }
    DatabaseRecordSink sink(Options(Uri()));
    records::RecordSpool holder(SpoolPath(), sink.Destination());
    std::string error, notice;
    ASSERT_TRUE(holder.Open(error)) << error;
    ASSERT_TRUE(holder.Lock());
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    EXPECT_EQ(notice, "");
    EXPECT_TRUE(sink.Status().connected);
    // Waited for: any record in the table, for 2 s (the forwarder looks for the lock every
    // 0.1 s, and a record is sent within milliseconds of its reading the spool).
    EXPECT_FALSE(WaitFor([&] { return !TableIds().empty(); }, std::chrono::seconds(2)))
        << "a record was sent while another forwarder held the spool's lock";
    EXPECT_EQ(sink.WaitingCount(), 3u);

    holder.Unlock();
    ASSERT_TRUE(sink.Close(std::chrono::seconds(20))) << sink.Status().lastError;
    EXPECT_THAT(TableIds(), ElementsAreArray(SpoolIds()));
    EXPECT_EQ(sink.Status().stored, 3);
    EXPECT_EQ(sink.Status().alreadyThere, 0);
}

// Lines of the spool that are no record this program reads are counted and named, once;
// the records around them arrive.
TEST_F(DatabaseSinkTest, UnreadableSpoolLinesAreCountedAndNamed) {
    std::string newer = records::ToJsonLine(MakeRecord(2));
    newer.replace(newer.find("\"v\":1"), 5, "\"v\":2");
    {
        std::ofstream spool(SpoolPath());
        spool << records::ToJsonLine(MakeRecord(1)) << "\n"
              << newer << "\n"
              << "not a record\n"
              << records::ToJsonLine(MakeRecord(3)) << "\n";
    }
    Notices notices;
    records::DatabaseSinkOptions options = Options(Uri());
    options.onNotice = notices.Callback();
    DatabaseRecordSink sink(options);
    std::string error, notice;
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    ASSERT_TRUE(sink.Close(std::chrono::seconds(20)));
    EXPECT_EQ(TableIds().size(), 2u);
    const std::vector<std::string> texts = notices.Texts();
    EXPECT_THAT(texts, Contains(AllOf(HasSubstr(SpoolPath()), HasSubstr("2 lines"),
                                      HasSubstr("line 2 (version 2"), HasSubstr("line 3"))));
}

// The layout of version 1 (no late_reply_ms, slot_name, label) as an earlier program made it.
constexpr const char* kLayoutOne = R"sql(
CREATE TABLE tamberlow_schema (version integer NOT NULL);
INSERT INTO tamberlow_schema VALUES (1);
CREATE TABLE tamberlow_record (
    id text PRIMARY KEY, seq bigint GENERATED ALWAYS AS IDENTITY, v integer NOT NULL,
    station text NOT NULL, operator text NOT NULL, slot text NOT NULL, port text NOT NULL,
    serial text NOT NULL, image text NOT NULL, image_size bigint NOT NULL,
    image_sha256 text NOT NULL, start_at timestamptz NOT NULL, end_at timestamptz NOT NULL,
    outcome text NOT NULL, exit_code integer NOT NULL, message text NOT NULL,
    detail text NOT NULL, blocks integer NOT NULL, bytes_accepted bigint NOT NULL,
    resends integer NOT NULL, failed_offset integer, duration_ms bigint NOT NULL,
    version text NOT NULL, received_at timestamptz NOT NULL DEFAULT now());
INSERT INTO tamberlow_record (id, v, station, operator, slot, port, serial, image,
    image_size, image_sha256, start_at, end_at, outcome, exit_code, message, detail, blocks,
    bytes_accepted, resends, failed_offset, duration_ms, version)
VALUES ('old-1', 1, 'line-0', 'kim', '1-1.1', '/dev/ttyUSB0', 'FT1', 'a.hex', 10, 'ab',
    now(), now(), 'written', 0, 'done', '', 1, 10, 0, NULL, 5, '1.0.0.1');
)sql";

// A table of layout 1 meets a station whose role may only insert: it cannot add the new
// columns, so it says who must, and its records wait; the owner's next connection upgrades
// the table, and then every field arrives.
TEST_F(DatabaseSinkTest, LayoutOneIsUpgradedByItsOwnerAndAStationWaitsForIt) {
    const std::string layoutOne = kLayoutOne;
    for (std::size_t from = 0, end; (end = layoutOne.find(';', from)) != std::string::npos;
         from = end + 1) {
        Query(layoutOne.substr(from, end - from));
    }
    const std::string station = "station_" + Database();
    Query("CREATE ROLE " + station + " LOGIN PASSWORD 'st-pw'");
    Query("GRANT SELECT ON tamberlow_schema TO " + station);
    Query("GRANT INSERT, SELECT (id) ON tamberlow_record TO " + station);
    const std::string stationUri = Server().Uri(station, "st-pw", Database());
    std::vector<AttemptRecord> records = {MakeRecord(1), MakeRecord(2), MakeRecord(3)};
    {
        DatabaseRecordSink sink(Options(stationUri));
        std::string error, notice;
        ASSERT_TRUE(sink.Start(error, notice)) << error;
        EXPECT_THAT(notice, HasSubstr("layout 1"));
        EXPECT_THAT(notice, HasSubstr("its owner"));
        AppendAll(sink, records);
        EXPECT_FALSE(sink.Close(std::chrono::milliseconds(300)));
    }
    EXPECT_EQ(TableIds().size(), 1u);
    {
        records::RecordDatabase owner(Uri());
        std::string error;
        ASSERT_TRUE(owner.Connect(error)) << error;
    }
    EXPECT_EQ(Query("SELECT version FROM tamberlow_schema")[0][0], "3");
    DatabaseRecordSink sink(Options(stationUri));
    std::string error, notice;
    ASSERT_TRUE(sink.Start(error, notice)) << error;
    EXPECT_EQ(notice, "");
    ASSERT_TRUE(sink.Close(std::chrono::seconds(20))) << sink.Status().lastError;
    const std::vector<AttemptRecord> stored = SelectAll(Uri());
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].id, "old-1");
    EXPECT_EQ(stored[0].lateReplyMs, -1);
    EXPECT_EQ(stored[0].slotName, "");
    EXPECT_THAT(Lines({stored.begin() + 1, stored.end()}), ElementsAreArray(Lines(records)));
}

}  // namespace
}  // namespace tamberlow::test
