// DatabaseConnInfo: a PostgreSQL connection string read as libpq reads it, for what the
// program shows and keeps of it (Linux, where libpq is; DatabaseConnInfo_libpq.cpp is the one
// place that parses connection strings).
//
// libpq's own parser (PQconninfoParse) finds the password, in a URI
// ("postgresql://user:pw@host/db", "...?password=pw", percent-encoded or not, with "?", "@",
// ":" or "/" in it) and in the key=value form ("host=db password='pw'"), so what is masked is
// what libpq sends. The shown form is built from the parsed parts, never cut out of the text
// as written, so no reading of the text that differs from libpq's can leave a password in it.
#pragma once

#include <string>
#include <vector>

namespace tamberlow::station {

struct ConnInfo {
    bool parsed = false;  // libpq could read it (else: the conservative mask, DatabaseUri.h)
    // For messages: "postgresql://station:***@db.factory:5433/records?sslmode=verify-full".
    std::string shown;
    // Which database, for the spool that is its own: "postgresql://user@host:port/dbname",
    // without the password and the other parameters (a new password or TLS setting keeps it).
    std::string destination;
    // The password as libpq reads it and as written (percent-encoded), for ScrubSecrets.
    std::vector<std::string> secrets;
};

ConnInfo ReadConnInfo(const std::string& text);

}  // namespace tamberlow::station
