/*
 * Judges and cleans database URIs purely as text, without connecting to anything. ForEachPassword
 * finds the stretches that may be secret; MaskPassword replaces them for display, and PasswordsIn
 * collects them so that ScrubSecrets can remove them from other texts, such as error messages.
 * DestinationRefusal combines the checks for key=value strings and mistyped URIs into one answer
 * for the user, and it alone looks at the disk.
 */
#include "records/DatabaseUri.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "download/FilePath.h"

namespace tamberlow::records {
namespace {

// The mask has a fixed length, so it does not give away how long the password is.
constexpr std::string_view kMask = "***";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // The length test must come first, because std::equal reads as many characters of `text` as
    // `prefix` has. The casts below matter as well: std::tolower is undefined for negative char
    // values.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands. Decoding happens once:
        // "p%40s" becomes "p@s", but "%2540" becomes "%40" and is not decoded again.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Calls `onPassword(start, length)` for every stretch of `uri` that may hold a password,
// in order and without overlaps. A conservative reading, for where libpq's own parser is not
// at hand (DatabaseConnInfo.h) and as a second opinion beside it: the user part ends at the
// LAST '@' of the text, so that a '?', '/' or '@' in a password that was not percent-encoded
// is masked whole, and every parameter after a '?' or '&' anywhere whose name is a secret's
// (IsSecretParameter) is masked.
template <typename F>
void ForEachPassword(std::string_view uri, F onPassword) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [start, end)
    const std::size_t scheme = uri.find("://");
    // Text without "://" is searched from its beginning, so a URI lacking its scheme is still
    // masked.
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = uri.rfind('@');
    if (at != std::string_view::npos && at >= authority) {
        // The first colon ends the user name, so in "u:a:b@h" the stretch is "a:b". Without an '@'
        // this part finds nothing, and a plain host:port stays readable.
        const std::size_t colon = uri.substr(0, at).find(':', authority);
        if (colon != std::string_view::npos) {
            spans.emplace_back(colon + 1, at);
        }
    }
    for (std::size_t i = authority; i < uri.size(); ++i) {
        if (uri[i] != '?' && uri[i] != '&') {
            continue;
        }
        const std::size_t begin = i + 1;
        // The value runs to the next '&' and not to a '?', so a secret containing '?' is covered
        // whole.
        std::size_t end = uri.find('&', begin);
        if (end == std::string_view::npos) {
            end = uri.size();
        }
        const std::string_view param = uri.substr(begin, end - begin);
        const std::size_t equals = param.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        // The name is decoded first, so that "pass%77ord" is recognised as "password".
        if (IsSecretParameter(PercentDecoded(param.substr(0, equals)))) {
            spans.emplace_back(begin + equals + 1, end);
        }
    }
    // Stretches can overlap, for instance when an '@' stands inside a parameter's value. Sorting
    // and clipping keep them apart: after [15, 30), a stretch [20, 40) shrinks to [30, 40) and
    // [20, 25) is dropped. Empty ones are not reported, so callers see a length of at least 1.
    std::sort(spans.begin(), spans.end());
    std::size_t done = 0;
    for (auto [from, to] : spans) {
        from = std::max(from, done);
        if (to > from) {
            onPassword(from, to - from);
            done = to;
        }
    }
}

}  // namespace

bool IsSecretParameter(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Matches anywhere in the name, so "sslpassword" counts too; an unknown name is masked rather
    // than shown. "passfile" does not match, as it names a file.
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

bool IsDatabaseUri(std::string_view text) {
    return StartsWithNoCase(text, "postgresql://") || StartsWithNoCase(text, "postgres://");
}

std::string LibpqUri(std::string_view uri) {
    std::string text(uri);
    if (IsDatabaseUri(text)) {
        const std::size_t scheme = text.find(':');
        std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(scheme),
                       text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return text;
}

bool IsConnectionKeywords(std::string_view text) {
    // libpq's connection keywords (PostgreSQL 15's "Parameter Key Words").
    static constexpr std::string_view kKeywords[] = {"host",
                                                     "hostaddr",
                                                     "port",
                                                     "dbname",
                                                     "user",
                                                     "password",
                                                     "passfile",
                                                     "channel_binding",
                                                     "connect_timeout",
                                                     "client_encoding",
                                                     "options",
                                                     "application_name",
                                                     "fallback_application_name",
                                                     "keepalives",
                                                     "keepalives_idle",
                                                     "keepalives_interval",
                                                     "keepalives_count",
                                                     "tcp_user_timeout",
                                                     "replication",
                                                     "gssencmode",
                                                     "sslmode",
                                                     "requiressl",
                                                     "sslcompression",
                                                     "sslcert",
                                                     "sslkey",
                                                     "sslpassword",
                                                     "sslrootcert",
                                                     "sslcrl",
                                                     "sslcrldir",
                                                     "sslsni",
                                                     "requirepeer",
                                                     "ssl_min_protocol_version",
                                                     "ssl_max_protocol_version",
                                                     "krbsrvname",
                                                     "gsslib",
                                                     "service",
                                                     "target_session_attrs"};
    std::size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(at);
    const std::size_t end = text.find_first_of(" \t\r\n=");
    // A first word followed by neither a blank nor '=' is a plain name such as "records.jsonl".
    if (end == std::string_view::npos) {
        return false;
    }
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    at = text.find_first_not_of(" \t\r\n");
    // Blanks around the '=' are allowed, so "host = db" counts, while "host file" does not.
    if (at == std::string_view::npos || text[at] != '=') {
        return false;
    }
    // The word must match exactly and in lower case, so a file called "my=file" is not mistaken
    // for a connection string.
    return std::find(std::begin(kKeywords), std::end(kKeywords), word) != std::end(kKeywords);
}

std::string_view ConnectionKeywordsRefusal() {
    // The text given by the user is not repeated, since it may contain password=... The view
    // points at a literal and stays valid for the whole run.
    return "a key=value connection string (host=... dbname=...) is not taken: write the "
           "server as a postgresql:// URI, e.g. postgresql://station@db.example/records";
}

bool IsMistypedUri(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    // Blank text and a correctly written URI are both no mistake; the URI has to start at the very
    // first character.
    if (start == std::string_view::npos || IsDatabaseUri(text)) {
        return false;
    }
    text.remove_prefix(start);
    if (start > 0 && IsDatabaseUri(text)) {
        return true;  // a URI with blanks before it: not taken as written
    }
    // The first word, as a URI's scheme is written.
    std::size_t end = 0;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '+' || text[end] == '-' || text[end] == '.')) {
        ++end;
    }
    std::string word(text.substr(0, end));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view rest = text.substr(end);
    // ':' or ';' (the key beside it), or the two slashes without it, either way round.
    if ((word == "postgresql" || word == "postgres") &&
        (StartsWithNoCase(rest, ":") || StartsWithNoCase(rest, ";") ||
         StartsWithNoCase(rest, "//") || StartsWithNoCase(rest, "\\\\"))) {
        return true;
    }
    return word.size() >= 2 && std::isalpha(static_cast<unsigned char>(word[0])) &&
           (StartsWithNoCase(rest, "://") ||
            (StartsWithNoCase(rest, ":") && rest.find('@') != std::string_view::npos));
}

std::string_view DestinationRefusal(std::string_view text, const std::string& folder) {
    // An empty result means the text is accepted. The exception for a file that is there applies
    // to mistyped URIs, not to key=value strings.
    if (IsConnectionKeywords(text)) {
        return ConnectionKeywordsRefusal();
    }
    if (IsMistypedUri(text)) {
        // A file of that name that is there is the user's own ("my:file@x.jsonl").
        std::error_code error;
        if (!text.empty() &&
            std::filesystem::is_regular_file(PathFromUtf8(folder) / PathFromUtf8(text), error)) {
            return {};
        }
        return "this looks like a database URI but is not one (it is not shown: it may hold "
               "a password): write the server as postgresql://user@host/database, with two "
               "slashes after \"postgresql:\"; a file whose name looks like this is taken "
               "when it is there, or when written as ./NAME";
    }
    return {};
}

std::string MaskPassword(std::string_view uri) {
    std::string out;
    std::size_t copied = 0;
    ForEachPassword(uri, [&](std::size_t start, std::size_t length) {
        out.append(uri.substr(copied, start - copied));
        if (length > 0) {
            out.append(kMask);
        }
        copied = start + length;
    });
    out.append(uri.substr(copied));
    return out;
}

std::vector<std::string> PasswordsIn(std::string_view uri) {
    std::vector<std::string> secrets;
    ForEachPassword(uri, [&](std::size_t start, std::size_t length) {
        if (length == 0) {
            return;
        }
        const std::string_view raw = uri.substr(start, length);
        secrets.emplace_back(raw);
        const std::string decoded = PercentDecoded(raw);
        // Both spellings are kept, because a message may quote the password either as written or
        // decoded: "p%40s" yields "p%40s" and "p@s".
        if (decoded != raw) {
            secrets.push_back(decoded);
        }
    });
    return secrets;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        // An empty string is found at every position, so the loop below would insert masks without
        // end.
        if (secret.empty()) {
            continue;
        }
        std::size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), kMask);
            // Moves past the mask just written, so that a secret such as "*" is not found inside
            // it again and the loop ends.
            at += kMask.size();
        }
    }
    return text;
}

}  // namespace tamberlow::records
