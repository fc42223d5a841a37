// OutputFile: a file the program writes whole (a report of the records, the slot names), so
// that an output never destroys an input.
//
// Writing: the bytes go to a new temporary file beside the target (its folder, so that the
// rename stays on one disk), made for this write alone and never an existing file. Commit()
// flushes it to the disk and renames it over the target; until then the target is as it was,
// and a write given up (an error, a failed read of what the output is made from) leaves the
// target as it was and removes the temporary file. On Linux the temporary file has no name
// until Commit() (O_TMPFILE), so that a program stopped from outside (Ctrl-C, SIGKILL) leaves
// none behind either; where the file system makes no unnamed file, it is named from the
// start, as on Windows, and such a stop leaves it. A target that exists and is no
// regular file (a device, a pipe: `--csv /dev/stdout`) is written straight to: nothing can be
// renamed over it, and it is never removed. A symbolic link is followed: the file it points
// to is replaced, the link stays.
//
// Before writing, CheckOutput() says whether the target is something no output may replace:
// one of the files the output is made from (the same file, by its identity, whatever path
// reaches it: another spelling, a symbolic or a hard link), a record file (a line among its
// first or its last 64 KiB is a record, LooksLikeRecordFile below, AttemptRecord.h: the
// first lines may be a region of zeros a power cut left), or a spool
// (a "<file>.forwarded" bookmark beside it, RecordSpool.h) or a spool's bookmark itself.
//
// Paths are std::filesystem::path throughout, so that a path on Windows stays UTF-16 from
// the caller to the file call. The operating system's part is OutputFile_<os>.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/SpoolBookmark.h"

namespace tamberlow::records {

// What a target is that an output may not replace.
enum class OutputConflict {
    None,
    IsAnInput,   // the same file as one of the inputs
    RecordFile,  // holds attempt records
    Spool,       // a spool, or a spool's bookmark
    Folder,      // a folder
};

OutputConflict CheckOutput(const std::filesystem::path& target,
                           const std::vector<std::filesystem::path>& inputs);

// True when `text` (a file's beginning) is a record file's: one of its lines is a record (a
// JSON object with a "v" key), or begins as one does (`{"v":`, a line torn by a power cut or
// cut short by the end of `text`). Byte order mark, blanks and CR LF as any editor leaves them.
bool LooksLikeRecordFile(std::string_view text);

// The identity of the file `path` names now, a symbolic link followed (POSIX: st_dev and
// st_ino; Windows: the volume's serial number and the file index); nullopt when it names
// nothing that can be looked at.
std::optional<FileIdentity> FileIdentityOf(const std::filesystem::path& path);

// Up to `limit` bytes from the beginning of the file at `path`; empty when it cannot be read.
std::string ReadFileStart(const std::filesystem::path& path, std::size_t limit);

// The last `limit` bytes of the regular file at `path` (the whole of a shorter one); empty
// when it cannot be read.
std::string ReadFileEnd(const std::filesystem::path& path, std::size_t limit);

// `path` as UTF-8, for a message (never for a file call).
std::string PathText(const std::filesystem::path& path);

class OutputFile {
public:
    // Ready to write `target` (see above). Null with `error` (the OS's reason, or "a folder")
    // when the temporary file cannot be made or the target cannot be opened.
    static std::unique_ptr<OutputFile> Create(const std::filesystem::path& target,
                                              std::string& error);

    // Gives the write up, when Commit() was not called or failed: the temporary file is
    // removed; the target is left as it was.
    virtual ~OutputFile() = default;

    // Appends `bytes`; false with `error` (the OS's reason) when not all of them were written.
    virtual bool Write(std::string_view bytes, std::string& error) = 0;

    // Flushes and closes the file, and puts it in the target's place; false with `error`
    // when any of that failed (the target is then as it was before).
    virtual bool Commit(std::string& error) = 0;
};

}  // namespace tamberlow::records
