// JobDatabase: the line's job in the factory's PostgreSQL, beside the records (layout 3 of the
// record tables: tamberlow_job, tamberlow_job_revision, tamberlow_job_unit and their
// functions; docs/station.md, "The line's job").
//
// The owner's side publishes a job's revision (the job file's text with its image's bytes and
// SHA-256), lists the lines, shows one, retires a job and sets or lifts its limit. The
// station's side loads the line's current revision, claims a unit before a board's reset,
// settles it by the board's outcome and renews the leases of the units it holds. Which role
// may do what is the database's to enforce (the grants of docs/station.md): a station's role
// calling an owner's statement is refused by the server, and the refusal comes back here as
// any other.
//
// Each call is one round trip: one statement, every value a parameter (PQexecParams), the
// image's bytes in binary. The functions on the server are each one transaction.
//
// Failures are values: a call that does not succeed returns nullopt and fills a JobError with
// the server's SQLSTATE and its primary message, which is written to be shown as it is:
//   TB001  the line has no job (also made here when show or load finds no row)
//   TB010  another publish of the line is under way: nothing was stored
//   TB011  the image's SHA-256 is not the one the job names: nothing was stored
//   TB012  a limit below what is written and claimed now: nothing was changed
//   TB013  the job is retired (already, or takes no limit)
//   TB020-TB023  a settle the server refuses (no such unit, another station's claim, settled
//          already with another outcome, a revision outside the unit's count)
//   42501  the role lacks the right (PostgreSQL's own text)
//   22023  a value out of range (line name, sha256's form, a negative limit)
// and an empty sqlState when no answer came (the connection is lost, or was never made).
//
// Times are UTC, ISO 8601 with milliseconds ("2026-12-18T12:49:41.250Z"), as in the records.
// One object is used by one thread at a time, as the RecordDatabase it runs over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::records {
class RecordDatabase;
}  // namespace tamberlow::records

namespace tamberlow::line {

struct JobError {
    std::string sqlState;  // the server's SQLSTATE; "" when the server gave no answer
    std::string message;   // one line, the URI's secrets scrubbed
};

// The SQLSTATEs a caller tells apart.
inline constexpr const char* kNoJob = "TB001";
inline constexpr const char* kPublishUnderWay = "TB010";
inline constexpr const char* kImageHashDiffers = "TB011";
inline constexpr const char* kLimitTooLow = "TB012";
inline constexpr const char* kJobRetired = "TB013";
inline constexpr const char* kPermissionDenied = "42501";

// Empty when `line` is a name a line may have (^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$, as the
// server checks it); else why not, the name quoted with its control characters written as
// \xNN, so that it is said before any connection and never read as "has no job".
std::string LineNameRefusal(std::string_view line);

// ---- the owner's side ----

struct PublishRequest {
    std::string line;                  // ^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$ (the server checks)
    std::string jobText;               // the job file as published
    std::string imageName;             // the image's file name, as the job names it
    std::string image;                 // the flash update file's bytes
    std::string sha256;                // the job's sha256: 64 lower-case hex digits
    std::optional<int> limit;          // none: keep the running count's (none for a new count)
    std::optional<std::string> lease;  // a PostgreSQL interval ("15 minutes"); none: keep
};

struct Published {
    int revision = 0;
    int firstRevision = 0;     // the revision that began the count
    std::optional<int> limit;  // none: not counted
    int written = 0;
    bool newCount = false;  // true: the line had no job, or its job was retired
};

// One line, as `job list` shows it.
struct LineSummary {
    std::string line;
    int revision = 0;
    std::optional<int> limit;
    int written = 0;
    int claimed = 0;        // units held now (open, lease not run out)
    std::string retiredAt;  // "" while the job runs
    std::string imageName;
    std::string imageSha256;
    std::int64_t imageSize = 0;  // bytes
    std::string publishedAt;
    std::string publishedBy;
    int revisions = 0;  // revisions in the running count
};

struct RevisionSummary {
    int revision = 0;
    std::string imageName;
    std::string imageSha256;
    std::int64_t imageSize = 0;
    std::optional<int> limit;  // the line's limit once this revision was published
    std::string publishedAt;
    std::string publishedBy;
    bool current = false;  // the line's revision now
    bool inCount = false;  // belongs to the running count
};

// One line, as `job show` shows it: the count and every revision, newest first.
struct LineDetail {
    std::string line;
    std::optional<int> limit;
    int written = 0;
    int claimed = 0;
    std::string retiredAt;  // "" while the job runs
    std::string retiredBy;
    std::int64_t leaseSeconds = 0;
    int writtenLate = 0;  // written units whose settle came after their lease ran out
    std::vector<RevisionSummary> revisions;
};

struct Retired {
    int revision = 0;
    std::optional<int> limit;
    int written = 0;
    int open = 0;  // units still held: boards under way finish and settle
};

struct LimitSet {
    std::optional<int> limit;
    int written = 0;
    int open = 0;
};

// ---- the station's side ----

struct LoadedRevision {
    int revision = 0;
    int firstRevision = 0;
    std::optional<int> limit;
    int written = 0;
    std::string retiredAt;  // "" while the job runs
    std::int64_t leaseMs = 0;
    std::string jobText;
    std::string imageName;
    std::optional<std::string> image;  // none when the revision held is the current one
    std::string imageSha256;           // as stored: the caller checks the image against it
};

enum class ClaimStatus {
    Claimed,   // the unit is the station's until its lease runs out (renew to keep it)
    Expired,   // (a token sent again) its unit's lease ran out: use it for no board
    Settled,   // (a token sent again) its unit was settled already
    Full,      // written + claimed reached the limit: start no board
    Retired,   // the job was retired: start no board
    NoJob,     // the line has no job
    SlotFull,  // the slot holds two open units already
};

struct Claim {
    ClaimStatus status = ClaimStatus::NoJob;
    std::optional<std::int64_t> unit;  // Claimed, Expired, Settled
    std::optional<int> revision;       // the line's revision (none: NoJob)
    std::optional<int> limit;
    int written = 0;
    int open = 0;
    std::int64_t leaseMs = 0;
    std::optional<std::int64_t> expiresInMs;
    bool again = false;  // the token had claimed before: the same unit is answered
};

enum class UnitOutcome { Written, Failed, Interrupted, Unused };

struct Settled {
    bool already = false;  // settled before with the same outcome: nothing counted now
    bool late = false;     // settled after the unit's lease ran out
    std::optional<int> limit;
    int written = 0;
};

struct Renewed {
    int revision = 0;
    std::optional<int> limit;
    int written = 0;
    int open = 0;
    bool retired = false;
    std::int64_t leaseMs = 0;
    std::vector<std::string> renewed;  // the tokens whose lease was extended
};

// The text the server takes for `outcome` ("written", ...); and a status's ("claimed", ...).
const char* OutcomeText(UnitOutcome outcome);
const char* StatusText(ClaimStatus status);

class JobDatabase {
public:
    // Over `database`, which the caller connects (RecordDatabase::Connect: libpq loaded, the
    // tables made or moved to this program's layout) and keeps for this object's life.
    explicit JobDatabase(records::RecordDatabase& database);

    // Empty when the connected tables hold the line's job; else why not (an older layout
    // that this user could not move: the owner's first connection moves it).
    std::string CheckLayout() const;

    std::optional<Published> Publish(const PublishRequest& request, JobError& error);
    std::optional<std::vector<LineSummary>> List(JobError& error);
    std::optional<LineDetail> Show(const std::string& line, JobError& error);
    std::optional<Retired> Retire(const std::string& line, JobError& error);
    // `limit` none: the job is no longer counted.
    std::optional<LimitSet> SetLimit(const std::string& line, std::optional<int> limit,
                                     JobError& error);

    // `held`: the revision the station holds, whose image need not travel again.
    std::optional<LoadedRevision> Load(const std::string& line, std::optional<int> held,
                                       JobError& error);
    // `token`: a UUID the station made (and wrote down) before sending; the same token sent
    // again answers the same unit.
    std::optional<Claim> ClaimUnit(const std::string& line, const std::string& station,
                                   const std::string& slot, const std::string& token,
                                   JobError& error);
    // `revision`: the revision that wrote the board (none: the claim's).
    std::optional<Settled> Settle(std::int64_t unit, const std::string& token, UnitOutcome outcome,
                                  std::optional<int> revision, const std::string& recordId,
                                  JobError& error);
    std::optional<Renewed> Renew(const std::string& line, const std::vector<std::string>& tokens,
                                 JobError& error);

private:
    records::RecordDatabase& m_database;
};

}  // namespace tamberlow::line
