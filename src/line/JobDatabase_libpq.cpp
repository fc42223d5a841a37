// The libpq side of JobDatabase: every call into libpq goes through the table of os/Libpq.h,
// over the connection of the RecordDatabase it was given.

#include <cstdlib>
#include <memory>
#include <string_view>

#include "line/JobDatabase.h"
#include "os/Libpq.h"
#include "records/DatabaseUri.h"
#include "records/RecordDatabase.h"

namespace tamberlow::line {
namespace {

// A time as the records write it: UTC, ISO 8601 with milliseconds.
#define TAMBERLOW_ISO(column) \
    "to_char((" column ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

// Parameters go to the server without types, so the limit ($6) and the lease ($7) are cast here,
// while a bare placeholder such as $4 takes the type of the function's argument. Publish reads the
// five columns by position: their order here and the indexes there must change together.
constexpr const char* kPublish = R"sql(
SELECT revision, first_revision, unit_limit, written, new_count
FROM tamberlow_job_publish($1, $2, $3, $4, $5, $6::integer, $7::interval)
)sql";

// The join leaves out a job whose current revision has no row in tamberlow_job_revision. The last
// column counts revisions with both ends included: first_revision 4 and revision 6 give 6 - 4 + 1
// = 3. A NULL retired_at stays NULL through to_char.
constexpr const char* kList =
    "SELECT j.line, j.revision, j.unit_limit, j.written, "
    "tamberlow_job_open_units(j.line, j.first_revision), " TAMBERLOW_ISO("j.retired_at") ", "
    "r.image_name, r.image_sha256, octet_length(r.image), " TAMBERLOW_ISO("r.published_at") ", "
    "r.published_by, j.revision - j.first_revision + 1 "
    "FROM tamberlow_job AS j "
    "JOIN tamberlow_job_revision AS r ON r.line = j.line AND r.revision = j.revision "
    "ORDER BY j.line";

// Joined on the line alone, so a job gives one row per revision, newest first, with the job's own
// columns repeated on every row. Column 8 is true from first_revision on: with first_revision 4,
// revision 3 is listed but not in the count. The subquery counts the written units of the present
// count that are marked late.
constexpr const char* kShow =
    "SELECT r.revision, r.image_name, r.image_sha256, octet_length(r.image), r.unit_limit, "
    TAMBERLOW_ISO("r.published_at") ", r.published_by, r.revision = j.revision, "
    "r.revision >= j.first_revision, j.unit_limit, j.written, "
    "tamberlow_job_open_units(j.line, j.first_revision), " TAMBERLOW_ISO("j.retired_at") ", "
    "j.retired_by, extract(epoch FROM j.claim_lease)::bigint, "
    "(SELECT count(*) FROM tamberlow_job_unit AS u WHERE u.line = j.line "
    "AND u.job_start = j.first_revision AND u.outcome = 'written' AND u.late) "
    "FROM tamberlow_job AS j JOIN tamberlow_job_revision AS r ON r.line = j.line "
    "WHERE j.line = $1 ORDER BY r.revision DESC";

constexpr const char* kRetire =
    "SELECT revision, unit_limit, written, open FROM tamberlow_job_retire($1)";

constexpr const char* kSetLimit =
    "SELECT unit_limit, written, open FROM tamberlow_job_set_limit($1, $2::integer)";

// Answered in binary: every column is sent as text (whose binary form is its bytes) but the
// image, whose bytes then travel as they are, not doubled in hex.
constexpr const char* kLoad =
    "SELECT j.revision::text, j.first_revision::text, j.unit_limit::text, j.written::text, "
    TAMBERLOW_ISO("j.retired_at") ", "
    "((extract(epoch FROM j.claim_lease) * 1000)::bigint)::text, r.job_text, r.image_name, "
    "CASE WHEN r.revision IS DISTINCT FROM $2::integer THEN r.image END, r.image_sha256 "
    "FROM tamberlow_job AS j "
    "JOIN tamberlow_job_revision AS r ON r.line = j.line AND r.revision = j.revision "
    "WHERE j.line = $1";

// The cast to uuid makes a token that is no UUID fail as an SQL error, not as a status row.
constexpr const char* kClaim =
    "SELECT status, unit, revision, unit_limit, written, open, lease_ms, expires_in_ms, again "
    "FROM tamberlow_job_claim($1, $2, $3, $4::uuid)";

constexpr const char* kSettle =
    "SELECT status, late, unit_limit, written "
    "FROM tamberlow_job_settle($1::bigint, $2::uuid, $3, $4::integer, $5)";

// The renewed tokens come back joined into one text, because Rows reads plain values and no array
// literals; SplitTokens takes it apart again.
constexpr const char* kRenew =
    "SELECT revision, unit_limit, written, open, retired, lease_ms, "
    "array_to_string(renewed, ',') FROM tamberlow_job_renew($1, $2::uuid[])";

#undef TAMBERLOW_ISO

// A statement's parameters: text, NULL, or bytes sent in binary.
class Params {
public:
    // The three vectors grow together, so one index speaks of the same parameter in each, and the
    // nth call fills $n. Calls must be chained in the order of the statement's placeholders.
    Params& Text(std::string value) {
        m_values.push_back(std::move(value));
        m_null.push_back(false);
        m_binary.push_back(0);
        return *this;
    }
    // An empty string only holds the place in m_values; the flag is what makes Exec pass a null
    // pointer. That keeps SQL NULL apart from empty text.
    Params& Null() {
        m_values.emplace_back();
        m_null.push_back(true);
        m_binary.push_back(0);
        return *this;
    }
    Params& Maybe(const std::optional<std::string>& value) { return value ? Text(*value) : Null(); }
    Params& Number(std::optional<std::int64_t> value) {
        return value ? Text(std::to_string(*value)) : Null();
    }
    // Text adds the entry marked as text, then the mark just added is turned to binary. Bytes with
    // zeros among them need this, since libpq reads a text parameter only up to its first zero.
    Params& Bytes(std::string bytes) {
        Text(std::move(bytes));
        m_binary.back() = 1;
        return *this;
    }

    // Lays the stored parameters out as libpq's parallel arrays. The pointers lead into m_values,
    // which is enough because PQexecParams waits for the answer before it returns. No types are
    // given (the nullptr), so the server infers them from the statement. `resultFormat` 0 asks for
    // all columns as text, 1 for all in binary. The caller must clear the result.
    PGresult* Exec(PGconn* conn, const char* sql, int resultFormat) const {
        const int count = static_cast<int>(m_values.size());
        std::vector<const char*> values(m_values.size());
        std::vector<int> lengths(m_values.size());
        for (int i = 0; i < count; ++i) {
            values[i] = m_null[i] ? nullptr : m_values[i].c_str();
            // libpq ignores the length of a NULL or text parameter; the binary image depends on
            // it.
            lengths[i] = static_cast<int>(m_values[i].size());
        }
        return PQexecParams(conn, sql, count, nullptr, values.data(), lengths.data(),
                            m_binary.data(), resultFormat);
    }

private:
    std::vector<std::string> m_values;
    std::vector<bool> m_null;
    std::vector<int> m_binary;
};

// The rows of one statement, cleared when done with.
class Rows {
public:
    // Takes ownership: nobody else may clear the result. Copying is deleted because two owners
    // would clear it twice.
    explicit Rows(PGresult* result) : m_result(result) {}
    ~Rows() { PQclear(m_result); }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    int Count() const { return PQntuples(m_result); }
    bool IsNull(int row, int column) const { return PQgetisnull(m_result, row, column) != 0; }
    // The length comes from libpq and not from a closing zero, so image bytes come through whole.
    // SQL NULL reads as an empty string; IsNull tells the two apart.
    std::string Text(int row, int column) const {
        return std::string(PQgetvalue(m_result, row, column),
                           static_cast<std::size_t>(PQgetlength(m_result, row, column)));
    }
    // Parses decimal text, so it suits results asked for as text. NULL reads as 0, since strtoll
    // finds no digits in the empty value; the Maybe forms keep NULL apart.
    std::int64_t Number(int row, int column) const {
        return std::strtoll(PQgetvalue(m_result, row, column), nullptr, 10);
    }
    int Int(int row, int column) const { return static_cast<int>(Number(row, column)); }
    std::optional<int> MaybeInt(int row, int column) const {
        return IsNull(row, column) ? std::nullopt : std::optional<int>(Int(row, column));
    }
    std::optional<std::int64_t> MaybeNumber(int row, int column) const {
        return IsNull(row, column) ? std::nullopt
                                   : std::optional<std::int64_t>(Number(row, column));
    }
    // PostgreSQL writes a boolean in text format as "t" or "f"; a NULL, being empty, reads as
    // false.
    bool Bool(int row, int column) const {
        return std::string_view(PQgetvalue(m_result, row, column)) == "t";
    }

private:
    PGresult* m_result;
};

// Compares with StatusText so that both directions share one spelling: "no-job" gives NoJob. A new
// ClaimStatus must be added to this list too, or ClaimUnit reports the server's word for it as an
// error.
std::optional<ClaimStatus> ParseStatus(std::string_view text) {
    for (ClaimStatus status :
         {ClaimStatus::Claimed, ClaimStatus::Expired, ClaimStatus::Settled, ClaimStatus::Full,
          ClaimStatus::Retired, ClaimStatus::NoJob, ClaimStatus::SlotFull}) {
        if (text == StatusText(status)) {
            return status;
        }
    }
    return std::nullopt;
}

// For "a,b" the first round takes "a" and moves `from` to 2; the second finds no comma, takes "b"
// and moves `from` to 4, past the end, which stops the loop. Empty text gives no tokens, and a
// trailing comma adds no empty one.
std::vector<std::string> SplitTokens(const std::string& text) {
    std::vector<std::string> tokens;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find(',', from);
        if (end == std::string::npos) {
            end = text.size();
        }
        tokens.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return tokens;
}

// Runs `sql`; the rows when it succeeded, else null with `error` filled in.
std::unique_ptr<Rows> Run(records::RecordDatabase& database, const char* sql, const Params& params,
                          JobError& error, int resultFormat = 0) {
    PGconn* conn = database.Handle();
    if (conn == nullptr) {
        error = {"", "not connected"};
        return nullptr;
    }
    PGresult* result = params.Exec(conn, sql, resultFormat);
    // The statements here are SELECTs, so this is their one success status, also when no row
    // matched. A null result means libpq could not even make one.
    if (result != nullptr && PQresultStatus(result) == PGRES_TUPLES_OK) {
        return std::make_unique<Rows>(result);
    }
    // PQresultErrorField answers null for a null result, so the same path serves both kinds of
    // failure.
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    // The SQLSTATE is kept only while the connection still stands. An error that ended the
    // connection is reported with an empty code, as "not connected" is above.
    error.sqlState = state != nullptr && PQstatus(conn) == CONNECTION_OK ? state : "";
    // The server's primary message is preferred, else the connection's own text. Both strings must
    // be copied before PQclear, which frees what `state` and `primary` point to.
    error.message = database.Scrub(primary != nullptr ? primary : PQerrorMessage(conn));
    PQclear(result);
    return nullptr;
}

}  // namespace

// Empty means the name is accepted; otherwise the result is the whole message. "L1-a" passes,
// while "-a", an empty name and one of 64 bytes are refused. Comparing plain ranges keeps the
// answer independent of the locale and refuses bytes beyond ASCII.
std::string LineNameRefusal(std::string_view line) {
    const auto allowed = [](char c, bool first) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (!first && (c == '.' || c == '_' || c == '-'));
    };
    bool good = !line.empty() && line.size() <= 63;
    for (std::size_t i = 0; good && i < line.size(); ++i) {
        good = allowed(line[i], i == 0);
    }
    if (good) {
        return {};
    }
    static constexpr std::string_view kRule =
        " is not allowed: letters, digits, \".\", \"_\" and \"-\", at most 63, beginning with a "
        "letter or digit";
    if (records::IsDatabaseUri(line) || !records::DestinationRefusal(line).empty()) {
        // A database's address typed here (arguments swapped) is not repeated.
        return "the line name given (a database's address; it is not shown: it may hold a "
               "password)" +
               std::string(kRule);
    }
    std::string shown;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes are spelled out so that they cannot break the message's line: a newline,
        // 0x0A, has halves 0 and 10 and becomes \x0A. Bytes from 0x80 on pass unchanged, which
        // keeps UTF-8 readable; without the unsigned cast they could be negative and count as
        // below 0x20.
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            shown += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0x0f];
        } else {
            shown += c;
        }
    }
    // The server's own words (tamberlow_job_publish).
    return "line name \"" + shown + "\"" + std::string(kRule);
}

// These words go to tamberlow_job_settle, and kShow compares the stored outcome with 'written', so
// a new spelling must be matched in the SQL. The empty text is left for a value outside the
// enumerators.
const char* OutcomeText(UnitOutcome outcome) {
    switch (outcome) {
        case UnitOutcome::Written:
            return "written";
        case UnitOutcome::Failed:
            return "failed";
        case UnitOutcome::Interrupted:
            return "interrupted";
        case UnitOutcome::Unused:
            return "unused";
    }
    return "";
}

// ParseStatus reads the claim function's answer through these words, so they must be exactly what
// the server sends.
const char* StatusText(ClaimStatus status) {
    switch (status) {
        case ClaimStatus::Claimed:
            return "claimed";
        case ClaimStatus::Expired:
            return "expired";
        case ClaimStatus::Settled:
            return "settled";
        case ClaimStatus::Full:
            return "full";
        case ClaimStatus::Retired:
            return "retired";
        case ClaimStatus::NoJob:
            return "no-job";
        case ClaimStatus::SlotFull:
            return "slot-full";
    }
    return "";
}

JobDatabase::JobDatabase(records::RecordDatabase& database) : m_database(database) {}

// Empty means the job tables are there, which takes layout 3 or later. The other methods here do
// not check the layout themselves.
std::string JobDatabase::CheckLayout() const {
    if (m_database.Layout() >= 3) {
        return {};
    }
    return "the record tables of " + m_database.Shown() + " are of layout " +
           std::to_string(m_database.Layout()) +
           ", which holds no line's job, and this user cannot upgrade them: connect once as "
           "their owner (tamberlow-cli records with the owner's URI upgrades them)";
}

// The parameters are added in the order of $1 to $7. An absent limit or lease goes as NULL, and
// the server function decides what that means.
std::optional<Published> JobDatabase::Publish(const PublishRequest& request, JobError& error) {
    Params params;
    params.Text(request.line)
        .Text(request.jobText)
        .Text(request.imageName)
        .Bytes(request.image)
        .Text(request.sha256)
        .Number(request.limit)
        .Maybe(request.lease);
    const std::unique_ptr<Rows> rows = Run(m_database, kPublish, params, error);
    if (!rows) {
        return std::nullopt;
    }
    Published published;
    published.revision = rows->Int(0, 0);
    published.firstRevision = rows->Int(0, 1);
    published.limit = rows->MaybeInt(0, 2);
    published.written = rows->Int(0, 3);
    published.newCount = rows->Bool(0, 4);
    return published;
}

// An empty optional means the statement failed; a database without jobs is a success with an empty
// vector.
std::optional<std::vector<LineSummary>> JobDatabase::List(JobError& error) {
    const std::unique_ptr<Rows> rows = Run(m_database, kList, Params(), error);
    if (!rows) {
        return std::nullopt;
    }
    std::vector<LineSummary> lines;
    for (int i = 0; i < rows->Count(); ++i) {
        LineSummary s;
        s.line = rows->Text(i, 0);
        s.revision = rows->Int(i, 1);
        s.limit = rows->MaybeInt(i, 2);
        s.written = rows->Int(i, 3);
        s.claimed = rows->Int(i, 4);
        // NULL reads as empty text here, so an empty retiredAt marks a job that is not retired.
        s.retiredAt = rows->Text(i, 5);
        s.imageName = rows->Text(i, 6);
        s.imageSha256 = rows->Text(i, 7);
        s.imageSize = rows->Number(i, 8);
        s.publishedAt = rows->Text(i, 9);
        s.publishedBy = rows->Text(i, 10);
        s.revisions = rows->Int(i, 11);
        lines.push_back(std::move(s));
    }
    return lines;
}

std::optional<LineDetail> JobDatabase::Show(const std::string& line, JobError& error) {
    const std::unique_ptr<Rows> rows = Run(m_database, kShow, Params().Text(line), error);
    if (!rows) {
        return std::nullopt;
    }
    // Finding no row is no SQL error, so Run succeeds. The case gets its own code, kNoJob, in the
    // field that otherwise carries the SQLSTATE, so a caller can tell it from a failed statement.
    if (rows->Count() == 0) {
        error = {kNoJob, "line " + line + " has no job"};
        return std::nullopt;
    }
    LineDetail d;
    d.line = line;
    // Columns 9 to 15 belong to the job and are alike on every row, so the first row serves.
    d.limit = rows->MaybeInt(0, 9);
    d.written = rows->Int(0, 10);
    d.claimed = rows->Int(0, 11);
    d.retiredAt = rows->Text(0, 12);
    d.retiredBy = rows->Text(0, 13);
    d.leaseSeconds = rows->Number(0, 14);
    d.writtenLate = rows->Int(0, 15);
    for (int i = 0; i < rows->Count(); ++i) {
        RevisionSummary r;
        r.revision = rows->Int(i, 0);
        r.imageName = rows->Text(i, 1);
        r.imageSha256 = rows->Text(i, 2);
        r.imageSize = rows->Number(i, 3);
        r.limit = rows->MaybeInt(i, 4);
        r.publishedAt = rows->Text(i, 5);
        r.publishedBy = rows->Text(i, 6);
        r.current = rows->Bool(i, 7);
        r.inCount = rows->Bool(i, 8);
        d.revisions.push_back(std::move(r));
    }
    return d;
}

std::optional<Retired> JobDatabase::Retire(const std::string& line, JobError& error) {
    const std::unique_ptr<Rows> rows = Run(m_database, kRetire, Params().Text(line), error);
    if (!rows) {
        return std::nullopt;
    }
    Retired retired;
    retired.revision = rows->Int(0, 0);
    retired.limit = rows->MaybeInt(0, 1);
    retired.written = rows->Int(0, 2);
    retired.open = rows->Int(0, 3);
    return retired;
}

// No limit is sent as NULL, not as 0, and a NULL in the answer comes back as an empty optional.
std::optional<LimitSet> JobDatabase::SetLimit(const std::string& line, std::optional<int> limit,
                                              JobError& error) {
    const std::unique_ptr<Rows> rows =
        Run(m_database, kSetLimit, Params().Text(line).Number(limit), error);
    if (!rows) {
        return std::nullopt;
    }
    LimitSet set;
    set.limit = rows->MaybeInt(0, 0);
    set.written = rows->Int(0, 1);
    set.open = rows->Int(0, 2);
    return set;
}

// Reads the line's current revision and leaves the image out when the caller holds it already. IS
// DISTINCT FROM treats NULL as a value: held 5 against revision 5 gives a NULL image, while held 5
// against 6, or nothing held, brings the bytes.
std::optional<LoadedRevision> JobDatabase::Load(const std::string& line, std::optional<int> held,
                                                JobError& error) {
    const std::unique_ptr<Rows> rows =
        Run(m_database, kLoad, Params().Text(line).Number(held), error, 1);
    if (!rows) {
        return std::nullopt;
    }
    if (rows->Count() == 0) {
        error = {kNoJob, "line " + line + " has no job"};
        return std::nullopt;
    }
    // Every column but the image is text here (binary form of text: its bytes).
    auto number = [&](int column) {
        // Goes through a string copy because strtoll needs a closing zero, which Text's copy has.
        return std::strtoll(rows->Text(0, column).c_str(), nullptr, 10);
    };
    LoadedRevision loaded;
    loaded.revision = static_cast<int>(number(0));
    loaded.firstRevision = static_cast<int>(number(1));
    if (!rows->IsNull(0, 2)) {
        loaded.limit = static_cast<int>(number(2));
    }
    loaded.written = static_cast<int>(number(3));
    loaded.retiredAt = rows->IsNull(0, 4) ? "" : rows->Text(0, 4);
    // The statement turns the lease into whole milliseconds: an interval of 90 seconds arrives as
    // "90000".
    loaded.leaseMs = number(5);
    loaded.jobText = rows->Text(0, 6);
    loaded.imageName = rows->Text(0, 7);
    if (!rows->IsNull(0, 8)) {
        loaded.image = rows->Text(0, 8);
    }
    loaded.imageSha256 = rows->Text(0, 9);
    return loaded;
}

// A refusal such as "full" or "retired" is an answer and not an error: it comes back as a Claim
// with that status, so callers must look at `status` before they use `unit`. An empty optional
// means the statement failed or its answer was not understood.
std::optional<Claim> JobDatabase::ClaimUnit(const std::string& line, const std::string& station,
                                            const std::string& slot, const std::string& token,
                                            JobError& error) {
    const std::unique_ptr<Rows> rows =
        Run(m_database, kClaim, Params().Text(line).Text(station).Text(slot).Text(token), error);
    if (!rows) {
        return std::nullopt;
    }
    const std::optional<ClaimStatus> status = ParseStatus(rows->Text(0, 0));
    if (!status) {
        error = {"", "the server answered a claim with \"" + rows->Text(0, 0) + "\""};
        return std::nullopt;
    }
    Claim claim;
    claim.status = *status;
    claim.unit = rows->MaybeNumber(0, 1);
    claim.revision = rows->MaybeInt(0, 2);
    claim.limit = rows->MaybeInt(0, 3);
    claim.written = rows->Int(0, 4);
    claim.open = rows->Int(0, 5);
    claim.leaseMs = rows->Number(0, 6);
    claim.expiresInMs = rows->MaybeNumber(0, 7);
    claim.again = rows->Bool(0, 8);
    return claim;
}

std::optional<Settled> JobDatabase::Settle(std::int64_t unit, const std::string& token,
                                           UnitOutcome outcome, std::optional<int> revision,
                                           const std::string& recordId, JobError& error) {
    Params params;
    params.Number(unit).Text(token).Text(OutcomeText(outcome)).Number(revision);
    // No record id is stored as NULL, not as empty text.
    if (recordId.empty()) {
        params.Null();
    } else {
        params.Text(recordId);
    }
    const std::unique_ptr<Rows> rows = Run(m_database, kSettle, params, error);
    if (!rows) {
        return std::nullopt;
    }
    Settled settled;
    // Tells the answer "already" from any other status word; the other fields are filled in either
    // way.
    settled.already = rows->Text(0, 0) == "already";
    settled.late = rows->Bool(0, 1);
    settled.limit = rows->MaybeInt(0, 2);
    settled.written = rows->Int(0, 3);
    return settled;
}

// All tokens go in one statement. A token that was sent but is missing from `renewed` was not
// renewed, so the caller has to compare the two lists.
std::optional<Renewed> JobDatabase::Renew(const std::string& line,
                                          const std::vector<std::string>& tokens, JobError& error) {
    // A uuid's text holds hex digits and '-' only: the array's literal needs no quoting (the
    // server refuses anything else as no uuid).
    std::string array = "{";
    for (const std::string& token : tokens) {
        if (token.empty() ||
            token.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
            // 22P02 is PostgreSQL's own code for text that does not parse as its type, so the
            // caller sees the same code whichever side refuses. One bad token refuses the whole
            // call before anything is sent.
            error = {"22P02", "\"" + token + "\" is not a claim's token (a UUID)"};
            return std::nullopt;
        }
        // The text is "{" alone before the first token, size 1, so that one gets no comma: tokens
        // a and b give "{a,b}". With no tokens it becomes "{}" and the statement still runs.
        array += (array.size() > 1 ? "," : "") + token;
    }
    array += "}";
    const std::unique_ptr<Rows> rows =
        Run(m_database, kRenew, Params().Text(line).Text(array), error);
    if (!rows) {
        return std::nullopt;
    }
    Renewed renewed;
    renewed.revision = rows->Int(0, 0);
    renewed.limit = rows->MaybeInt(0, 1);
    renewed.written = rows->Int(0, 2);
    renewed.open = rows->Int(0, 3);
    renewed.retired = rows->Bool(0, 4);
    renewed.leaseMs = rows->Number(0, 5);
    renewed.renewed = SplitTokens(rows->Text(0, 6));
    return renewed;
}

}  // namespace tamberlow::line
