// SpoolFile: the operating system's part of the record spool (RecordSpool.h), one
// implementation per OS chosen by CMake (SpoolFile_posix.cpp, SpoolFile_win32.cpp). The spool's
// logic (what to read, what the bookmark says, when to lock) stays in RecordSpool.cpp.
//
// The appends themselves go through AppendFile (one write, then fsync), as a record file's do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/SpoolBookmark.h"

namespace tamberlow::records {

// The identity of the file a path names now (POSIX: st_dev and st_ino), or nullopt when the
// path names nothing.
std::optional<FileIdentity> IdentityOfPath(const std::string& path);

// Makes `folder` and its missing parents; the folders it makes are its user's alone
// (0700). False with `error` when that fails.
bool MakePrivateFolders(const std::string& folder, std::string& error);

// The user's folder for the spools of the databases (DefaultSpoolPath), with its separator
// at the end: POSIX $XDG_STATE_HOME/tamberlow/spool/, else ~/.local/state/tamberlow/spool/;
// Windows %LOCALAPPDATA%\Tamberlow\spool\. Empty when the environment names no such folder;
// kNoSpoolFolder then says why.
std::string SpoolFolder();
extern const char* const kNoSpoolFolder;

// A spool opened for reading at any offset, whatever appends to it meanwhile.
class SpoolReader {
public:
    // Null with `error` (the OS's reason) when `path` cannot be opened for reading.
    static std::unique_ptr<SpoolReader> Open(const std::string& path, std::string& error);
    virtual ~SpoolReader() = default;
    virtual FileIdentity Identity() const = 0;
    // The file's size now; -1 when it cannot be known.
    virtual std::int64_t Size() = 0;
    // Up to `size` bytes at `offset`; the number read, 0 at the end, -1 on an error.
    virtual std::int64_t ReadAt(std::int64_t offset, char* buffer, std::size_t size) = 0;
};

// The bookmark file beside a spool: the forwarders' lock as well as their note. Created
// readable and writable by its user alone (0600), and made so when it exists with a wider
// mode, since it names the server. Several processes open it; the one holding the lock is
// the only one to forward and to write it.
class SpoolBookmarkFile {
public:
    static std::unique_ptr<SpoolBookmarkFile> Open(const std::string& path, std::string& error);
    virtual ~SpoolBookmarkFile() = default;
    // Takes the exclusive lock without waiting (POSIX: flock); false while another process
    // (or another open of the file) holds it.
    virtual bool TryLock() = 0;
    virtual void Unlock() = 0;
    // The whole file; empty when it is empty or cannot be read.
    virtual std::string Read() = 0;
    // Replaces the file's content by `text` (in place: the file is the lock). Not synced: a
    // bookmark emptied in a power cut makes the spool be sent from its start; one left torn
    // cannot be read, and its spool waits until the user removes it (RecordSpool.h).
    virtual bool Write(std::string_view text) = 0;
};

}  // namespace tamberlow::records
