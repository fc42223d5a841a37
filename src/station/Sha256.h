// Sha256: the SHA-256 of a flash update file, as `sha256sum` prints it, from the platform's
// own library (libcrypto on Linux, BCrypt on Windows; one file per OS, chosen by CMake).
//
// The station shows the image's hash and every record keeps it, so an audit can tell which
// image went into a board; `--expect-sha256` compares against it before any board is
// touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::station {

// The hash of the file at `path` (opened as the download opens it), as 64 lower-case hex
// digits; nullopt when the file cannot be read, with `error` saying why (the OS's reason)
// and `osError` its code (errno / GetLastError(); 0 when the hash itself failed).
std::optional<std::string> FileSha256(const std::string& path, std::string& error,
                                      int* osError = nullptr);

// The hash of `bytes`, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// `text` as a SHA-256 to compare with: exactly 64 hex digits, either case, written back in
// lower case; nullopt for anything else (a shortened hash, a stray space, another hash's
// length).
std::optional<std::string> ParseSha256Hex(std::string_view text);

}  // namespace tamberlow::station
