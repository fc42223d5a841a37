#include "station/DatabaseUri.h"

#include <algorithm>
#include <cctype>

namespace tamberlow::station {
namespace {

constexpr std::string_view kMask = "***";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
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

// Where the parts of a URI lie: [schemeEnd, userEnd) is "user[:password]" (empty when the
// URI has no '@'), the query starts after `queryStart` ('?'), or npos.
struct UriParts {
    std::size_t authorityStart = 0;
    std::size_t userEnd = std::string_view::npos;  // the '@', npos when none
    std::size_t queryStart = std::string_view::npos;
};

UriParts Split(std::string_view uri) {
    UriParts parts;
    const std::size_t scheme = uri.find("://");
    parts.authorityStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    parts.queryStart = uri.find('?', parts.authorityStart);
    // The last '@' before the query ends the user part, so that a password holding an '@'
    // or a '/' that was not percent-encoded is still masked whole.
    const std::string_view beforeQuery = uri.substr(0, parts.queryStart);
    const std::size_t at = beforeQuery.rfind('@');
    if (at != std::string_view::npos && at >= parts.authorityStart) {
        parts.userEnd = at;
    }
    return parts;
}

// Calls `onPassword(start, length)` for every password in `uri`.
template <typename F>
void ForEachPassword(std::string_view uri, F onPassword) {
    const UriParts parts = Split(uri);
    if (parts.userEnd != std::string_view::npos) {
        const std::string_view user =
            uri.substr(parts.authorityStart, parts.userEnd - parts.authorityStart);
        const std::size_t colon = user.find(':');
        if (colon != std::string_view::npos) {
            onPassword(parts.authorityStart + colon + 1, user.size() - colon - 1);
        }
    }
    if (parts.queryStart == std::string_view::npos) {
        return;
    }
    std::size_t begin = parts.queryStart + 1;
    while (begin <= uri.size()) {
        std::size_t end = uri.find('&', begin);
        if (end == std::string_view::npos) {
            end = uri.size();
        }
        const std::string_view param = uri.substr(begin, end - begin);
        const std::size_t equals = param.find('=');
        if (equals != std::string_view::npos) {
            std::string key = PercentDecoded(param.substr(0, equals));
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (key == "password") {
                onPassword(begin + equals + 1, param.size() - equals - 1);
            }
        }
        begin = end + 1;
    }
}

}  // namespace

bool IsDatabaseUri(std::string_view text) {
    return StartsWithNoCase(text, "postgresql://") || StartsWithNoCase(text, "postgres://");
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
        if (decoded != raw) {
            secrets.push_back(decoded);
        }
    });
    return secrets;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        std::size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), kMask);
            at += kMask.size();
        }
    }
    return text;
}

}  // namespace tamberlow::station
