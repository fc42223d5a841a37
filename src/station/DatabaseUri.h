// DatabaseUri: a PostgreSQL connection URI as the record options take it, and the same URI
// fit to be shown.
//
// `--record` and `records` take a libpq connection URI,
// "postgresql://[user[:password]@][host][:port][/dbname][?param=value&...]" (or the shorter
// "postgres://" scheme). Its password may sit in the user part or in a "password" parameter;
// neither ever reaches a message, a log line or the terminal: every text that names the
// server goes through MaskPassword first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::station {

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

// `uri` with every password in it replaced by "***": the one of the user part
// ("postgresql://station:***@db/records") and the value of each "password" parameter
// ("...?password=***"). Everything else is kept as written.
std::string MaskPassword(std::string_view uri);

// The passwords written in `uri`, as written and percent-decoded, for ScrubSecrets.
std::vector<std::string> PasswordsIn(std::string_view uri);

// `text` with every occurrence of each secret replaced by "***"; for the server's and the
// client library's messages, which may quote a part of the URI.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tamberlow::station
