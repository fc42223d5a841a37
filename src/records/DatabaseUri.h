// DatabaseUri: a PostgreSQL connection URI as the record options take it, and the same URI
// fit to be shown.
//
// `--record` and `records` take a libpq connection URI,
// "postgresql://[user[:password]@][host][:port][/dbname][?param=value&...]" (or the shorter
// "postgres://" scheme). Its password may sit in the user part or in a "password" parameter,
// and other parameters hold secrets too (the client key's passphrase, "sslpassword"); none
// ever reaches a message, a log line or the terminal: every text that names the server goes
// through MaskPassword first (or DatabaseConnInfo.h's reading, where libpq is at hand).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::records {

// True when `text` names a PostgreSQL server ("postgresql://" or "postgres://", any case)
// rather than a record file.
bool IsDatabaseUri(std::string_view text);

// True when `text` is a libpq key=value connection string ("host=db dbname=records ...")
// rather than a record file: its first word is one of libpq's connection keywords, then '='.
// Such a text is refused wherever a record destination or source is taken: the URI form is
// the one taken for a server, and as a file name it would be created with its password in
// the name.
bool IsConnectionKeywords(std::string_view text);

// What is said when such a text is refused; it never repeats the text, which may hold a
// password.
std::string_view ConnectionKeywordsRefusal();

// `uri` as libpq is given it: libpq knows the scheme in lower case alone (and would take
// "POSTGRESQL://..." whole for a database's name), so a scheme IsDatabaseUri takes is
// written in lower case; any other text is returned as it is.
std::string LibpqUri(std::string_view uri);

// True when `text` looks like a URI but is no postgresql:// URI: a mistyped one
// ("postgresql:/station:pw@db/records", "postgres:station@db", "postgresql//db/records") or
// another scheme ("postgre://...", "pgsql:user:pw@db"). Its first word (leading blanks
// aside) decides: "postgresql" or "postgres", in any case, followed by ':' or ';' (the key
// beside it) or by two slashes or backslashes;
// or any word of two characters or more followed by "://", or by ':' with an '@' later in the
// text (a user part). A path is never such a text: a drive letter is one character, a
// folder named "postgresql" is followed by one slash; a file name with a ':' and an '@' after
// it is one when the file is there (DestinationRefusal).
bool IsMistypedUri(std::string_view text);

// Why `text` is refused where a record destination or source is taken (--record, a job's
// "record =", `records SOURCE`), or empty when it is taken (a postgresql:// URI or a file
// name): a key=value string (ConnectionKeywordsRefusal) or a mistyped URI (IsMistypedUri),
// unless a file of that name is there (in `folder`, a job's, when the name is relative): a
// file honestly named "my:file@x.jsonl" is the user's own.
// Either may hold a password taken for a file name, to be made and named in messages; the
// reason never repeats the text.
std::string_view DestinationRefusal(std::string_view text, const std::string& folder = {});

// `uri` with every secret in it replaced by "***": the password of the user part
// ("postgresql://station:***@db/records") and the value of each parameter that may hold a
// secret ("...?password=***", "...&sslpassword=***"). Everything else is kept as written.
// Without libpq's own list of its secret parameters at hand, a parameter is taken for one
// when its name, in any case, holds "password" or "secret": libpq's (password, sslpassword)
// and any a later libpq may add under such a name.
std::string MaskPassword(std::string_view uri);

// The secrets written in `uri`, as written and percent-decoded, for ScrubSecrets.
std::vector<std::string> PasswordsIn(std::string_view uri);

// True when `key`, a connection parameter's name, is taken for one that holds a secret by
// MaskPassword (as above).
bool IsSecretParameter(std::string_view key);

// `text` with every occurrence of each secret replaced by "***"; for the server's and the
// client library's messages, which may quote a part of the URI.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tamberlow::records
