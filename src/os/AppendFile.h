// AppendFile: a file that only grows, each append made durable before it returns. The
// operating system's part of the record file (RecordFile.h); one implementation per OS,
// chosen by CMake: POSIX open(O_APPEND) + write() + fsync(), Windows CreateFile with
// FILE_APPEND_DATA + WriteFile + FlushFileBuffers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tamberlow::os {

// How AppendDurably()'s error begins when every byte was written but the system did not
// confirm them on the disk (fsync or FlushFileBuffers failed): the line is in the file, and
// readers count it, but a power cut may still lose it.
inline constexpr std::string_view kNotConfirmedOnDisk = "written, but not confirmed on the disk";

class AppendFile {
public:
    // Opens `path` for appending (and reading its last byte), creating it (mode 0644 on POSIX) when
    // it does not exist. The folder must exist: it is never created. Null with `error` saying why
    // (the OS's reason) when the file cannot be opened for appending.
    static std::unique_ptr<AppendFile> Open(const std::string& path, std::string& error);

    virtual ~AppendFile() = default;

    // True when the file is empty or its last byte is `byte`; false also when it cannot
    // be read.
    virtual bool EmptyOrEndsWith(char byte) = 0;

    // Adds `bytes` at the end of the file with one write, and returns once they are on the
    // disk (fsync / FlushFileBuffers). False with `error` when either failed: the bytes may
    // then be there in part (a torn line), or whole but not confirmed on the disk (`error`
    // begins with kNotConfirmedOnDisk).
    virtual bool AppendDurably(std::string_view bytes, std::string& error) = 0;
};

}  // namespace tamberlow::os
