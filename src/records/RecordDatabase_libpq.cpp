// The libpq side of RecordDatabase: every call into libpq lives in this file, through the
// table of os/Libpq.h (the library loaded at run time on Linux, linked on Windows).

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "os/Libpq.h"
#include "os/StopSignal.h"
#include "records/DatabaseConnInfo.h"
#include "records/DatabaseUri.h"
#include "records/RecordDatabase.h"

namespace tamberlow::records {

struct RecordDatabase::Connection {
    PGconn* conn = nullptr;
    ~Connection() {
        if (conn != nullptr) {
            PQfinish(conn);
        }
    }
};

namespace {

// Layout 2. Created in one implicit transaction, under a lock, so that two stations starting
// together against an empty database do not trip over each other.
constexpr const char* kCreateSchema = R"sql(
SELECT pg_advisory_xact_lock(hashtext('tamberlow_schema'));
CREATE TABLE IF NOT EXISTS tamberlow_schema (
    version integer NOT NULL
);
INSERT INTO tamberlow_schema (version)
    SELECT 2 WHERE NOT EXISTS (SELECT 1 FROM tamberlow_schema);
CREATE TABLE IF NOT EXISTS tamberlow_record (
    id             text PRIMARY KEY,
    seq            bigint GENERATED ALWAYS AS IDENTITY,
    v              integer NOT NULL,
    station        text NOT NULL,
    operator       text NOT NULL,
    slot           text NOT NULL,
    port           text NOT NULL,
    serial         text NOT NULL,
    image          text NOT NULL,
    image_size     bigint NOT NULL,
    image_sha256   text NOT NULL,
    start_at       timestamptz NOT NULL,
    end_at         timestamptz NOT NULL,
    outcome        text NOT NULL,
    exit_code      integer NOT NULL,
    message        text NOT NULL,
    detail         text NOT NULL,
    blocks         integer NOT NULL,
    bytes_accepted bigint NOT NULL,
    resends        integer NOT NULL,
    failed_offset  integer,
    duration_ms    bigint NOT NULL,
    version        text NOT NULL,
    received_at    timestamptz NOT NULL DEFAULT now(),
    late_reply_ms  integer,
    slot_name      text,
    label          text
);
CREATE INDEX IF NOT EXISTS tamberlow_record_start ON tamberlow_record (start_at);
CREATE INDEX IF NOT EXISTS tamberlow_record_image ON tamberlow_record (image_sha256, start_at);
)sql";

// From layout 1 to 2: the record's fields that came later, NULL in the rows before them. One
// implicit transaction under the creation's lock; only the table's owner may alter it.
constexpr const char* kUpgradeToTwo = R"sql(
SELECT pg_advisory_xact_lock(hashtext('tamberlow_schema'));
ALTER TABLE tamberlow_record ADD COLUMN IF NOT EXISTS late_reply_ms integer,
    ADD COLUMN IF NOT EXISTS slot_name text, ADD COLUMN IF NOT EXISTS label text;
UPDATE tamberlow_schema SET version = 2 WHERE version < 2;
)sql";

constexpr const char* kInsertName = "tamberlow_insert_record";
constexpr const char* kInsert = R"sql(
INSERT INTO tamberlow_record (id, v, station, operator, slot, port, serial, image, image_size,
    image_sha256, start_at, end_at, outcome, exit_code, message, detail, blocks,
    bytes_accepted, resends, failed_offset, duration_ms, version, late_reply_ms, slot_name,
    label)
VALUES ($1, $2::integer, $3, $4, $5, $6, $7, $8, $9::bigint, $10,
    timestamptz 'epoch' + $11::bigint * interval '1 millisecond',
    timestamptz 'epoch' + $12::bigint * interval '1 millisecond',
    $13, $14::integer, $15, $16, $17::integer, $18::bigint, $19::integer, $20::integer,
    $21::bigint, $22, $23::integer, $24, $25)
ON CONFLICT (id) DO NOTHING
)sql";

// The same with the job's line and revision, for tables of kJobLayout or later.
constexpr const char* kInsertWithJobName = "tamberlow_insert_record_job";
constexpr const char* kInsertWithJob = R"sql(
INSERT INTO tamberlow_record (id, v, station, operator, slot, port, serial, image, image_size,
    image_sha256, start_at, end_at, outcome, exit_code, message, detail, blocks,
    bytes_accepted, resends, failed_offset, duration_ms, version, late_reply_ms, slot_name,
    label, job_line, job_revision)
VALUES ($1, $2::integer, $3, $4, $5, $6, $7, $8, $9::bigint, $10,
    timestamptz 'epoch' + $11::bigint * interval '1 millisecond',
    timestamptz 'epoch' + $12::bigint * interval '1 millisecond',
    $13, $14::integer, $15, $16, $17::integer, $18::bigint, $19::integer, $20::integer,
    $21::bigint, $22, $23::integer, $24, $25, $26, $27::integer)
ON CONFLICT (id) DO NOTHING
)sql";

// The fields of layout 2; a layout-1 table has none of them (read as none).
constexpr const char* kLaterFields =
    "coalesce(late_reply_ms, -1), coalesce(slot_name, ''), coalesce(label, '')";
constexpr const char* kLaterFieldsOfLayoutOne = "-1, '', ''";
constexpr const char* kSelectStart = R"sql(
SELECT id, station, operator, slot, port, serial, image, image_size, image_sha256,
    (extract(epoch FROM start_at) * 1000)::bigint, (extract(epoch FROM end_at) * 1000)::bigint,
    outcome, exit_code, message, detail, blocks, bytes_accepted, resends,
    coalesce(failed_offset, -1), duration_ms, version, )sql";
// The job's line and revision: the columns of kJobLayout, or none before it. Each is the
// value read and the one the line's filter compares ($3, $4, NULL for every record).
constexpr const char* kJobLine = "job_line";
constexpr const char* kJobRevision = "job_revision";
constexpr const char* kNoJobLine = "NULL::text";
constexpr const char* kNoJobRevision = "NULL::integer";
constexpr const char* kSelectEnd = R"sql(
FROM tamberlow_record
WHERE ($1::bigint IS NULL
       OR start_at >= timestamptz 'epoch' + $1::bigint * interval '1 millisecond')
  AND starts_with(image_sha256, $2)
)sql";

// The select: the fields every layout has, the later ones, the job's (`line`, `revision`:
// columns or NULL), then the filter, the line's part of it compared with those.
std::string SelectStatement(const char* laterFields, const char* line, const char* revision) {
    const std::string lineText(line), revisionText(revision);
    return std::string(kSelectStart) + laterFields + ", coalesce(" + lineText + ", ''), coalesce(" +
           revisionText + ", -1)" + kSelectEnd + "  AND ($3::text IS NULL OR " + lineText +
           " = $3::text)\n  AND ($4::integer IS NULL OR " + revisionText +
           " = $4::integer)\nORDER BY seq\n";
}

// A PGresult that clears itself.
class Result {
public:
    explicit Result(PGresult* result) : m_result(result) {}
    ~Result() { PQclear(m_result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return m_result; }
    ExecStatusType Status() const { return PQresultStatus(m_result); }
    bool Ok() const { return Status() == PGRES_COMMAND_OK || Status() == PGRES_TUPLES_OK; }
    std::string SqlState() const {
        const char* state = PQresultErrorField(m_result, PG_DIAG_SQLSTATE);
        return state != nullptr ? state : "";
    }
    std::string Error() const {
        if (m_result == nullptr) {
            return "cancelled";  // not sent: RecordDatabase::Cancel came first
        }
        // The primary message alone: the full text repeats "ERROR:" and may quote SQL.
        const char* primary = PQresultErrorField(m_result, PG_DIAG_MESSAGE_PRIMARY);
        return primary != nullptr ? primary : PQresultErrorMessage(m_result);
    }

private:
    PGresult* m_result;
};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // libpq's messages run over lines, the later ones indented: one line here.
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;) {
        const std::size_t next = text.find_first_not_of(" \t", at + 1);
        text.replace(at, (next == std::string::npos ? text.size() : next) - at, "; ");
    }
    return text;
}

// A data or integrity fault of the values themselves: the server will refuse this record
// however often it is sent.
bool IsValueFault(const std::string& sqlState) {
    return sqlState.rfind("22", 0) == 0 || sqlState.rfind("23", 0) == 0;
}

int ConnectTimeoutSeconds(PGconn* conn) {
    int seconds = 5;
    if (PQconninfoOption* options = PQconninfo(conn)) {
        for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (std::string_view(option->keyword) == "connect_timeout" && option->val != nullptr &&
                std::atoi(option->val) > 0) {
                seconds = std::atoi(option->val);
            }
        }
        PQconninfoFree(options);
    }
    return seconds;
}

}  // namespace

RecordDatabase::RecordDatabase(std::string uri, bool writes)
    : m_uri(LibpqUri(uri)), m_writes(writes) {
    ConnInfo info = ReadConnInfo(m_uri);
    m_shown = std::move(info.shown);
    m_secrets = std::move(info.secrets);
    m_misread = info.misread;
}

RecordDatabase::~RecordDatabase() {
    Disconnect();
}

bool RecordDatabase::Cancel() {
    m_cancelled = true;
    std::lock_guard lock(m_cancelMutex);
    if (m_cancel == nullptr) {
        return false;
    }
    char reason[256];
    return PQcancel(static_cast<PGcancel*>(m_cancel), reason, sizeof reason) == 1;
}

std::string RecordDatabase::Scrub(std::string text) const {
    return ScrubSecrets(Trimmed(std::move(text)), m_secrets);
}

bool RecordDatabase::Connected() const {
    return m_connection != nullptr && PQstatus(m_connection->conn) == CONNECTION_OK;
}

void RecordDatabase::Disconnect() {
    {
        std::lock_guard lock(m_cancelMutex);
        if (m_cancel != nullptr) {
            PQfreeCancel(static_cast<PGcancel*>(m_cancel));
            m_cancel = nullptr;
        }
    }
    m_connection.reset();
}

bool RecordDatabase::Connect(std::string& error, const os::StopSignal* stop,
                             const std::function<void()>& onReached) {
    Disconnect();
    if (!os::LoadLibpq(error)) {
        return false;
    }
    if (m_cancelled) {
        error = "cancelled";
        return false;
    }
    if (m_misread) {
        // libpq would take a part of the password for the host or a parameter, and quote it.
        error = std::string(kMisreadUri);
        return false;
    }
    // Defaults first, the URI after them (its own settings win), the encoding last: the
    // records are UTF-8. Keepalives and the user timeout notice a server that vanished
    // without closing the connection (a cable pulled) within seconds.
    const char* keywords[] = {"connect_timeout",
                              "application_name",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "dbname",
                              "client_encoding",
                              nullptr};
    const char* values[] = {"5",     "tamberlow",   "10",   "5",    "3",
                            "15000", m_uri.c_str(), "UTF8", nullptr};
    auto connection = std::make_unique<Connection>();
    connection->conn = PQconnectStartParams(keywords, values, 1);
    if (connection->conn == nullptr) {
        error = "out of memory";
        return false;
    }
    if (PQstatus(connection->conn) == CONNECTION_BAD) {
        error = Scrub(PQerrorMessage(connection->conn));
        return false;
    }
    // The asynchronous connect, so that a stop request (`stop`) ends it at once; the
    // connect_timeout is then ours to keep.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(ConnectTimeoutSeconds(connection->conn));
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            error = Scrub(PQerrorMessage(connection->conn));
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "timeout expired while connecting to the server";
            return false;
        }
        const os::StopSignal::Wait wait = os::StopSignal::ForSocket(
            PQsocket(connection->conn), state != PGRES_POLLING_READING, stop, left);
        if (wait == os::StopSignal::Wait::Failed) {
            error = "cannot wait for the server";
            return false;
        }
        if (wait == os::StopSignal::Wait::Stopped) {
            error = "stopped";
            return false;
        }
        if (wait == os::StopSignal::Wait::Ready) {
            state = PQconnectPoll(connection->conn);
        }
    }
    m_connection = std::move(connection);
    {
        std::lock_guard lock(m_cancelMutex);
        m_cancel = PQgetCancel(m_connection->conn);
    }
    if (onReached) {
        onReached();
    }
    if (m_cancelled) {
        error = "cancelled";
        Disconnect();
        return false;
    }
    // Every statement bounded: a table locked by another connection ends it with an error
    // instead of holding the forwarder for as long as the lock lasts.
    Result bounded(
        PQexec(m_connection->conn,
               ("SET statement_timeout = " + std::to_string(kStatementTimeoutMs)).c_str()));
    if (!bounded.Ok()) {
        error = Scrub(bounded.Error());
        Disconnect();
        return false;
    }
    if (!EnsureSchema(error)) {
        Disconnect();
        return false;
    }
    if (!m_writes) {
        return true;
    }
    Result prepared(
        m_layout >= kJobLayout
            ? PQprepare(m_connection->conn, kInsertWithJobName, kInsertWithJob, 0, nullptr)
            : PQprepare(m_connection->conn, kInsertName, kInsert, 0, nullptr));
    if (!prepared.Ok()) {
        error = Scrub(prepared.Error());
        Disconnect();
        return false;
    }
    return true;
}

bool RecordDatabase::EnsureSchema(std::string& error) {
    PGconn* conn = m_connection->conn;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Result version(PQexecParams(conn, "SELECT max(version) FROM tamberlow_schema", 0, nullptr,
                                    nullptr, nullptr, nullptr, 0));
        int found = 0;
        if (version.Ok()) {
            found = PQgetisnull(version.get(), 0, 0) != 0
                        ? 0
                        : std::atoi(PQgetvalue(version.get(), 0, 0));
            if (found > kSchemaVersion) {
                error = "the database's record tables are of layout " + std::to_string(found) +
                        ", newer than this program's (" + std::to_string(kSchemaVersion) +
                        "): use a newer tamberlow-cli";
                return false;
            }
            if (found == kSchemaVersion) {
                m_layout = found;
                return true;
            }
            // An empty tamberlow_schema (created by hand): fill it in below.
        } else if (version.SqlState() != "42P01") {  // 42P01: undefined_table
            error = "cannot read tamberlow_schema: " + Scrub(version.Error());
            return false;
        }
        if (found == 1) {
            Result upgraded(PQexec(conn, kUpgradeToTwo));
            if (upgraded.Ok()) {
                continue;
            }
            if (!m_writes) {
                m_layout = 1;  // read as it is: the later fields read as none
                return true;
            }
            error = "the record tables are of layout 1, older than this program's (" +
                    std::to_string(kSchemaVersion) + "), and this user cannot upgrade them (" +
                    Scrub(upgraded.Error()) +
                    "): connect once as its owner (tamberlow-cli records with the owner's "
                    "URI upgrades them)";
            return false;
        }
        if (attempt == 0) {
            Result created(PQexec(conn, kCreateSchema));
            if (!created.Ok()) {
                error = "the record tables are missing and cannot be created: " +
                        Scrub(created.Error());
                return false;
            }
        }
    }
    error = "tamberlow_schema holds no layout version";
    return false;
}

InsertResult RecordDatabase::InsertRecords(const std::vector<AttemptRecord>& records) {
    InsertResult result;
    if (!Connected()) {
        result.error = "not connected";
        return result;
    }
    PGconn* conn = m_connection->conn;

    // One record's INSERT: its values as text parameters, in the statement's order.
    auto insert = [&](const AttemptRecord& r) {
        const std::string texts[] = {r.id,
                                     std::to_string(kRecordVersion),
                                     r.station,
                                     r.operatorName,
                                     r.slot,
                                     r.port,
                                     r.serial,
                                     r.imagePath,
                                     std::to_string(r.imageSize),
                                     r.imageSha256,
                                     std::to_string(r.startUnixMs),
                                     std::to_string(r.endUnixMs),
                                     r.outcome,
                                     std::to_string(r.exitCode),
                                     r.message,
                                     r.detail,
                                     std::to_string(r.blocks),
                                     std::to_string(r.bytesAccepted),
                                     std::to_string(r.resends),
                                     std::to_string(r.failedOffset),
                                     std::to_string(r.durationMs),
                                     r.version,
                                     std::to_string(r.lateReplyMs),
                                     r.slotName,
                                     r.label,
                                     r.jobLine,
                                     std::to_string(r.jobRevision)};
        constexpr int kAll = static_cast<int>(std::size(texts));
        // Tables older than kJobLayout have no column for the job's line and revision.
        const bool job = m_layout >= kJobLayout;
        const int count = job ? kAll : kAll - 2;
        const char* values[kAll];
        for (int i = 0; i < kAll; ++i) {
            values[i] = texts[i].c_str();
        }
        // NULL for "none": failed_offset, late_reply_ms, slot_name, label, job_line,
        // job_revision.
        if (r.failedOffset < 0) {
            values[19] = nullptr;
        }
        if (r.lateReplyMs < 0) {
            values[22] = nullptr;
        }
        if (r.slotName.empty()) {
            values[23] = nullptr;
        }
        if (r.label.empty()) {
            values[24] = nullptr;
        }
        if (r.jobLine.empty()) {
            values[25] = nullptr;
        }
        if (r.jobRevision < 0) {
            values[26] = nullptr;
        }
        if (m_cancelled) {
            return std::make_unique<Result>(nullptr);
        }
        return std::make_unique<Result>(PQexecPrepared(conn, job ? kInsertWithJobName : kInsertName,
                                                       count, values, nullptr, nullptr, 0));
    };
    auto count = [&](const Result& inserted) {
        if (std::string_view(PQcmdTuples(inserted.get())) == "1") {
            ++result.stored;
        } else {
            ++result.alreadyThere;
        }
    };
    auto fail = [&](const Result& failed) {
        result.error = Scrub(failed.Error());
        if (PQstatus(conn) != CONNECTION_OK) {
            Disconnect();
        }
        return result;
    };

    Result begin(PQexec(conn, "BEGIN"));
    if (!begin.Ok()) {
        return fail(begin);
    }
    for (const AttemptRecord& record : records) {
        const std::unique_ptr<Result> inserted = insert(record);
        if (inserted->Ok()) {
            count(*inserted);
            continue;
        }
        const std::string state = inserted->SqlState();
        if (PQstatus(conn) != CONNECTION_OK || !IsValueFault(state)) {
            Result rollback(PQexec(conn, "ROLLBACK"));
            return fail(*inserted);
        }
        // A record the server will never take: send the batch again one record at a time,
        // each on its own, and leave the refused ones aside.
        Result rollback(PQexec(conn, "ROLLBACK"));
        result.stored = result.alreadyThere = 0;
        for (const AttemptRecord& single : records) {
            const std::unique_ptr<Result> alone = insert(single);
            if (alone->Ok()) {
                count(*alone);
            } else if (PQstatus(conn) == CONNECTION_OK && IsValueFault(alone->SqlState())) {
                result.refused.push_back(single.id + ": " + Scrub(alone->Error()));
            } else {
                return fail(*alone);
            }
        }
        result.ok = true;
        return result;
    }
    Result commit(PQexec(conn, "COMMIT"));
    if (!commit.Ok()) {
        result.stored = result.alreadyThere = 0;
        return fail(commit);
    }
    result.ok = true;
    return result;
}

bool RecordDatabase::SelectRecords(const DatabaseQuery& query, std::vector<AttemptRecord>& records,
                                   std::string& error) {
    return ForEachRecord(
        query, [&records](AttemptRecord&& record) { records.push_back(std::move(record)); }, error);
}

bool RecordDatabase::ForEachRecord(const DatabaseQuery& query,
                                   const std::function<void(AttemptRecord&&)>& onRecord,
                                   std::string& error) {
    if (!Connected()) {
        error = "not connected";
        return false;
    }
    PGconn* conn = m_connection->conn;
    const std::string since = query.sinceUnixMs ? std::to_string(*query.sinceUnixMs) : "";
    const std::string revision = query.jobRevision ? std::to_string(*query.jobRevision) : "";
    const char* values[] = {query.sinceUnixMs ? since.c_str() : nullptr, query.imagePrefix.c_str(),
                            query.jobLine.empty() ? nullptr : query.jobLine.c_str(),
                            query.jobRevision ? revision.c_str() : nullptr};
    const bool job = m_layout >= kJobLayout;
    const std::string select =
        SelectStatement(m_layout >= 2 ? kLaterFields : kLaterFieldsOfLayoutOne,
                        job ? kJobLine : kNoJobLine, job ? kJobRevision : kNoJobRevision);
    if (PQsendQueryParams(conn, select.c_str(), 4, nullptr, values, nullptr, nullptr, 0) == 0) {
        error = Scrub(PQerrorMessage(conn));
        return false;
    }
    PQsetSingleRowMode(conn);
    // Every result is read to the end (libpq's rule), even after a failure.
    bool ok = true;
    for (PGresult* next; (next = PQgetResult(conn)) != nullptr;) {
        const Result rows(next);
        if (rows.Status() == PGRES_TUPLES_OK) {
            continue;  // the end of the rows
        }
        if (rows.Status() != PGRES_SINGLE_TUPLE) {
            if (ok) {
                error = Scrub(rows.Error());
            }
            ok = false;
            continue;
        }
        if (!ok) {
            continue;
        }
        auto text = [&](int column) { return std::string(PQgetvalue(rows.get(), 0, column)); };
        auto number = [&](int column) {
            return std::strtoll(PQgetvalue(rows.get(), 0, column), nullptr, 10);
        };
        AttemptRecord r;
        r.id = text(0);
        r.station = text(1);
        r.operatorName = text(2);
        r.slot = text(3);
        r.port = text(4);
        r.serial = text(5);
        r.imagePath = text(6);
        r.imageSize = number(7);
        r.imageSha256 = text(8);
        r.startUnixMs = number(9);
        r.endUnixMs = number(10);
        r.outcome = text(11);
        r.exitCode = static_cast<int>(number(12));
        r.message = text(13);
        r.detail = text(14);
        r.blocks = static_cast<int>(number(15));
        r.bytesAccepted = number(16);
        r.resends = static_cast<int>(number(17));
        r.failedOffset = static_cast<int>(number(18));
        r.durationMs = number(19);
        r.version = text(20);
        r.lateReplyMs = static_cast<int>(number(21));
        r.slotName = text(22);
        r.label = text(23);
        r.jobLine = text(24);
        r.jobRevision = static_cast<int>(number(25));
        onRecord(std::move(r));
    }
    return ok;
}

}  // namespace tamberlow::records
