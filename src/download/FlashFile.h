// FlashFile: a flash update file read into memory in one go.
//
// Whatever is done with the file afterwards (its SHA-256, the check against the hash an
// operator expects, the loads of the download) then sees the same bytes, whatever happens to
// the file on the disk meanwhile: a file replaced between the check and the load cannot put
// other bytes on the wire than the ones checked. FlashImage::LoadFlashImage(const FlashFile&)
// loads from it; Downloader::Download(const FlashFile&) does so after the reset.
//
// The read is bounded. A file longer than the limit keeps its first `limit` bytes and says
// that it goes on (tooLong), so a device that never ends (/dev/zero) or a pipe whose writer
// never stops cannot hold the program or fill its memory. kFlashFileLimit is 16 MiB: 262144
// values take 768 KiB as two digits and a separator each; the rest leaves 64 bytes a value
// for whatever white space a tool lays out.
//
// A read that fails keeps the bytes read before it and says so (readFailed). The loader
// meets the failure where a load from the open file meets it: only when its scan needs the
// byte after those bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tamberlow {

inline constexpr std::size_t kFlashFileLimit = 16 * 1024 * 1024;  // bytes

struct FlashFile {
    bool opened = false;      // false: the file could not be opened; nothing was read
    int openError = 0;        // errno of that open (0 when the C library set none)
    std::string bytes;        // what was read, in order; never more than the limit
    bool readFailed = false;  // a read failed after `bytes`
    int readError = 0;        // errno of that read (0 when the C library set none)
    bool tooLong = false;     // the file goes on after `bytes`: it is longer than the limit

    // Every byte of the file was read: `bytes` stand for the file (their hash is its hash).
    bool Whole() const { return opened && !readFailed && !tooLong; }
};

// Opens the file at `path` as the download opens it (binary, for reading), reads it to its
// end or to `limit` bytes (limit < SIZE_MAX), and closes it again.
FlashFile ReadFlashFile(const std::string& path, std::size_t limit = kFlashFileLimit);

// The same read from `stream`, open for reading (a pipe, a stream a test made), from its
// current position. The stream stays open; its owner closes it.
FlashFile ReadFlashFile(std::FILE* stream, std::size_t limit = kFlashFileLimit);

}  // namespace tamberlow
