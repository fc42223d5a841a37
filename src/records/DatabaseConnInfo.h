// DatabaseConnInfo: a PostgreSQL connection string read as libpq reads it, for what the
// program shows and keeps of it (Linux, where libpq is; DatabaseConnInfo_libpq.cpp is the one
// place that parses connection strings).
//
// libpq's own parser (PQconninfoParse) finds the password, in a URI
// ("postgresql://user:pw@host/db", "...?password=pw", percent-encoded or not, with "?", "@",
// ":" or "/" in it) and in the key=value form ("host=db password='pw'"), so what is masked is
// what libpq sends. Every parameter libpq itself flags as a secret (its display character
// "*": password, sslpassword, and any a later libpq adds) is masked, not the password alone.
// The shown form is built from the parsed parts, never cut out of the text as written, so no
// reading of the text that differs from libpq's can leave a secret in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::records {

struct ConnInfo {
    bool parsed = false;  // libpq could read it (else: the conservative mask, DatabaseUri.h)
    // For messages: "postgresql://station:***@db.factory:5433/records?sslmode=verify-full".
    std::string shown;
    // Which database, for the spool that is its own: "postgresql://user@host:port/dbname",
    // without the password and the other parameters (a new password or TLS setting keeps it).
    std::string destination;
    // The secrets as libpq reads them and as written (percent-encoded), for ScrubSecrets.
    std::vector<std::string> secrets;
    // libpq reads a password of the text otherwise than it is written (an '@', '/' or '&' in
    // it not percent-encoded: a part of it would be taken for the host, the database or a
    // parameter), or cannot read a text that holds one. Such a text is never handed to
    // libpq (its messages would quote that part): it is refused, and shown masked as written.
    bool misread = false;
};

ConnInfo ReadConnInfo(const std::string& text);

// Why a text whose password libpq would misread (ConnInfo::misread) is refused.
inline constexpr std::string_view kMisreadUri =
    "the URI holds a password that the client library would not read as it is written (an "
    "'@', '/' or '&' in it must be written %40, %2F, %26; parameter names in lower case), so "
    "it is not used: a part of the password would be taken for the server's name or a "
    "parameter and shown";

// The connection parameters libpq flags as secrets (display character "*" in
// PQconndefaults()), in libpq's order; empty when libpq cannot be loaded.
std::vector<std::string> SecretParameters();

}  // namespace tamberlow::records
