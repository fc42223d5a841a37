// UnitLedger: the units of a line's counted job, as the station claims and settles them.
//
// A line's job may be counted: at most `limit` boards are ever written for it, across every
// station of the line. The station never moves a board's control lines without a unit: it
// claims one for the board's slot before the reset (Claim), and settles it by the board's
// outcome (Settle): a board written consumes its unit; a board that failed, was pulled out or
// was interrupted frees it, and so does a unit given back unused (a unit claimed ahead, at the
// station's close). An uncounted job is claimed the same way (never Full): a claim is also
// the station's look at its job between boards (a new revision, a retire).
//
// Every answer carries the line's figures, so the station shows "used / limit" and says why
// a slot waits. The revision a claim answers is the line's current one: a board begins and
// ends with the one revision it started with; a revision published meanwhile is taken by the
// next board, which asks for its image (LoadRevision) and checks its hash before using it.
//
// The station core calls a ledger from the boards' threads and its own, several at once: an
// implementation must be safe for that. A call may take a round trip to the line's database
// (milliseconds; when the database is away, up to the implementation's own time-out). It
// never throws: a database that cannot be reached is an answer (Away), not an error.
//
// The database's implementation keeps its own journal of claims and settles sent (so a
// claim or settle lost with a connection is sent again with the same token); the station
// sees none of that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::station {

// The line's figures as an answer gives them.
struct LineCount {
    int revision = 0;          // the line's current revision; 0 when not known
    std::optional<int> limit;  // nullopt: the job is not counted
    int written = 0;           // boards written in this count, by every station of the line
    int open = 0;              // units claimed and not yet settled, by every station
    friend bool operator==(const LineCount&, const LineCount&) = default;
};

// A unit claimed for a slot.
struct ClaimedUnit {
    std::int64_t id = 0;
    std::string token;         // known only to the station that claimed it
    int revision = 0;          // the line's revision when it was claimed
    std::int64_t leaseMs = 0;  // it is held this long from the moment its claim was sent
    friend bool operator==(const ClaimedUnit&, const ClaimedUnit&) = default;
};

enum class ClaimStatus {
    Claimed,  // `unit` is the slot's
    Full,     // written + claimed now has reached the limit: no unit
    Retired,  // the job was retired (`when`, `who`): no unit, no board is started
    NoJob,    // the line has no job
    Away,     // the database cannot be reached (`error` says why): nothing is known
};

struct ClaimAnswer {
    ClaimStatus status = ClaimStatus::Away;
    ClaimedUnit unit;   // with Claimed
    LineCount count;    // with every status but Away
    std::string when;   // with Retired: when it was retired, as the database says it
    std::string who;    // with Retired: by whom
    std::string error;  // with Away: why the database cannot be reached
};

// How a unit ends.
enum class UnitOutcome {
    Written,      // its board was written: the unit is consumed
    Failed,       // its board was not written: the unit is free again
    Interrupted,  // its board was pulled out or stopped: free again
    Unused,       // no board was started with it (given back): free again
};

// "written", "failed", "interrupted", "unused": the database's names.
std::string_view UnitOutcomeName(UnitOutcome outcome);

enum class SettleStatus {
    Settled,  // settled (or it already was, with this outcome)
    Away,     // the database cannot be reached: the ledger sends it again later
    Refused,  // the database refuses it (a unit of another station, settled before with
              // another outcome, a revision outside its count): `error` says why
};

struct SettleAnswer {
    SettleStatus status = SettleStatus::Away;
    LineCount count;    // with Settled
    std::string error;  // with Away and Refused
};

// One revision of the line's job, as published.
struct JobRevision {
    int revision = 0;
    std::string imageName;    // the flash update file's name when it was published
    std::string image;        // the flash update file's bytes
    std::string sha256;       // the image's SHA-256 as the line names it (64 hex digits)
    std::string publishedAt;  // as the database says it
    std::string publishedBy;
};

class UnitLedger {
public:
    virtual ~UnitLedger() = default;

    // The line's name ("L3").
    virtual std::string Line() const = 0;

    // Claims a unit for the board in `slot` (its location).
    virtual ClaimAnswer Claim(const std::string& slot) = 0;

    // Settles `unit` by its board's `outcome`; `revision` is the revision that wrote the
    // board (the one its attempt began with).
    virtual SettleAnswer Settle(const ClaimedUnit& unit, UnitOutcome outcome, int revision) = 0;

    // Fills `job` with `revision` of the line's job; false (with `error`) when it cannot be
    // had. The image is the database's bytes as they are: the station checks their hash.
    virtual bool LoadRevision(int revision, JobRevision& job, std::string& error) = 0;
};

}  // namespace tamberlow::station
