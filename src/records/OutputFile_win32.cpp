/*
 * Writes an output so that a regular target is only ever replaced by a finished file, and reads
 * the identity, the start or the end of a file that exists. Create chooses the writer: a target
 * that exists and is neither a folder nor a regular file is opened and written directly, anything
 * else gets a temporary file beside it. Both writers send their bytes through one loop and give up
 * their handle in Commit, so Commit is called once, after the last Write. Without a successful
 * Commit, destroying the object removes the temporary file.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <random>

#include "records/OutputFile.h"
#include "serial/ComPort_win32.h"

namespace tamberlow::records {
namespace {

namespace fs = std::filesystem;

// Loops because WriteFile may take fewer bytes than it was given; the view shrinks by what was
// taken. On false, a first part of `bytes` may be written already. An empty view succeeds without
// a call.
bool WriteAll(HANDLE file, std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        // WriteFile counts in a DWORD, while the view's size may need 64 bits. At most 1 GiB goes
        // at a time: 2.5 GiB is sent as 1, 1 and 0.5 GiB.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), want, &written, nullptr)) {
            error = tamberlow::SystemErrorText(GetLastError());
            return false;
        }
        // A success that took no bytes would leave the view as it was and the loop would never
        // end.
        if (written == 0) {
            error = "nothing could be written";
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// A device or a pipe, written straight to and never removed.
class StraightOutput final : public OutputFile {
public:
    explicit StraightOutput(HANDLE file) : m_file(file) {}
    ~StraightOutput() override {
        if (m_file != INVALID_HANDLE_VALUE) {
            CloseHandle(m_file);
        }
    }
    StraightOutput(const StraightOutput&) = delete;
    StraightOutput& operator=(const StraightOutput&) = delete;

    bool Write(std::string_view bytes, std::string& error) override {
        return WriteAll(m_file, bytes, error);
    }
    bool Commit(std::string& error) override {
        // The member is given up before the close, so that the destructor does not close the
        // handle a second time, even when CloseHandle fails.
        const HANDLE file = m_file;
        m_file = INVALID_HANDLE_VALUE;
        if (!CloseHandle(file)) {
            error = tamberlow::SystemErrorText(GetLastError());
            return false;
        }
        return true;
    }

private:
    HANDLE m_file;
};

// A temporary file beside the target, moved over it by Commit().
class ReplacingOutput final : public OutputFile {
public:
    ReplacingOutput(HANDLE file, fs::path temporary, fs::path target)
        : m_file(file), m_temporary(std::move(temporary)), m_target(std::move(target)) {}
    ~ReplacingOutput() override {
        if (m_file != INVALID_HANDLE_VALUE) {
            CloseHandle(m_file);
        }
        // Runs after the close above: the file was opened with no sharing, so it could not be
        // deleted while the handle is open.
        if (!m_committed) {
            DeleteFileW(m_temporary.c_str());
        }
    }
    ReplacingOutput(const ReplacingOutput&) = delete;
    ReplacingOutput& operator=(const ReplacingOutput&) = delete;

    bool Write(std::string_view bytes, std::string& error) override {
        return WriteAll(m_file, bytes, error);
    }
    bool Commit(std::string& error) override {
        const HANDLE file = m_file;
        m_file = INVALID_HANDLE_VALUE;
        const bool flushed = FlushFileBuffers(file) != 0;
        // Saved now, because CloseHandle may overwrite the thread's last error before it is
        // reported.
        const DWORD flushError = GetLastError();
        const bool closed = CloseHandle(file) != 0;
        if (!flushed || !closed) {
            error = tamberlow::SystemErrorText(flushed ? GetLastError() : flushError);
            return false;
        }
        // The rename needs the handle closed first. The temporary file lies in the target's own
        // folder, so this is a rename on one volume, not a copy.
        if (!MoveFileExW(m_temporary.c_str(), m_target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = tamberlow::SystemErrorText(GetLastError());
            return false;
        }
        // The temporary name is gone from here on; the destructor has nothing left to delete.
        m_committed = true;
        return true;
    }

private:
    HANDLE m_file;
    const fs::path m_temporary;
    const fs::path m_target;
    bool m_committed = false;
};

}  // namespace

// Backup semantics let a folder be opened as well as a file. Two names of one file, such as hard
// links, give the same volume and index.
std::optional<FileIdentity> FileIdentityOf(const fs::path& path) {
    // No access asked: the identity of a file another program holds open is still read.
    const HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) {
        return std::nullopt;
    }
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::string ReadFileStart(const fs::path& path, std::size_t limit) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string text;
    // A pipe or a device could keep the read waiting, so it yields an empty text, as a file that
    // cannot be opened or read does.
    if (GetFileType(file) == FILE_TYPE_DISK) {
        text.resize(limit);
        DWORD got = 0;
        if (!ReadFile(file, text.data(), static_cast<DWORD>(limit), &got, nullptr)) {
            got = 0;
        }
        text.resize(got);
    }
    CloseHandle(file);
    return text;
}

std::string ReadFileEnd(const fs::path& path, std::size_t limit) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string text;
    LARGE_INTEGER size{};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size)) {
        const auto whole = static_cast<std::uint64_t>(size.QuadPart);
        // With a limit of 300, a file of 1000 bytes is read from 700, and one of 200 bytes from 0.
        // The size is taken once: what is appended later is not read, and a file that shrank gives
        // fewer bytes.
        const std::uint64_t from = whole > limit ? whole - limit : 0;
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(from);
        if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
            text.resize(static_cast<std::size_t>(whole - from));
            DWORD got = 0;
            if (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) {
                got = 0;
            }
            text.resize(got);
        }
    }
    CloseHandle(file);
    return text;
}

// Returns null with `error` set on failure. The status follows links, so a link to a folder is
// refused as a folder.
std::unique_ptr<OutputFile> OutputFile::Create(const fs::path& target, std::string& error) {
    std::error_code code;
    const fs::file_status status = fs::status(target, code);
    if (fs::is_directory(status)) {
        error = "it is a folder";
        return nullptr;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        const HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = tamberlow::SystemErrorText(GetLastError());
            return nullptr;
        }
        return std::make_unique<StraightOutput>(file);
    }
    // The file a link points to is replaced; the link stays.
    const fs::path real =
        fs::is_symlink(target, code) ? fs::weakly_canonical(target, code) : target;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        wchar_t suffix[16];
        // The suffix is 14 characters and its terminator, within the 16: 0x1a2b gives
        // ".00001a2b.part".
        std::swprintf(suffix, 16, L".%08x.part", random());
        fs::path temporary = real;
        temporary += suffix;
        // CREATE_NEW fails when the name is taken, so a file already there is never overwritten.
        const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name is worth another random one; another error, such as a folder that may
        // not be written, ends the attempts at once.
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
            continue;
        }
        if (file == INVALID_HANDLE_VALUE) {
            error = tamberlow::SystemErrorText(GetLastError());
            return nullptr;
        }
        return std::make_unique<ReplacingOutput>(file, std::move(temporary), real);
    }
    error = "no name for a temporary file beside it is free";
    return nullptr;
}

}  // namespace tamberlow::records
