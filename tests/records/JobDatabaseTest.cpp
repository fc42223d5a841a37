// The line's job through JobDatabase against a real PostgreSQL server: what a publish stores
// and a station loads, the life of a unit (claim, settle, renew), what a station's role with
// exactly the documented grants may not do, and a limit that parallel claimers never pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "ServerFixture.h"
#include "line/JobDatabase.h"
#include "os/Libpq.h"
#include "os/Sha256.h"
#include "records/RecordDatabase.h"

namespace tamberlow::test {
namespace {

using line::ClaimStatus;
using line::JobDatabase;
using line::JobError;
using line::UnitOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string NewToken() {
    static std::mutex mutex;
    static std::mt19937_64 random(std::random_device{}());
    std::lock_guard lock(mutex);
    char text[40];
    const std::uint64_t a = random(), b = random();
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>(a >> 16) & 0xffffu,
                  static_cast<unsigned>(a) & 0xfffu, static_cast<unsigned>(b >> 48) & 0xfffu,
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

// A connection of its own: a RecordDatabase connected to `uri` and the job over it.
struct Session {
    explicit Session(const std::string& uri) : records(uri, false), jobs(records) {
        std::string error;
        EXPECT_TRUE(records.Connect(error)) << error;
    }
    records::RecordDatabase records;
    JobDatabase jobs;
};

// Image bytes no text format survives: NUL, 0xff, a lone backslash, CR LF.
std::string Image(char seed) {
    std::string bytes = {'\0', '\xff', '\\', 'x', '\r', '\n', seed, '\0'};
    for (int i = 0; i < 3000; ++i) {
        bytes.push_back(static_cast<char>(i * 7 + seed));
    }
    return bytes;
}

line::PublishRequest Request(const std::string& lineName, char seed,
                             std::optional<int> limit = std::nullopt) {
    line::PublishRequest request;
    request.line = lineName;
    request.image = Image(seed);
    request.sha256 = os::Sha256Hex(request.image);
    request.imageName = std::string("firmware-") + seed + ".hex";
    request.jobText = "image = " + request.imageName + "\nsha256 = " + request.sha256 + "\n";
    request.limit = limit;
    return request;
}

class JobDatabaseTest : public DatabaseCase {
protected:
    void SetUp() override {
        DatabaseCase::SetUp();
        m_owner = std::make_unique<Session>(Uri());
    }
    void TearDown() override {
        m_owner.reset();
        DatabaseCase::TearDown();
    }
    JobDatabase& Owner() { return m_owner->jobs; }

    line::Published Publish(const line::PublishRequest& request) {
        JobError error;
        const auto published = Owner().Publish(request, error);
        EXPECT_TRUE(published) << error.sqlState << " " << error.message;
        return published.value_or(line::Published{});
    }

    // A login role with exactly the grants docs/station.md gives a station.
    std::string StationRole(const std::string& name) { return MakeStationRole(Database(), name); }

private:
    std::unique_ptr<Session> m_owner;
};

// What a publish stores is what a station loads: the job's text, the image's bytes exactly
// (binary, not text), its hash; a station holding the current revision gets no image again.
// A second publish continues the count with the next revision; a publish whose image does
// not match the hash, or a line name that is not allowed, stores nothing.
TEST_F(JobDatabaseTest, PublishStoresWhatTheStationLoads) {
    const line::PublishRequest first = Request("L3", 'a', 5);
    const line::Published one = Publish(first);
    EXPECT_EQ(one.revision, 1);
    EXPECT_EQ(one.firstRevision, 1);
    EXPECT_EQ(one.limit, 5);
    EXPECT_TRUE(one.newCount);

    JobError error;
    auto loaded = Owner().Load("L3", std::nullopt, error);
    ASSERT_TRUE(loaded) << error.message;
    EXPECT_EQ(loaded->revision, 1);
    EXPECT_EQ(loaded->jobText, first.jobText);
    EXPECT_EQ(loaded->imageName, first.imageName);
    ASSERT_TRUE(loaded->image);
    EXPECT_EQ(*loaded->image, first.image);
    EXPECT_EQ(loaded->imageSha256, first.sha256);
    EXPECT_EQ(loaded->limit, 5);
    EXPECT_EQ(loaded->leaseMs, 15 * 60 * 1000);
    EXPECT_EQ(loaded->retiredAt, "");

    const line::Published two = Publish(Request("L3", 'b'));
    EXPECT_EQ(two.revision, 2);
    EXPECT_EQ(two.firstRevision, 1);
    EXPECT_EQ(two.limit, 5);  // kept
    EXPECT_FALSE(two.newCount);
    loaded = Owner().Load("L3", 1, error);
    ASSERT_TRUE(loaded) << error.message;
    ASSERT_TRUE(loaded->image);
    EXPECT_EQ(*loaded->image, Image('b'));
    loaded = Owner().Load("L3", 2, error);
    ASSERT_TRUE(loaded) << error.message;
    EXPECT_FALSE(loaded->image);

    line::PublishRequest wrong = Request("L3", 'c');
    wrong.sha256 = os::Sha256Hex("another image");
    line::PublishRequest badName = Request("L3 east", 'c');
    for (const auto& [request, state, text] :
         {std::tuple{wrong, "TB011", "nothing was stored"},
          std::tuple{badName, "22023", "line name \"L3 east\" is not allowed"}}) {
        EXPECT_FALSE(Owner().Publish(request, error));
        EXPECT_EQ(error.sqlState, state);
        EXPECT_THAT(error.message, HasSubstr(text));
    }
    EXPECT_EQ(Query("SELECT count(*) FROM tamberlow_job_revision")[0][0], "2");

    EXPECT_FALSE(Owner().Load("L4", std::nullopt, error));
    EXPECT_EQ(error.sqlState, line::kNoJob);
    EXPECT_EQ(error.message, "line L4 has no job");
}

// A unit from claim to settle: the same token sent again answers the same unit; a written
// settle counts once however often it is sent, and cannot be turned into a failed one; a
// failed one frees its place; a full job and a retired one answer with the count; renew
// keeps only the units still held.
TEST_F(JobDatabaseTest, UnitLifeFromClaimToSettle) {
    Publish(Request("L3", 'a', 2));
    JobError error;
    const std::string t1 = NewToken(), t2 = NewToken(), t3 = NewToken();
    const auto first = Owner().ClaimUnit("L3", "pc-1", "1-1.1", t1, error);
    ASSERT_TRUE(first) << error.message;
    EXPECT_EQ(first->status, ClaimStatus::Claimed);
    ASSERT_TRUE(first->unit);
    EXPECT_EQ(first->open, 1);
    EXPECT_FALSE(first->again);

    const auto again = Owner().ClaimUnit("L3", "pc-1", "1-1.1", t1, error);
    ASSERT_TRUE(again) << error.message;
    EXPECT_EQ(again->status, ClaimStatus::Claimed);
    EXPECT_EQ(again->unit, first->unit);
    EXPECT_TRUE(again->again);
    EXPECT_EQ(again->open, 1);

    const auto second = Owner().ClaimUnit("L3", "pc-1", "1-1.1", t2, error);
    ASSERT_TRUE(second && second->status == ClaimStatus::Claimed) << error.message;
    const auto third = Owner().ClaimUnit("L3", "pc-1", "1-1.2", t3, error);
    ASSERT_TRUE(third) << error.message;
    EXPECT_EQ(third->status, ClaimStatus::Full);
    EXPECT_FALSE(third->unit);
    EXPECT_EQ(third->open, 2);
    EXPECT_EQ(third->limit, 2);

    auto renewed = Owner().Renew("L3", {t1, t2, t3}, error);
    ASSERT_TRUE(renewed) << error.message;
    EXPECT_THAT(renewed->renewed, UnorderedElementsAre(t1, t2));

    auto settled = Owner().Settle(*first->unit, t1, UnitOutcome::Written, 1, "rec-1", error);
    ASSERT_TRUE(settled) << error.message;
    EXPECT_FALSE(settled->already);
    EXPECT_EQ(settled->written, 1);
    settled = Owner().Settle(*first->unit, t1, UnitOutcome::Written, 1, "rec-1", error);
    ASSERT_TRUE(settled) << error.message;
    EXPECT_TRUE(settled->already);
    EXPECT_EQ(settled->written, 1);
    EXPECT_FALSE(Owner().Settle(*first->unit, t1, UnitOutcome::Failed, 1, "rec-1", error));
    EXPECT_EQ(error.sqlState, "TB022");
    EXPECT_FALSE(Owner().Settle(*second->unit, t1, UnitOutcome::Failed, 1, "", error));
    EXPECT_EQ(error.sqlState, "TB021");

    settled = Owner().Settle(*second->unit, t2, UnitOutcome::Failed, std::nullopt, "", error);
    ASSERT_TRUE(settled) << error.message;
    EXPECT_EQ(settled->written, 1);
    const auto freed = Owner().ClaimUnit("L3", "pc-1", "1-1.2", t3, error);
    ASSERT_TRUE(freed) << error.message;
    EXPECT_EQ(freed->status, ClaimStatus::Claimed);

    renewed = Owner().Renew("L3", {}, error);
    ASSERT_TRUE(renewed) << error.message;
    EXPECT_THAT(renewed->renewed, IsEmpty());
    EXPECT_EQ(renewed->written, 1);
    EXPECT_EQ(renewed->open, 1);

    ASSERT_TRUE(Owner().Retire("L3", error)) << error.message;
    const auto retired = Owner().ClaimUnit("L3", "pc-1", "1-1.3", NewToken(), error);
    ASSERT_TRUE(retired) << error.message;
    EXPECT_EQ(retired->status, ClaimStatus::Retired);
    // A board under way when the job was retired still settles and counts.
    settled = Owner().Settle(*freed->unit, t3, UnitOutcome::Written, 1, "rec-3", error);
    ASSERT_TRUE(settled) << error.message;
    EXPECT_EQ(settled->written, 2);

    const auto noJob = Owner().ClaimUnit("L9", "pc-1", "1-1.1", NewToken(), error);
    ASSERT_TRUE(noJob) << error.message;
    EXPECT_EQ(noJob->status, ClaimStatus::NoJob);
}

// A unit whose lease ran out (a station that died) holds no place: the next claim takes it,
// the old token's renewal renews nothing, and the old token sent again answers expired.
TEST_F(JobDatabaseTest, ExpiredClaimGivesItsPlaceBack) {
    line::PublishRequest request = Request("L3", 'a', 1);
    request.lease = "1 second";
    Publish(request);
    JobError error;
    const std::string dead = NewToken();
    const auto held = Owner().ClaimUnit("L3", "pc-dead", "1-1.1", dead, error);
    ASSERT_TRUE(held && held->status == ClaimStatus::Claimed) << error.message;
    EXPECT_EQ(held->leaseMs, 1000);
    const auto refused = Owner().ClaimUnit("L3", "pc-2", "1-1.1", NewToken(), error);
    ASSERT_TRUE(refused) << error.message;
    EXPECT_EQ(refused->status, ClaimStatus::Full);

    // Waits for the lease of 1 s to run out, then at most 10 s for the place to come back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::optional<line::Claim> taken;
    const std::string fresh = NewToken();
    ASSERT_TRUE(WaitFor(
        [&] {
            taken = Owner().ClaimUnit("L3", "pc-2", "1-1.1", fresh, error);
            return taken && taken->status == ClaimStatus::Claimed;
        },
        std::chrono::seconds(10)))
        << "the expired unit's place never came back: " << error.message;
    EXPECT_NE(taken->unit, held->unit);

    const auto renewed = Owner().Renew("L3", {dead}, error);
    ASSERT_TRUE(renewed) << error.message;
    EXPECT_THAT(renewed->renewed, IsEmpty());
    const auto again = Owner().ClaimUnit("L3", "pc-dead", "1-1.1", dead, error);
    ASSERT_TRUE(again) << error.message;
    EXPECT_EQ(again->status, ClaimStatus::Expired);
    EXPECT_EQ(again->unit, held->unit);
}

// A station's role with exactly the documented grants loads and claims, and is refused by
// the server whatever else it tries: the owner's statements, reading or changing the units
// table, settling a unit another station claimed (even with its token), and a claim past the
// limit; each refusal with the server's words, and nothing changed.
TEST_F(JobDatabaseTest, StationRoleMayOnlyLoadClaimSettleAndRenewItsOwn) {
    Publish(Request("L3", 'a', 1));
    Session stationA(StationRole("station_a"));
    Session stationB(StationRole("station_b"));
    JobError error;
    ASSERT_TRUE(stationA.jobs.Load("L3", std::nullopt, error)) << error.message;

    const std::string token = NewToken();
    const auto claim = stationA.jobs.ClaimUnit("L3", "pc-a", "1-1.1", token, error);
    ASSERT_TRUE(claim && claim->status == ClaimStatus::Claimed) << error.message;

    struct Refusal {
        const char* what;
        std::function<bool()> act;
        const char* message;
    };
    const std::vector<Refusal> refusals = {
        {"publish",
         [&] { return stationB.jobs.Publish(Request("L3", 'z', 100), error).has_value(); },
         "permission denied for function tamberlow_job_publish"},
        {"raise the limit", [&] { return stationB.jobs.SetLimit("L3", 100, error).has_value(); },
         "permission denied for function tamberlow_job_set_limit"},
        {"retire", [&] { return stationB.jobs.Retire("L3", error).has_value(); },
         "permission denied for function tamberlow_job_retire"},
        {"list (reads the units)", [&] { return stationB.jobs.List(error).has_value(); },
         "permission denied for function tamberlow_job_open_units"},
        {"settle another's unit with its token",
         [&] {
             return stationB.jobs
                 .Settle(*claim->unit, token, UnitOutcome::Failed, std::nullopt, "", error)
                 .has_value();
         },
         "was claimed by another station (pc-a, slot 1-1.1): only the station that claimed it "
         "may settle it"},
        {"settle its own unit with a wrong token",
         [&] {
             return stationA.jobs
                 .Settle(*claim->unit, NewToken(), UnitOutcome::Failed, std::nullopt, "", error)
                 .has_value();
         },
         "only the station that claimed it may settle it"},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_FALSE(refusal.act()) << refusal.what;
        EXPECT_THAT(error.message, HasSubstr(refusal.message)) << refusal.what;
    }
    // The station's own statements, by hand, against the tables themselves.
    Session raw(StationRole("station_c"));
    for (const char* sql :
         {"SELECT token FROM tamberlow_job_unit", "UPDATE tamberlow_job SET unit_limit = 100",
          "DELETE FROM tamberlow_job_unit", "UPDATE tamberlow_job_revision SET image = '\\x00'"}) {
        PGresult* result = PQexec(raw.records.Handle(), sql);
        EXPECT_NE(PQresultStatus(result), PGRES_COMMAND_OK) << sql;
        EXPECT_NE(PQresultStatus(result), PGRES_TUPLES_OK) << sql;
        EXPECT_STREQ(PQresultErrorField(result, PG_DIAG_SQLSTATE), "42501") << sql;
        PQclear(result);
    }

    const auto pastLimit = stationB.jobs.ClaimUnit("L3", "pc-b", "1-1.1", NewToken(), error);
    ASSERT_TRUE(pastLimit) << error.message;
    EXPECT_EQ(pastLimit->status, ClaimStatus::Full);
    EXPECT_THAT(Query("SELECT unit_limit, written FROM tamberlow_job"),
                ElementsAre(ElementsAre("1", "0")));
    EXPECT_THAT(Query("SELECT outcome FROM tamberlow_job_unit"), ElementsAre(ElementsAre("")));

    const auto settled =
        stationA.jobs.Settle(*claim->unit, token, UnitOutcome::Written, 1, "rec-a", error);
    ASSERT_TRUE(settled) << error.message;
    EXPECT_EQ(settled->written, 1);
}

// Claimers on threads of their own race against one limit: each claims, and settles its unit
// written or failed, until the job is full. Exactly the limit is written, never one more, and
// the units the claimers were told they wrote are exactly the counter.
TEST_F(JobDatabaseTest, ParallelClaimersWriteExactlyTheLimit) {
    constexpr int kLimit = 40;
    constexpr int kClaimers = 8;
    Publish(Request("L3", 'a', kLimit));
    const std::string station = StationRole("station_p");
    std::atomic<int> written{0};
    std::atomic<int> failures{0};
    std::vector<std::string> errors(kClaimers);
    std::vector<std::thread> claimers;
    for (int c = 0; c < kClaimers; ++c) {
        claimers.emplace_back([&, c] {
            Session session(station);
            std::mt19937 random(static_cast<unsigned>(c));
            // Bounded: a claimer that never sees the job full stops after these rounds.
            for (int round = 0; round < 5000; ++round) {
                JobError error;
                const std::string token = NewToken();
                const auto claim =
                    session.jobs.ClaimUnit("L3", "pc-" + std::to_string(c), "1-1.1", token, error);
                if (!claim) {
                    errors[c] = error.message;
                    return;
                }
                if (claim->status == ClaimStatus::Full) {
                    if (claim->written >= kLimit) {
                        return;
                    }
                    // Full of units held by others: they may yet fail and free their place.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                if (claim->status != ClaimStatus::Claimed) {
                    errors[c] = StatusText(claim->status);
                    return;
                }
                const bool writes = random() % 3 != 0;
                const auto settled = session.jobs.Settle(
                    *claim->unit, token, writes ? UnitOutcome::Written : UnitOutcome::Failed,
                    std::nullopt, "", error);
                if (!settled) {
                    errors[c] = error.message;
                    return;
                }
                (writes ? written : failures)++;
            }
            errors[c] = "the job never became full";
        });
    }
    for (std::thread& claimer : claimers) {
        claimer.join();
    }
    for (const std::string& e : errors) {
        EXPECT_EQ(e, "");
    }
    EXPECT_EQ(written.load(), kLimit);
    EXPECT_GT(failures.load(), 0);
    EXPECT_THAT(Query("SELECT written, (SELECT count(*) FROM tamberlow_job_unit WHERE outcome = "
                      "'written'), (SELECT count(*) FROM tamberlow_job_unit WHERE settled_at IS "
                      "NULL) FROM tamberlow_job"),
                ElementsAre(ElementsAre(std::to_string(kLimit), std::to_string(kLimit), "0")));
}

}  // namespace
}  // namespace tamberlow::test
