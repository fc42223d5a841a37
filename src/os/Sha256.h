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

#include "download/FlashFile.h"

namespace tamberlow::os {

// A flash update file read once and the hash of exactly the bytes read. Load the image from
// `file` (FlashImage::LoadFlashImage(const FlashFile&), Downloader::Download(const
// FlashFile&)), never from the path again: then the bytes sent are the bytes hashed, even
// when the file on the disk is replaced meanwhile.
struct HashedFile {
    FlashFile file;
    // 64 lower-case hex digits; nullopt unless the whole file was read (file.Whole()), and
    // when the library could not compute it.
    std::optional<std::string> sha256;
};

// Reads the file at `path` (ReadFlashFile: opened as the download opens it, at most
// kFlashFileLimit bytes) and hashes what was read when that is the whole file.
HashedFile ReadHashedFile(const std::string& path);

// The hash of `bytes`, as 64 lower-case hex digits; empty when the library could not compute it.
std::string Sha256Hex(std::string_view bytes);

// "" when this system can compute a SHA-256; otherwise why it cannot, naming what to install
// ("OpenSSL's libcrypto cannot be loaded (...): install the package libssl3"). On Linux the
// library is loaded here, when it is first asked for (Libcrypto.h), and may be missing from
// a PC the programs were copied to; Windows has BCrypt always.
std::string Sha256Unavailable();

// `text` as a SHA-256 to compare with: exactly 64 hex digits, either case, written back in
// lower case; nullopt for anything else (a shortened hash, a stray space, another hash's
// length).
std::optional<std::string> ParseSha256Hex(std::string_view text);

}  // namespace tamberlow::os
