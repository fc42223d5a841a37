// The one place that parses a connection string with libpq (through Libpq.h's table).

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "os/Libpq.h"
#include "records/DatabaseConnInfo.h"
#include "records/DatabaseUri.h"

namespace tamberlow::records {
namespace {

// `text` percent-encoded for a URI: letters, digits and "-._~" as they are, bytes of UTF-8
// beyond ASCII too (a Korean database name stays readable), everything else as %XX.
std::string Encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~' || byte >= 0x80) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1) {
        parts.push_back(text.substr(from, comma - from));
    }
    parts.push_back(text.substr(from));
    return parts;
}

// libpq's flag for a field a connection dialog must hide.
bool IsSecret(const PQconninfoOption& option) {
    return option.dispchar != nullptr && std::strchr(option.dispchar, '*') != nullptr;
}

}  // namespace

std::vector<std::string> SecretParameters() {
    std::vector<std::string> keys;
    std::string unloaded;
    PQconninfoOption* options = os::LoadLibpq(unloaded) ? PQconndefaults() : nullptr;
    if (options == nullptr) {
        return keys;
    }
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (IsSecret(*option)) {
            keys.emplace_back(option->keyword);
        }
    }
    PQconninfoFree(options);
    return keys;
}

namespace {

// `text` masked as written, its query (where a password's '&' may have cut it) masked whole,
// and its whole user part (up to the last '@') too where no ':' sets a user name apart: for
// a text whose password libpq would misread.
std::string MaskedWhole(const std::string& text) {
    std::string shown = MaskPassword(text);
    const std::size_t scheme = shown.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = shown.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at >= authority) {
        // The user name stays where it ends the user part's first word at a ':'; an '@'
        // before that ':' (or no ':') leaves no part of it that is surely no password.
        const std::string user = shown.substr(authority, at - authority);
        const std::size_t colon = user.find(':');
        if (colon == std::string::npos || user.find('@') < colon) {
            shown = shown.substr(0, authority) + "***" + shown.substr(at);
        }
    }
    const std::size_t query = shown.find('?', authority);
    if (query != std::string::npos) {
        shown = shown.substr(0, query) + "?***";
    }
    return shown;
}

// The user part's password as a reading of `text` as written sees it (up to the last '@'),
// when that '@' stands before the query: libpq, which ends the user part at the first '/',
// then reads none where the user wrote one.
bool HasUserPartPassword(std::string_view text) {
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) {
        return false;
    }
    const std::size_t authority = scheme + 3;
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < authority) {
        return false;
    }
    const std::size_t query = text.find('?', authority);
    const std::size_t colon = text.find(':', authority);
    return colon < at && (query == std::string_view::npos || at < query);
}

}  // namespace

ConnInfo ReadConnInfo(const std::string& given) {
    // libpq knows the scheme in lower case alone.
    const std::string text = LibpqUri(given);
    ConnInfo info;
    // What a reading of the text as written finds (DatabaseUri.h): kept as secrets too, and
    // where it sees a password that libpq does not (a "/" not percent-encoded ends libpq's
    // user part), the text is shown with that mask rather than rebuilt.
    const std::vector<std::string> written = PasswordsIn(text);
    // Without libpq (not installed: the sink's start says so) the conservative mask below.
    std::string unloaded;
    char* why = nullptr;
    const bool loaded = os::LoadLibpq(unloaded);
    PQconninfoOption* options = loaded ? PQconninfoParse(text.c_str(), &why) : nullptr;
    if (why != nullptr) {
        PQfreemem(why);  // its text may quote the password: never shown
    }
    if (options == nullptr) {
        // libpq would refuse the text with a message that may quote a part of a password.
        info.misread = loaded && !written.empty();
        info.shown = info.misread ? MaskedWhole(text) : MaskPassword(text);
        info.destination = info.shown;
        info.secrets = written;
        return info;
    }
    std::vector<std::pair<std::string, std::string>> set;  // in libpq's order
    std::map<std::string, std::string> value;
    std::vector<std::string> secretKeys;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr && option->val[0] != '\0') {
            set.emplace_back(option->keyword, option->val);
            value[option->keyword] = option->val;
            if (IsSecret(*option)) {
                secretKeys.emplace_back(option->keyword);
                info.secrets.emplace_back(option->val);
            }
        }
    }
    PQconninfoFree(options);
    info.parsed = true;
    const auto secret = [&](const std::string& key) {
        return std::find(secretKeys.begin(), secretKeys.end(), key) != secretKeys.end() ||
               IsSecretParameter(key);
    };
    const std::string password = value.count("password") != 0 ? value["password"] : "";
    // A secret of the text as written that is none of libpq's values (a password libpq
    // reads otherwise): the text is then shown masked as written.
    const bool unseen = std::any_of(written.begin(), written.end(), [&](const std::string& w) {
        return std::find(info.secrets.begin(), info.secrets.end(), w) == info.secrets.end();
    });
    // libpq cut a password as written in two: it reads a beginning of it and takes the rest
    // for the host (an '@' in it: no host name holds one), or reads none of it and takes it
    // for the host, port and database (a '/' in it).
    info.misread = value["host"].find('@') != std::string::npos ||
                   (password.empty() && HasUserPartPassword(text));
    info.secrets.insert(info.secrets.end(), written.begin(), written.end());

    // user@host:port,host:port/dbname, the unix socket folders as parameters.
    const std::string user = value["user"];
    std::string netloc;
    std::vector<std::pair<std::string, std::string>> query;
    const std::vector<std::string> hosts = Split(value["host"]);
    const std::vector<std::string> ports = Split(value["port"]);
    bool socketHost = false;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        socketHost = socketHost || (!hosts[i].empty() && hosts[i][0] == '/');
    }
    if (socketHost) {
        query.emplace_back("host", value["host"]);
        if (!value["port"].empty()) {
            query.emplace_back("port", value["port"]);
        }
    } else {
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const std::string& host = hosts[i];
            netloc += (i == 0 ? "" : ",") +
                      (host.find(':') != std::string::npos ? "[" + host + "]" : Encoded(host));
            const std::string& port = i < ports.size() ? ports[i] : ports.back();
            if (!port.empty()) {
                netloc += ":" + Encoded(port);
            }
        }
    }
    const std::string database = value["dbname"];
    std::string destination = "postgresql://" + (user.empty() ? "" : Encoded(user) + "@") + netloc +
                              "/" + Encoded(database);
    for (std::size_t i = 0; i < query.size(); ++i) {
        destination += (i == 0 ? "?" : "&") + query[i].first + "=" + Encoded(query[i].second);
    }
    if (!value["hostaddr"].empty()) {
        destination +=
            (query.empty() ? "?" : "&") + std::string("hostaddr=") + Encoded(value["hostaddr"]);
        query.emplace_back("hostaddr", value["hostaddr"]);
    }
    info.destination = destination;

    std::string shown = "postgresql://";
    if (!user.empty()) {
        shown += Encoded(user) + (password.empty() ? "" : ":***") + "@";
    }
    shown += netloc + (database.empty() ? "" : "/" + Encoded(database));
    if (user.empty() && !password.empty()) {
        query.emplace_back("password", "***");
    }
    for (const auto& [key, val] : set) {
        if (key != "user" && key != "password" && key != "host" && key != "port" &&
            key != "dbname" && key != "hostaddr") {
            query.emplace_back(key, secret(key) ? "***" : val);
        }
    }
    for (std::size_t i = 0; i < query.size(); ++i) {
        shown += (i == 0 ? "?" : "&") + Encoded(query[i].first) + "=" +
                 (query[i].second == "***" ? "***" : Encoded(query[i].second));
    }
    if (password.empty() && unseen) {
        shown = MaskPassword(text);  // a password libpq does not see: masked as written
    }
    if (info.misread) {
        shown = MaskedWhole(text);
        info.destination = shown;
    }
    info.shown = ScrubSecrets(shown, info.secrets);
    info.destination = ScrubSecrets(info.destination, info.secrets);
    return info;
}

}  // namespace tamberlow::records
