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

// Ties PQfinish to the lifetime of the object. In Connect the connection starts in a local
// unique_ptr, so each early return there closes a half-made one; libpq wants PQfinish for a
// connection that failed, too. Once it has moved into m_connection, Disconnect ends it.
struct RecordDatabase::Connection {
    PGconn* conn = nullptr;
    ~Connection() {
        if (conn != nullptr) {
            PQfinish(conn);
        }
    }
};

namespace {

// Layout 3: the record table, and the line's job (kJobObjects). Created in one implicit
// transaction (one PQexec), under a lock, so that two stations starting together against an
// empty database do not trip over each other.
constexpr const char* kCreateRecordTables = R"sql(
SELECT pg_advisory_xact_lock(hashtext('tamberlow_schema'));
CREATE TABLE IF NOT EXISTS tamberlow_schema (
    version integer NOT NULL
);
INSERT INTO tamberlow_schema (version)
    SELECT 3 WHERE NOT EXISTS (SELECT 1 FROM tamberlow_schema);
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
    label          text,
    job_line       text,
    job_revision   integer
);
CREATE INDEX IF NOT EXISTS tamberlow_record_start ON tamberlow_record (start_at);
CREATE INDEX IF NOT EXISTS tamberlow_record_image ON tamberlow_record (image_sha256, start_at);
CREATE INDEX IF NOT EXISTS tamberlow_record_job ON tamberlow_record (job_line, job_revision);
)sql";

// The line's job (layout 3): its tables and functions, the same text in a new database and
// in the move from layout 2. Every statement may run again (IF NOT EXISTS, OR REPLACE),
// always inside the caller's transaction under the layout's advisory lock. The owner's
// statements (publish, set-limit, retire) run with the caller's rights; the station's
// (claim, settle, renew) run as the owner (SECURITY DEFINER) with a fixed search_path, and
// no function may be executed by anyone but the owner until it is granted.
constexpr const char* kJobObjects = R"sql(
-- One row per line: the job the line runs now and its count. A count ("job") begins with
-- the first publish on a line and again with the first publish after a retire; publishing
-- while the job runs adds a revision to the same count.
CREATE TABLE IF NOT EXISTS tamberlow_job (
    line            text PRIMARY KEY
                    CHECK (line ~ '^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$'),
    revision        integer NOT NULL,            -- the current revision
    first_revision  integer NOT NULL,            -- the revision that began this count
    unit_limit      integer CHECK (unit_limit >= 0),  -- NULL: not counted
    written         integer NOT NULL DEFAULT 0,  -- units settled written in this count
    claim_lease     interval NOT NULL DEFAULT interval '15 minutes'
                    CHECK (claim_lease BETWEEN interval '1 second' AND interval '1 day'),
    changed_at      timestamptz NOT NULL DEFAULT now(),
    changed_by      text NOT NULL DEFAULT session_user,
    retired_at      timestamptz,                 -- NULL while the job runs
    retired_by      text,
    CHECK (first_revision <= revision)
);

-- Every revision ever published; never changed or removed, so a record's (line, revision)
-- always names the image that wrote its board.
CREATE TABLE IF NOT EXISTS tamberlow_job_revision (
    line          text NOT NULL,
    revision      integer NOT NULL CHECK (revision > 0),
    job_text      text NOT NULL,                 -- the job file as published
    image_name    text NOT NULL,                 -- the image's file name, as the job names it
    image         bytea NOT NULL,                -- the flash update file's bytes
    image_sha256  text NOT NULL CHECK (image_sha256 ~ '^[0-9a-f]{64}$'),
    unit_limit    integer,                       -- the line's limit once this was published
    published_at  timestamptz NOT NULL DEFAULT now(),
    published_by  text NOT NULL DEFAULT session_user,
    PRIMARY KEY (line, revision),
    CONSTRAINT tamberlow_job_revision_hash CHECK (encode(sha256(image), 'hex') = image_sha256)
);

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'tamberlow_job_current'
                   AND conrelid = 'tamberlow_job'::regclass) THEN
        ALTER TABLE tamberlow_job ADD CONSTRAINT tamberlow_job_current
            FOREIGN KEY (line, revision) REFERENCES tamberlow_job_revision (line, revision);
    END IF;
END $$;

-- One row per claimed unit. Open: settled_at IS NULL; it counts against the limit only while
-- expires_at is ahead. The token is made by the station and known to it alone (stations
-- cannot read this table): it settles the unit, and it makes a claim sent again after a
-- lost answer return the same unit.
CREATE TABLE IF NOT EXISTS tamberlow_job_unit (
    id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    token         uuid NOT NULL UNIQUE,
    line          text NOT NULL REFERENCES tamberlow_job (line),
    job_start     integer NOT NULL,              -- first_revision of the count it belongs to
    revision      integer NOT NULL,              -- current at the claim; at a written
                                                 -- settle, the revision that wrote the board
    station       text NOT NULL CHECK (length(station) BETWEEN 1 AND 255),
    slot          text NOT NULL CHECK (length(slot) BETWEEN 1 AND 255),
    claimed_by    text NOT NULL DEFAULT session_user,
    claimed_at    timestamptz NOT NULL DEFAULT now(),
    expires_at    timestamptz NOT NULL,
    settled_at    timestamptz,
    outcome       text CHECK (outcome IN ('written', 'failed', 'interrupted', 'unused')),
    late          boolean,                       -- settled after expires_at
    record_id     text,                          -- the attempt record of the board
    FOREIGN KEY (line, revision) REFERENCES tamberlow_job_revision (line, revision),
    CHECK ((settled_at IS NULL) = (outcome IS NULL))
);
CREATE INDEX IF NOT EXISTS tamberlow_job_unit_open
    ON tamberlow_job_unit (line, station, slot) WHERE settled_at IS NULL;

-- ---------------------------------------------------------------------------------------
-- The owner's statements. SECURITY INVOKER: they run with the caller's own rights, and a
-- station has neither EXECUTE on them nor any write right on the tables.

-- Units that hold a place in the line's count now: open and not expired.
CREATE OR REPLACE FUNCTION tamberlow_job_open_units(p_line text, p_job_start integer)
RETURNS integer LANGUAGE sql STABLE AS $$
    SELECT count(*)::integer FROM tamberlow_job_unit
    WHERE line = p_line AND job_start = p_job_start
      AND settled_at IS NULL AND expires_at > now()
$$;

CREATE OR REPLACE FUNCTION tamberlow_job_publish(
    p_line text, p_job_text text, p_image_name text, p_image bytea, p_sha256 text,
    p_limit integer, p_lease interval)
RETURNS TABLE (revision integer, first_revision integer, unit_limit integer,
               written integer, new_count boolean)
LANGUAGE plpgsql AS $$
DECLARE
    j     tamberlow_job;
    found_job boolean;
    held  integer := 0;
    new_revision integer;
    fresh boolean;
BEGIN
    IF p_line IS NULL OR p_line !~ '^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$' THEN
        RAISE EXCEPTION 'line name "%" is not allowed: letters, digits, ".", "_" and "-", '
                        'at most 63, beginning with a letter or digit', p_line
            USING ERRCODE = '22023';
    END IF;
    IF p_sha256 IS NULL OR p_sha256 !~ '^[0-9a-f]{64}$' THEN
        RAISE EXCEPTION 'the job''s sha256 "%" is not 64 lower-case hex digits', p_sha256
            USING ERRCODE = '22023';
    END IF;
    IF encode(sha256(p_image), 'hex') <> p_sha256 THEN
        RAISE EXCEPTION 'the image''s SHA-256 is %, but the job names %: nothing was stored',
                        encode(sha256(p_image), 'hex'), p_sha256 USING ERRCODE = 'TB011';
    END IF;
    IF p_limit IS NOT NULL AND p_limit < 0 THEN
        RAISE EXCEPTION 'a limit is 0 or more, not %', p_limit USING ERRCODE = '22023';
    END IF;
    -- One publish of a line at a time: a second one while the first is under way is refused.
    IF NOT pg_try_advisory_xact_lock(hashtext('tamberlow_job_publish'), hashtext(p_line)) THEN
        RAISE EXCEPTION 'another publish of line % is under way: nothing was stored; look at '
                        'the line (job show) once it has ended, and publish again if need be',
                        p_line USING ERRCODE = 'TB010';
    END IF;
    SELECT * INTO j FROM tamberlow_job AS t WHERE t.line = p_line FOR NO KEY UPDATE;
    found_job := FOUND;
    fresh := NOT found_job OR j.retired_at IS NOT NULL;
    IF NOT fresh THEN
        held := tamberlow_job_open_units(p_line, j.first_revision);
        IF p_limit IS NOT NULL AND p_limit < j.written + held THEN
            RAISE EXCEPTION 'line %: % written and % claimed now, so its limit cannot be %, '
                            'below %: nothing was stored',
                            p_line, j.written, held, p_limit, j.written + held
                USING ERRCODE = 'TB012';
        END IF;
    END IF;
    SELECT coalesce(max(r.revision), 0) + 1 INTO new_revision
        FROM tamberlow_job_revision AS r WHERE r.line = p_line;
    INSERT INTO tamberlow_job_revision (line, revision, job_text, image_name, image,
                                        image_sha256, unit_limit)
        VALUES (p_line, new_revision, p_job_text, p_image_name, p_image, p_sha256,
                CASE WHEN fresh OR p_limit IS NOT NULL THEN p_limit ELSE j.unit_limit END);
    IF NOT found_job THEN
        INSERT INTO tamberlow_job (line, revision, first_revision, unit_limit, claim_lease)
            VALUES (p_line, new_revision, new_revision, p_limit,
                    coalesce(p_lease, interval '15 minutes'));
    ELSIF fresh THEN
        UPDATE tamberlow_job AS t SET revision = new_revision, first_revision = new_revision,
            unit_limit = p_limit, written = 0,
            claim_lease = coalesce(p_lease, interval '15 minutes'),
            changed_at = now(), changed_by = session_user, retired_at = NULL, retired_by = NULL
            WHERE t.line = p_line;
    ELSE
        UPDATE tamberlow_job AS t SET revision = new_revision,
            unit_limit = coalesce(p_limit, t.unit_limit),
            claim_lease = coalesce(p_lease, t.claim_lease),
            changed_at = now(), changed_by = session_user
            WHERE t.line = p_line;
    END IF;
    RETURN QUERY SELECT t.revision, t.first_revision, t.unit_limit, t.written, fresh
        FROM tamberlow_job AS t WHERE t.line = p_line;
END $$;

-- NULL: the job is no longer counted.
CREATE OR REPLACE FUNCTION tamberlow_job_set_limit(p_line text, p_limit integer)
RETURNS TABLE (unit_limit integer, written integer, open integer)
LANGUAGE plpgsql AS $$
DECLARE
    j    tamberlow_job;
    held integer;
BEGIN
    SELECT * INTO j FROM tamberlow_job AS t WHERE t.line = p_line FOR NO KEY UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'line % has no job', p_line USING ERRCODE = 'TB001';
    END IF;
    IF j.retired_at IS NOT NULL THEN
        RAISE EXCEPTION 'the job of line % was retired at % by %: publish it again to run it',
                        p_line, j.retired_at, j.retired_by USING ERRCODE = 'TB013';
    END IF;
    IF p_limit IS NOT NULL AND p_limit < 0 THEN
        RAISE EXCEPTION 'a limit is 0 or more, not %', p_limit USING ERRCODE = '22023';
    END IF;
    held := tamberlow_job_open_units(p_line, j.first_revision);
    IF p_limit < j.written + held THEN
        RAISE EXCEPTION 'line %: % written and % claimed now, so its limit cannot be %, '
                        'below %', p_line, j.written, held, p_limit,
                        j.written + held USING ERRCODE = 'TB012';
    END IF;
    UPDATE tamberlow_job AS t SET unit_limit = p_limit, changed_at = now(),
        changed_by = session_user WHERE t.line = p_line;
    RETURN QUERY SELECT p_limit, j.written, held;
END $$;

CREATE OR REPLACE FUNCTION tamberlow_job_retire(p_line text)
RETURNS TABLE (revision integer, unit_limit integer, written integer, open integer)
LANGUAGE plpgsql AS $$
DECLARE
    j tamberlow_job;
BEGIN
    SELECT * INTO j FROM tamberlow_job AS t WHERE t.line = p_line FOR NO KEY UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'line % has no job', p_line USING ERRCODE = 'TB001';
    END IF;
    IF j.retired_at IS NOT NULL THEN
        RAISE EXCEPTION 'the job of line % was retired already, at % by %',
                        p_line, j.retired_at, j.retired_by USING ERRCODE = 'TB013';
    END IF;
    UPDATE tamberlow_job AS t SET retired_at = now(), retired_by = session_user
        WHERE t.line = p_line;
    RETURN QUERY SELECT j.revision, j.unit_limit, j.written,
                        tamberlow_job_open_units(p_line, j.first_revision);
END $$;

-- ---------------------------------------------------------------------------------------
-- The station's statements. SECURITY DEFINER (they run as the tables' owner), with a fixed
-- search_path set below; a station role has EXECUTE on these three and no right on
-- tamberlow_job_unit, so they are the only way a unit is made or settled.

-- Claims one unit for a board of (station, slot), at most two open per slot (the board
-- being written and one ahead). status: claimed (the unit; the same one again for a token
-- sent before; again is then true), expired (that token's unit ran out), settled (that
-- token's unit was settled), full, retired, no-job, slot-full.
-- A refusal is an answer, not an error: the job's state comes with it.
CREATE OR REPLACE FUNCTION tamberlow_job_claim(p_line text, p_station text, p_slot text,
                                               p_token uuid)
RETURNS TABLE (status text, unit bigint, revision integer, unit_limit integer,
               written integer, open integer, lease_ms bigint, expires_in_ms bigint,
               again boolean)
LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    j    tamberlow_job;
    u    tamberlow_job_unit;
    held integer;
    mine integer;
BEGIN
    IF p_token IS NULL OR p_station IS NULL OR p_slot IS NULL THEN
        RAISE EXCEPTION 'a claim names its station, slot and token' USING ERRCODE = '22023';
    END IF;
    -- Every claim and settle of a line passes this row's lock, one at a time: the count
    -- below cannot change until this transaction ends.
    SELECT * INTO j FROM tamberlow_job AS t WHERE t.line = p_line FOR NO KEY UPDATE;
    IF NOT FOUND THEN
        RETURN QUERY SELECT 'no-job', NULL::bigint, NULL::integer, NULL::integer,
                            NULL::integer, NULL::integer, NULL::bigint, NULL::bigint, false;
        RETURN;
    END IF;
    SELECT * INTO u FROM tamberlow_job_unit AS x WHERE x.token = p_token;
    IF FOUND THEN
        IF u.claimed_by <> session_user OR u.line <> p_line OR u.station <> p_station
           OR u.slot <> p_slot THEN
            RAISE EXCEPTION 'this token was used by another claim' USING ERRCODE = 'TB021';
        END IF;
        held := tamberlow_job_open_units(p_line, j.first_revision);
        RETURN QUERY SELECT CASE WHEN u.settled_at IS NOT NULL THEN 'settled'
                                 WHEN u.expires_at <= now() THEN 'expired'
                                 ELSE 'claimed' END,
                            u.id, u.revision, j.unit_limit, j.written, held,
                            (extract(epoch FROM j.claim_lease) * 1000)::bigint,
                            greatest(0, (extract(epoch FROM u.expires_at - now()) * 1000))::bigint,
                            true;
        RETURN;
    END IF;
    held := tamberlow_job_open_units(p_line, j.first_revision);
    IF j.retired_at IS NOT NULL OR (j.unit_limit IS NOT NULL AND j.written + held >= j.unit_limit) THEN
        RETURN QUERY SELECT CASE WHEN j.retired_at IS NOT NULL THEN 'retired' ELSE 'full' END,
                            NULL::bigint, j.revision, j.unit_limit, j.written, held,
                            (extract(epoch FROM j.claim_lease) * 1000)::bigint, NULL::bigint, false;
        RETURN;
    END IF;
    SELECT count(*) INTO mine FROM tamberlow_job_unit AS x
        WHERE x.line = p_line AND x.station = p_station AND x.slot = p_slot
          AND x.settled_at IS NULL AND x.expires_at > now();
    IF mine >= 2 THEN
        RETURN QUERY SELECT 'slot-full', NULL::bigint, j.revision, j.unit_limit, j.written,
                            held, (extract(epoch FROM j.claim_lease) * 1000)::bigint,
                            NULL::bigint, false;
        RETURN;
    END IF;
    INSERT INTO tamberlow_job_unit (token, line, job_start, revision, station, slot,
                                    expires_at)
        VALUES (p_token, p_line, j.first_revision, j.revision, p_station, p_slot,
                now() + j.claim_lease)
        RETURNING * INTO u;
    RETURN QUERY SELECT 'claimed', u.id, u.revision, j.unit_limit, j.written, held + 1,
                        (extract(epoch FROM j.claim_lease) * 1000)::bigint,
                        (extract(epoch FROM j.claim_lease) * 1000)::bigint, false;
END $$;

-- Settles a unit by its outcome: written consumes it, failed / interrupted / unused free it.
-- Only with the token of its claim, and by the role that claimed it. Sent again with the
-- same outcome it answers 'already' (an answer lost to a broken connection).
CREATE OR REPLACE FUNCTION tamberlow_job_settle(p_unit bigint, p_token uuid, p_outcome text,
                                                p_revision integer, p_record_id text)
RETURNS TABLE (status text, late boolean, unit_limit integer, written integer)
LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    j  tamberlow_job;
    u  tamberlow_job_unit;
    ln text;
BEGIN
    IF p_outcome IS NULL OR p_outcome NOT IN ('written', 'failed', 'interrupted', 'unused') THEN
        RAISE EXCEPTION 'a unit is settled as written, failed, interrupted or unused, not %',
                        coalesce(p_outcome, 'null') USING ERRCODE = '22023';
    END IF;
    SELECT x.line INTO ln FROM tamberlow_job_unit AS x WHERE x.id = p_unit;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'there is no unit %', p_unit USING ERRCODE = 'TB020';
    END IF;
    -- The line's lock first, as a claim takes it: no two statements wait on each other.
    SELECT * INTO j FROM tamberlow_job AS t WHERE t.line = ln FOR NO KEY UPDATE;
    SELECT * INTO u FROM tamberlow_job_unit AS x WHERE x.id = p_unit FOR UPDATE;
    IF u.token IS DISTINCT FROM p_token OR u.claimed_by <> session_user THEN
        RAISE EXCEPTION 'unit % was claimed by another station (%, slot %): only the station '
                        'that claimed it may settle it', p_unit, u.station, u.slot
            USING ERRCODE = 'TB021';
    END IF;
    IF u.settled_at IS NOT NULL THEN
        IF u.outcome = p_outcome THEN
            RETURN QUERY SELECT 'already', u.late, j.unit_limit, j.written;
            RETURN;
        END IF;
        RAISE EXCEPTION 'unit % was settled as % at %; it cannot be settled again as %',
                        p_unit, u.outcome, u.settled_at, p_outcome USING ERRCODE = 'TB022';
    END IF;
    IF p_revision IS NOT NULL AND (p_revision < u.job_start OR p_revision > j.revision) THEN
        RAISE EXCEPTION 'revision % of line % is not one of the job unit % belongs to',
                        p_revision, ln, p_unit USING ERRCODE = 'TB023';
    END IF;
    UPDATE tamberlow_job_unit AS x SET settled_at = now(), outcome = p_outcome,
        late = now() > x.expires_at, revision = coalesce(p_revision, x.revision),
        record_id = p_record_id
        WHERE x.id = p_unit RETURNING * INTO u;
    IF p_outcome = 'written' AND u.job_start = j.first_revision THEN
        UPDATE tamberlow_job AS t SET written = t.written + 1 WHERE t.line = ln
            RETURNING * INTO j;
    END IF;
    RETURN QUERY SELECT 'settled', u.late, j.unit_limit, j.written;
END $$;

-- Keeps a station's open units: each given token's unit that has not expired gets a new
-- lease. The answer is the job's state and the tokens renewed (an expired unit is not: it
-- may be another station's now, and must not be used). Sent with no tokens it is the idle
-- station's look at its job.
CREATE OR REPLACE FUNCTION tamberlow_job_renew(p_line text, p_tokens uuid[])
RETURNS TABLE (revision integer, unit_limit integer, written integer, open integer,
               retired boolean, lease_ms bigint, renewed uuid[])
LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    j    tamberlow_job;
    kept uuid[];
BEGIN
    SELECT * INTO j FROM tamberlow_job AS t WHERE t.line = p_line;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'line % has no job', p_line USING ERRCODE = 'TB001';
    END IF;
    WITH r AS (
        UPDATE tamberlow_job_unit AS x SET expires_at = now() + j.claim_lease
        WHERE x.token = ANY (coalesce(p_tokens, '{}')) AND x.line = p_line
          AND x.claimed_by = session_user AND x.settled_at IS NULL AND x.expires_at > now()
        RETURNING x.token)
    SELECT coalesce(array_agg(r.token), '{}') INTO kept FROM r;
    RETURN QUERY SELECT j.revision, j.unit_limit, j.written,
                        tamberlow_job_open_units(p_line, j.first_revision),
                        j.retired_at IS NOT NULL,
                        (extract(epoch FROM j.claim_lease) * 1000)::bigint, kept;
END $$;

-- The functions' search_path is fixed to the tables' own schema (the one they are created
-- in), pg_catalog first and pg_temp last, so that nothing a caller creates or sets (a
-- temporary table of the same name, another search_path) can take their place; and no
-- function is anyone's but its owner's until it is granted.
DO $$
DECLARE
    f regprocedure;
BEGIN
    FOR f IN SELECT p.oid::regprocedure FROM pg_proc AS p
             WHERE p.pronamespace = current_schema()::regnamespace
               AND p.proname LIKE 'tamberlow\_job\_%'
    LOOP
        EXECUTE format('ALTER FUNCTION %s SET search_path = pg_catalog, %I, pg_temp',
                       f, current_schema());
        EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', f);
    END LOOP;
END $$;
)sql";

// Joined into one string so that a single PQexec carries both parts: the advisory lock taken in
// the first statement then covers the job's tables and functions too, and a failure in any of them
// undoes the record table as well.
const std::string kCreateSchema = std::string(kCreateRecordTables) + kJobObjects;

// From layout 1 to 2: the record's fields that came later, NULL in the rows before them. One
// implicit transaction under the creation's lock; only the table's owner may alter it.
constexpr const char* kUpgradeToTwo = R"sql(
SELECT pg_advisory_xact_lock(hashtext('tamberlow_schema'));
ALTER TABLE tamberlow_record ADD COLUMN IF NOT EXISTS late_reply_ms integer,
    ADD COLUMN IF NOT EXISTS slot_name text, ADD COLUMN IF NOT EXISTS label text;
UPDATE tamberlow_schema SET version = 2 WHERE version < 2;
)sql";

// From layout 2 to 3: the record's job_line and job_revision (NULL in the rows before them,
// as in every record of a station that runs no line's job), and the line's job. One
// implicit transaction (one PQexec) under the creation's lock: done whole or not at all, and
// a second owner connection doing the same waits for the lock, then finds it done. Only the
// table's owner may alter it; anyone else is refused at the first ALTER, nothing left behind.
const std::string kUpgradeToThree = std::string(R"sql(
SELECT pg_advisory_xact_lock(hashtext('tamberlow_schema'));
ALTER TABLE tamberlow_record ADD COLUMN IF NOT EXISTS job_line text,
    ADD COLUMN IF NOT EXISTS job_revision integer;
CREATE INDEX IF NOT EXISTS tamberlow_record_job ON tamberlow_record (job_line, job_revision);
)sql") + kJobObjects + R"sql(
UPDATE tamberlow_schema SET version = 3 WHERE version < 3;
)sql";

// The name lives in the server's session, not in this object: it is gone with the connection, so
// each Connect prepares the statement anew and the name cannot clash with an earlier one.
constexpr const char* kInsertName = "tamberlow_insert_record";
// Parameter $n is element n-1 of the array built in InsertRecords, so a column added here needs
// its value at the same place there. The values arrive as text without declared types; the casts
// give them theirs. Times are milliseconds since 1970: 1500 becomes the epoch plus 1.5 seconds,
// whatever the session's time zone. `seq` and `received_at` are left to the server. A conflict on
// `id` is no error but an insert of zero rows, which InsertRecords counts as already there.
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
// The first 25 parameters are those of kInsert, in the same order, and the job's two come last.
// That lets InsertRecords build one array for both statements and merely pass a smaller count for
// the shorter one.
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
// Three constants stand where the three columns would, so the columns after them keep their
// positions for ForEachRecord. They are the values coalesce gives for NULL in kLaterFields: a
// reader cannot tell an old layout from a record without these fields.
constexpr const char* kLaterFieldsOfLayoutOne = "-1, '', ''";
// ForEachRecord reads the columns by position, `id` as 0 up to `version` as 20, so any change of
// order here must be made there too. The times are turned back into milliseconds, the reverse of
// the insert: 1.5 seconds after the epoch reads as 1500. A NULL failed_offset reads as -1. The
// text ends in a comma because the later fields are appended to it.
constexpr const char* kSelectStart = R"sql(
SELECT id, station, operator, slot, port, serial, image, image_size, image_sha256,
    (extract(epoch FROM start_at) * 1000)::bigint, (extract(epoch FROM end_at) * 1000)::bigint,
    outcome, exit_code, message, detail, blocks, bytes_accepted, resends,
    coalesce(failed_offset, -1), duration_ms, version, )sql";
// The job's line and revision: the columns of kJobLayout, or none before it. Each is the
// value read and the one the line's filter compares ($3, $4, NULL for every record).
constexpr const char* kJobLine = "job_line";
constexpr const char* kJobRevision = "job_revision";
// The NULL needs its type, because it stands both inside coalesce and in a comparison with a typed
// parameter. Compared with a line asked for it yields NULL, which WHERE does not take as true, so
// no row of an older layout passes the line's filter.
constexpr const char* kNoJobLine = "NULL::text";
constexpr const char* kNoJobRevision = "NULL::integer";
// A NULL $1 switches the time condition off. An empty $2 is a prefix of every hash, so it lets all
// images through. starts_with takes the prefix literally, where LIKE would read a % or _ in it as
// a pattern. The clause is left open for SelectStatement to append the job's conditions.
constexpr const char* kSelectEnd = R"sql(
FROM tamberlow_record
WHERE ($1::bigint IS NULL
       OR start_at >= timestamptz 'epoch' + $1::bigint * interval '1 millisecond')
  AND starts_with(image_sha256, $2)
)sql";

// The select: the fields every layout has, the later ones, the job's (`line`, `revision`:
// columns or NULL), then the filter, the line's part of it compared with those.
std::string SelectStatement(const char* laterFields, const char* line, const char* revision) {
    // These become part of the SQL text, so they must be the constants above, as ForEachRecord
    // passes them. What a query asks for goes in through $1 to $4 alone.
    const std::string lineText(line), revisionText(revision);
    // For "job_line" this gives coalesce(job_line, '') as column 24 and the condition job_line =
    // $3::text; for "NULL::text" the same places hold coalesce(NULL::text, '') and a comparison
    // that is never true. Ordering by `seq`, the table's identity column, gives the order of
    // arrival rather than of the attempts' start times.
    return std::string(kSelectStart) + laterFields + ", coalesce(" + lineText + ", ''), coalesce(" +
           revisionText + ", -1)" + kSelectEnd + "  AND ($3::text IS NULL OR " + lineText +
           " = $3::text)\n  AND ($4::integer IS NULL OR " + revisionText +
           " = $4::integer)\nORDER BY seq\n";
}

// A PGresult that clears itself.
class Result {
public:
    // Takes ownership of the result. Null is allowed: libpq reports a null result as
    // PGRES_FATAL_ERROR and PQclear ignores it, so Ok() is false for a statement that was never
    // sent and the callers need no case of their own.
    explicit Result(PGresult* result) : m_result(result) {}
    ~Result() { PQclear(m_result); }
    // A copy would clear the same PGresult twice. As the object cannot be moved either, the insert
    // in InsertRecords hands its result out through a unique_ptr.
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return m_result; }
    ExecStatusType Status() const { return PQresultStatus(m_result); }
    // Two statuses are successes: a command without rows (BEGIN, SET, INSERT) ends in
    // PGRES_COMMAND_OK, a query such as the one for the layout version in PGRES_TUPLES_OK, even
    // when it returns no row.
    bool Ok() const { return Status() == PGRES_COMMAND_OK || Status() == PGRES_TUPLES_OK; }
    // Empty when there is no code: an error that libpq raised itself, such as a lost connection,
    // carries none. An empty code matches neither 42P01 nor a value fault, so the callers treat it
    // as a failure of the connection or the batch, not of one record.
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
        // An error raised by libpq rather than by the server has no primary field; its whole text
        // is used instead, and Scrub brings that onto one line.
        return primary != nullptr ? primary : PQresultErrorMessage(m_result);
    }

private:
    PGresult* m_result;
};

// Example: "connection failed\n\tIs the server running?\n" becomes "connection failed; Is the
// server running?". The end is trimmed first, or the last newline would turn into a dangling "; ".
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // libpq's messages run over lines, the later ones indented: one line here.
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;) {
        // Finds where the next line's text begins, past its indent, so that the newline and the
        // indent are replaced together. When only blanks follow, everything up to the end is
        // replaced. Each pass removes one newline and adds none, so the loop ends.
        const std::size_t next = text.find_first_not_of(" \t", at + 1);
        text.replace(at, (next == std::string::npos ? text.size() : next) - at, "; ");
    }
    return text;
}

// A data or integrity fault of the values themselves: the server will refuse this record
// however often it is sent.
bool IsValueFault(const std::string& sqlState) {
    // The first two characters of an SQLSTATE are its class: 22 is a data exception (22001, a text
    // too long), 23 an integrity violation (23502, a NULL where none may be). rfind at position 0
    // tests for a prefix. 42501, a missing right, is in neither class: it says nothing about the
    // record, which may well be taken later.
    return sqlState.rfind("22", 0) == 0 || sqlState.rfind("23", 0) == 0;
}

// Asks the connection itself, so that the value is the one left after libpq has merged the
// defaults with the URI. A URI with connect_timeout=20 gives 20. Zero, a negative number or an
// unreadable text is passed over and leaves 5, so the wait in Connect has an end in each case,
// although libpq itself takes zero as no limit.
int ConnectTimeoutSeconds(PGconn* conn) {
    int seconds = 5;
    if (PQconninfoOption* options = PQconninfo(conn)) {
        for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (std::string_view(option->keyword) == "connect_timeout" && option->val != nullptr &&
                std::atoi(option->val) > 0) {
                seconds = std::atoi(option->val);
            }
        }
        // The values read above point into this array, so it is freed only after the loop has
        // turned the one it needs into a number.
        PQconninfoFree(options);
    }
    return seconds;
}

}  // namespace

// Makes no connection and reports no error: a URI that cannot be read right is only noted in
// m_misread, and Connect refuses it. The secrets are collected from m_uri, the form that libpq is
// given, and must be known before the first message passes through Scrub.
RecordDatabase::RecordDatabase(std::string uri, bool writes)
    : m_uri(LibpqUri(uri)), m_writes(writes) {
    ConnInfo info = ReadConnInfo(m_uri);
    m_shown = std::move(info.shown);
    m_secrets = std::move(info.secrets);
    m_misread = info.misread;
}

// m_cancel is a raw pointer that nothing else frees, so the members' own destructors would not be
// enough. No other thread may still be calling Cancel() by now, since the mutex goes with the
// object.
RecordDatabase::~RecordDatabase() {
    Disconnect();
}

// Works in two ways: the flag stops an insert not yet sent and any later Connect, PQcancel
// interrupts the statement the server is working on. The flag is not cleared again, so a cancelled
// object cannot connect any more; a new one is needed.
bool RecordDatabase::Cancel() {
    // Raised before the lock and before the look at m_cancel. If Connect has not stored its cancel
    // handle yet, it still finds the flag once it has, so a call that returns false here is not
    // lost.
    m_cancelled = true;
    // Held during PQcancel too: Disconnect on the other thread frees the handle under the same
    // mutex, and so has to wait until the request is through.
    std::lock_guard lock(m_cancelMutex);
    if (m_cancel == nullptr) {
        return false;
    }
    char reason[256];
    // 1 means that the request was sent, not that the statement has ended; its own thread learns
    // that from the statement's result. libpq's text in `reason` is not passed on.
    return PQcancel(static_cast<PGcancel*>(m_cancel), reason, sizeof reason) == 1;
}

// Messages of the server and of libpq pass through here before they are put into an error text,
// because libpq may quote parts of the URI. They are brought onto one line first, then searched
// for the secrets. A new error path in this file has to do the same.
std::string RecordDatabase::Scrub(std::string text) const {
    return ScrubSecrets(Trimmed(std::move(text)), m_secrets);
}

// The pointer is only lent: it ends with Disconnect and with the next Connect, and with an insert
// that finds the connection lost. It should be asked for again before each use, not kept.
pg_conn* RecordDatabase::Handle() const {
    return m_connection != nullptr ? m_connection->conn : nullptr;
}

// PQstatus looks at libpq's own state and sends nothing. A server that vanished still counts as
// connected until a statement fails, which is why InsertRecords asks again after a failure.
bool RecordDatabase::Connected() const {
    return m_connection != nullptr && PQstatus(m_connection->conn) == CONNECTION_OK;
}

// May be called at any time, connected or not, and twice in a row. m_layout and m_cancelled keep
// their values.
void RecordDatabase::Disconnect() {
    {
        // The cancel handle goes first and under the mutex. A Cancel() on another thread either
        // finishes its request before this or finds null afterwards; it never meets a freed
        // handle.
        std::lock_guard lock(m_cancelMutex);
        if (m_cancel != nullptr) {
            PQfreeCancel(static_cast<PGcancel*>(m_cancel));
            m_cancel = nullptr;
        }
    }
    m_connection.reset();
}

// Drops the old connection, connects without blocking, then puts the cancel handle in place,
// bounds the statements, checks the tables and prepares the insert, in that order. Until
// m_connection is set, a return closes the local connection by itself; after that each failure
// must call Disconnect, so that Connected() is false whenever this returned false.
bool RecordDatabase::Connect(std::string& error, const os::StopSignal* stop,
                             const std::function<void()>& onReached) {
    Disconnect();
    // Comes before the first libpq call of a new connection, since the library's functions may
    // only be there once it has loaded. The Disconnect above calls libpq only if an earlier
    // Connect got that far, and then it is loaded already.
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
    // Paired with the keywords by index. The last argument of PQconnectStartParams, 1, has the URI
    // under "dbname" taken apart in its place, and a later setting replaces an earlier one:
    // connect_timeout=20 in the URI beats the "5", while a client_encoding in it loses to UTF8. A
    // silent server is noticed after about 25 seconds when idle (10, then 3 probes 5 apart), and
    // after 15000 ms when sent data stays unacknowledged.
    const char* values[] = {"5",     "tamberlow",   "10",   "5",    "3",
                            "15000", m_uri.c_str(), "UTF8", nullptr};
    auto connection = std::make_unique<Connection>();
    connection->conn = PQconnectStartParams(keywords, values, 1);
    // Null means that libpq could not even allocate the object, so there is no connection to ask
    // for a message.
    if (connection->conn == nullptr) {
        error = "out of memory";
        return false;
    }
    // Fails before any waiting, for instance on a parameter in the URI that libpq does not know.
    if (PQstatus(connection->conn) == CONNECTION_BAD) {
        error = Scrub(PQerrorMessage(connection->conn));
        return false;
    }
    // The asynchronous connect, so that a stop request (`stop`) ends it at once; the
    // connect_timeout is then ours to keep.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(ConnectTimeoutSeconds(connection->conn));
    // libpq's rule for a connection just started: wait until the socket can be written before the
    // first PQconnectPoll, as if that had asked for it.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        // A refused login, such as a wrong password, ends here as well, with the server's message.
        if (state == PGRES_POLLING_FAILED) {
            error = Scrub(PQerrorMessage(connection->conn));
            return false;
        }
        // Counted anew on each pass against one deadline, so that the many small steps of a login
        // share the time: with 5 seconds allowed and 3 used, the next wait is at most 2. The
        // steady clock keeps a change of the system time out of it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "timeout expired while connecting to the server";
            return false;
        }
        // The socket is asked for on each pass because libpq may open another one between two
        // polls, for instance for the next address of the host. Anything but READING waits until
        // it can be written.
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
        // A wait that merely ran out of time is none of the three cases: the state stays, and the
        // next pass finds the deadline gone. PQconnectPoll is called only when the socket is
        // ready, as otherwise it could block and a stop request would go unseen.
        if (wait == os::StopSignal::Wait::Ready) {
            state = PQconnectPoll(connection->conn);
        }
    }
    // From here on the member owns the connection, and a return alone no longer closes it.
    m_connection = std::move(connection);
    {
        // PQgetCancel makes a separate object with what a cancel request needs, so another thread
        // may use it while this one sits inside PQexec. The mutex makes it visible to Cancel()
        // whole.
        std::lock_guard lock(m_cancelMutex);
        m_cancel = PQgetCancel(m_connection->conn);
    }
    // Called after the cancel handle is in place, so that from this moment Cancel() can reach the
    // statements that follow.
    if (onReached) {
        onReached();
    }
    // Catches a Cancel() that came during the login, when m_cancel was still null and no request
    // could be sent.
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
    // The setting belongs to the session, so it also holds for the table creation, the upgrades
    // and whatever is sent through Handle(). Without a unit the server reads the number as
    // milliseconds, here 20 seconds. Going on without the bound is not an option, hence the
    // failure.
    if (!bounded.Ok()) {
        error = Scrub(bounded.Error());
        Disconnect();
        return false;
    }
    if (!EnsureSchema(error)) {
        Disconnect();
        return false;
    }
    // A reader stops here, as it never inserts. It may also have been let through with a layout 1
    // table, where preparing kInsert would fail for want of its later columns.
    if (!m_writes) {
        return true;
    }
    // Chosen by the same test on m_layout as in InsertRecords; the two must agree, or the insert
    // would name a statement that was never prepared. The parameter types are left to the server,
    // which takes them from the casts and columns. A column that is missing shows up now and not
    // with the first record.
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

// Reads the version, takes one step and reads again, until the version is the current one. An
// empty database is created in pass 0 and read as 3 in pass 1. Layout 1 goes to 2 in pass 0, to 3
// in pass 1 and is accepted in pass 2. Reading again, rather than trusting the step, also picks up
// what another connection did in the meantime. Four passes are the bound, so that a version that
// does not move cannot loop forever.
bool RecordDatabase::EnsureSchema(std::string& error) {
    PGconn* conn = m_connection->conn;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // max() always returns one row, with NULL when the table is empty, so row 0 can be read
        // without counting the rows first.
        Result version(PQexecParams(conn, "SELECT max(version) FROM tamberlow_schema", 0, nullptr,
                                    nullptr, nullptr, nullptr, 0));
        int found = 0;
        if (version.Ok()) {
            found = PQgetisnull(version.get(), 0, 0) != 0
                        ? 0
                        : std::atoi(PQgetvalue(version.get(), 0, 0));
            // Holds for readers too: unlike an older layout, a newer one is not known here, so it
            // is not read as it is.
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
            // Only a missing table leads to the creation below. Any other failure, such as a user
            // without the right to read it, a lock that lasted past the timeout or a lost
            // connection, is reported as it is.
            error = "cannot read tamberlow_schema: " + Scrub(version.Error());
            return false;
        }
        // One step at a time: layout 1 is not taken straight to 3 but comes back here as 2. A new
        // layout needs its own step and its number in this condition.
        if (found == 1 || found == 2) {
            // PQexec, not PQexecParams, because these texts hold many statements and only PQexec
            // takes more than one. When two owners upgrade together, the second waits for the lock
            // and then repeats steps that change nothing, as they are written with IF NOT EXISTS
            // and `version <`.
            Result upgraded(PQexec(conn, found == 1 ? kUpgradeToTwo : kUpgradeToThree.c_str()));
            if (upgraded.Ok()) {
                continue;
            }
            // The server has rolled the failed step back, so the connection can still be used. A
            // reader goes on, and ForEachRecord fits its select to m_layout: on 1 the later fields
            // and the job are constants, on 2 only the job is. A writer cannot, and falls through
            // to the error.
            if (!m_writes) {
                m_layout = found;  // read as it is: the later fields read as none
                return true;
            }
            error = "the record tables are of layout " + std::to_string(found) +
                    ", older than this program's (" + std::to_string(kSchemaVersion) +
                    "), and this user cannot upgrade them (" + Scrub(upgraded.Error()) +
                    "): connect once as its owner (tamberlow-cli records with the owner's "
                    "URI upgrades them)";
            return false;
        }
        // Reached with a missing table or a version that reads as 0, by readers as well as
        // writers. The creation is tried once: if the version still is not one of the known ones,
        // running it again would change nothing, and the remaining passes only read.
        if (attempt == 0) {
            Result created(PQexec(conn, kCreateSchema.c_str()));
            if (!created.Ok()) {
                error = "the record tables are missing and cannot be created: " +
                        Scrub(created.Error());
                return false;
            }
        }
    }
    // Reached when the creation succeeded but left no usable version, for instance a row with 0
    // made by hand: the creation adds its own row only to an empty table.
    error = "tamberlow_schema holds no layout version";
    return false;
}

// Tries the whole batch in one transaction first and falls back to single inserts only when the
// server objects to a record's values. `ok` may therefore be true with some records refused;
// stored, alreadyThere and refused then add up to the size of the batch. An empty batch gives ok
// with zeros. It does not connect by itself. Sending a batch again after an error is harmless,
// since a record already stored is counted as already there.
InsertResult RecordDatabase::InsertRecords(const std::vector<AttemptRecord>& records) {
    InsertResult result;
    if (!Connected()) {
        result.error = "not connected";
        return result;
    }
    PGconn* conn = m_connection->conn;

    // One record's INSERT: its values as text parameters, in the statement's order.
    auto insert = [&](const AttemptRecord& r) {
        // The strings own the texts that the pointer array below refers to, so they must live
        // until the statement has returned. The order is that of $1 to $27: failed_offset, $20, is
        // element 19. The second value is this program's kRecordVersion, not a field of the
        // record.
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
        // 27 values for a table with the job's columns, 25 for an older one. Only the count
        // changes, because the two job values are the last; a new value added after them would
        // break this.
        const int count = job ? kAll : kAll - 2;
        const char* values[kAll];
        for (int i = 0; i < kAll; ++i) {
            values[i] = texts[i].c_str();
        }
        // NULL for "none": failed_offset, late_reply_ms, slot_name, label, job_line,
        // job_revision.
        if (r.failedOffset < 0) {
            // The index is the parameter's number less one: 19 is $20 here, and 22 to 26 below are
            // $23 to $27. A null pointer is how libpq is told NULL; the text "-1" would be stored
            // as a real offset. The select turns NULL back into -1, or into an empty text.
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
            // Also set when only 25 values are sent: the array has room for all 27, and the server
            // is not given the last two.
            values[25] = nullptr;
        }
        if (r.jobRevision < 0) {
            values[26] = nullptr;
        }
        // PQcancel only reaches a statement already under way, so the flag is looked at before
        // each one is sent. The null result counts as a failure without an SQLSTATE: the loop
        // below rolls back and reports "cancelled" instead of trying the records singly.
        if (m_cancelled) {
            return std::make_unique<Result>(nullptr);
        }
        return std::make_unique<Result>(PQexecPrepared(conn, job ? kInsertWithJobName : kInsertName,
                                                       count, values, nullptr, nullptr, 0));
    };
    auto count = [&](const Result& inserted) {
        // PQcmdTuples gives the number of rows inserted as text: "1" for a new row, "0" when ON
        // CONFLICT found the id in the table.
        if (std::string_view(PQcmdTuples(inserted.get())) == "1") {
            ++result.stored;
        } else {
            ++result.alreadyThere;
        }
    };
    auto fail = [&](const Result& failed) {
        // The message comes from the failed result, which stays valid when the connection is
        // closed, as a PGresult stands on its own.
        result.error = Scrub(failed.Error());
        // A connection that still stands is kept for the next batch. After Disconnect `conn`
        // points to a freed object, so whoever calls this must return at once and send nothing
        // more.
        if (PQstatus(conn) != CONNECTION_OK) {
            Disconnect();
        }
        return result;
    };

    // With one transaction the server has one commit to make durable instead of one for each
    // record, and a failure part of the way leaves none of the batch behind.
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
        // Separates a failure of the circumstances from one of the record. A lost connection, a
        // cancel, the statement timeout (57014) or a missing right (42501) would meet each record
        // alike, so the batch is given up and no record is refused for it.
        if (PQstatus(conn) != CONNECTION_OK || !IsValueFault(state)) {
            Result rollback(PQexec(conn, "ROLLBACK"));
            // Reports the insert's error, not that of the ROLLBACK, whose result does not matter:
            // on a lost connection it fails too, and the server drops the open transaction by
            // itself.
            return fail(*inserted);
        }
        // A record the server will never take: send the batch again one record at a time,
        // each on its own, and leave the refused ones aside.
        Result rollback(PQexec(conn, "ROLLBACK"));
        // The rollback took the rows counted so far with it. Take records A, B and C with a value
        // in B that the server rejects: A is counted, B fails, the count returns to 0, then A and
        // C are stored singly and B is refused, which gives stored 2, one refused and ok true.
        result.stored = result.alreadyThere = 0;
        // There is no BEGIN here, so each insert commits on its own and a refused one does not
        // undo the others. The ROLLBACK before it is needed, since in a transaction that has
        // failed the server rejects every further statement.
        for (const AttemptRecord& single : records) {
            const std::unique_ptr<Result> alone = insert(single);
            if (alone->Ok()) {
                count(*alone);
            } else if (PQstatus(conn) == CONNECTION_OK && IsValueFault(alone->SqlState())) {
                result.refused.push_back(single.id + ": " + Scrub(alone->Error()));
            } else {
                // The singles before this one are committed already. When the batch is sent again
                // they count as already there, so stopping half way loses and doubles nothing.
                return fail(*alone);
            }
        }
        result.ok = true;
        return result;
    }
    Result commit(PQexec(conn, "COMMIT"));
    if (!commit.Ok()) {
        // A failed COMMIT means that the rows are not known to be stored: if the connection broke
        // while it was under way, the server may have completed it or not. The counts are taken
        // back, and the conflict rule on `id` sorts it out when the batch is sent again.
        result.stored = result.alreadyThere = 0;
        return fail(commit);
    }
    result.ok = true;
    return result;
}

// Appends to `records` without clearing it first. When the read fails part of the way, the records
// that came before the error stay in it, so the return value has to be looked at. A large table is
// better read with ForEachRecord, as this keeps all rows in memory.
bool RecordDatabase::SelectRecords(const DatabaseQuery& query, std::vector<AttemptRecord>& records,
                                   std::string& error) {
    return ForEachRecord(
        query, [&records](AttemptRecord&& record) { records.push_back(std::move(record)); }, error);
}

// Sends one select and hands over each row as it arrives, so `onRecord` runs while the query is
// still open: it must not throw or use this connection for another statement. False may follow
// after many records were delivered, and what the caller built from them is then incomplete.
bool RecordDatabase::ForEachRecord(const DatabaseQuery& query,
                                   const std::function<void(AttemptRecord&&)>& onRecord,
                                   std::string& error) {
    if (!Connected()) {
        error = "not connected";
        return false;
    }
    PGconn* conn = m_connection->conn;
    // Kept in locals because `values` holds pointers into them until the query has been sent. The
    // test is on the optional, not on the number, so an instant of 0 is still a filter.
    const std::string since = query.sinceUnixMs ? std::to_string(*query.sinceUnixMs) : "";
    const std::string revision = query.jobRevision ? std::to_string(*query.jobRevision) : "";
    // In the order $1 to $4. Null switches a condition off, except for the image prefix, which is
    // passed as an empty text: starts_with with a NULL prefix would yield NULL, and no row would
    // match.
    const char* values[] = {query.sinceUnixMs ? since.c_str() : nullptr, query.imagePrefix.c_str(),
                            query.jobLine.empty() ? nullptr : query.jobLine.c_str(),
                            query.jobRevision ? revision.c_str() : nullptr};
    const bool job = m_layout >= kJobLayout;
    // The result has 26 columns in the same order for each layout; only what fills columns 21 to
    // 25 differs. The code that reads the rows therefore need not know the layout.
    const std::string select =
        SelectStatement(m_layout >= 2 ? kLaterFields : kLaterFieldsOfLayoutOne,
                        job ? kJobLine : kNoJobLine, job ? kJobRevision : kNoJobRevision);
    // Zero means that the query was not sent. There are no results to read then, so the early
    // return leaves the connection ready for use.
    if (PQsendQueryParams(conn, select.c_str(), 4, nullptr, values, nullptr, nullptr, 0) == 0) {
        error = Scrub(PQerrorMessage(conn));
        return false;
    }
    // libpq accepts this only straight after the query was sent and before the first PQgetResult,
    // and it holds for this query alone.
    PQsetSingleRowMode(conn);
    // Every result is read to the end (libpq's rule), even after a failure.
    bool ok = true;
    // Null marks the end of the query. Leaving the loop sooner would keep the connection busy, and
    // the next statement on it would fail.
    for (PGresult* next; (next = PQgetResult(conn)) != nullptr;) {
        const Result rows(next);
        // In single-row mode the rows come as PGRES_SINGLE_TUPLE, and a result with this status
        // and no rows closes a successful query.
        if (rows.Status() == PGRES_TUPLES_OK) {
            continue;  // the end of the rows
        }
        // An error can arrive after good rows, for instance when the statement timeout ends a long
        // read. The first message is kept, since a later one may only be a consequence of it.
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
        // Row 0, since each result holds a single row. The text is copied because PQgetvalue
        // points into the result, which is cleared at the end of this pass.
        auto text = [&](int column) { return std::string(PQgetvalue(rows.get(), 0, column)); };
        auto number = [&](int column) {
            // Read with 64 bits, as the sizes, times and durations are bigint in the table; the
            // fields cast to int below come from integer columns. PQgetvalue gives an empty text
            // for NULL, and the columns that may be NULL are coalesced in the select.
            return std::strtoll(PQgetvalue(rows.get(), 0, column), nullptr, 10);
        };
        AttemptRecord r;
        // The numbers are the positions in the select: 0 to 20 from kSelectStart, 21 to 23 the
        // later fields, 24 and 25 the job's. A column put in between shifts all that follow it.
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
        // -1 stands for none here, as it does for failedOffset and jobRevision, so a record read
        // back and inserted again gives the same NULLs.
        r.lateReplyMs = static_cast<int>(number(21));
        r.slotName = text(22);
        r.label = text(23);
        r.jobLine = text(24);
        r.jobRevision = static_cast<int>(number(25));
        onRecord(std::move(r));
    }
    // By now the results are read to the end whatever happened, so the connection can take the
    // next statement even after a failed select, unless it was the connection that broke.
    return ok;
}

}  // namespace tamberlow::records
