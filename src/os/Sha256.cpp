/*
 * Hashes a file from the same bytes it hands back, and brings a typed hash to the lower-case form
 * Sha256Hex gives, so that the two compare as plain strings.
 */
#include "os/Sha256.h"

#include <utility>

namespace tamberlow::os {

HashedFile ReadHashedFile(const std::string& path) {
    HashedFile hashed{ReadFlashFile(path), std::nullopt};
    if (hashed.file.Whole()) {
        // An empty result means the hash failed: sha256 then stays nullopt instead of holding "".
        if (std::string hex = Sha256Hex(hashed.file.bytes); !hex.empty()) {
            hashed.sha256 = std::move(hex);
        }
    }
    return hashed;
}

std::optional<std::string> ParseSha256Hex(std::string_view text) {
    if (text.size() != 64) {
        return std::nullopt;
    }
    std::string hex;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            hex += c;
        } else if (c >= 'a' && c <= 'f') {
            hex += c;
        } else if (c >= 'A' && c <= 'F') {
            hex += static_cast<char>(c - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    return hex;
}

}  // namespace tamberlow::os
