#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

#include "download/FilePath.h"
#include "records/SpoolFile.h"
#include "serial/ComPort_win32.h"

// Paths are UTF-8 in the program and UTF-16 at every call here (download/FilePath.h): the
// wide calls alone, so a Korean user's %LOCALAPPDATA% is the folder Windows names.

namespace tamberlow::records {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string Reason() {
    return tamberlow::SystemErrorText(GetLastError());
}

bool IdentityOfHandle(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        return false;
    }
    identity = {info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

OVERLAPPED At(std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

// Bytes at `offset` of a file opened for synchronous access: the number read, 0 at the end,
// -1 on an error.
std::int64_t ReadAtOffset(HANDLE file, std::int64_t offset, char* buffer, std::size_t size) {
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(file, buffer, want, &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

class Win32SpoolReader final : public SpoolReader {
public:
    Win32SpoolReader(HANDLE file, FileIdentity identity) : m_file(file), m_identity(identity) {}
    ~Win32SpoolReader() override { CloseHandle(m_file); }
    Win32SpoolReader(const Win32SpoolReader&) = delete;
    Win32SpoolReader& operator=(const Win32SpoolReader&) = delete;

    FileIdentity Identity() const override { return m_identity; }
    std::int64_t Size() override {
        LARGE_INTEGER size{};
        return GetFileSizeEx(m_file, &size) ? size.QuadPart : -1;
    }
    std::int64_t ReadAt(std::int64_t offset, char* buffer, std::size_t size) override {
        return ReadAtOffset(m_file, offset, buffer, size);
    }

private:
    HANDLE m_file;
    FileIdentity m_identity;
};

// The lock is a byte range far beyond any bookmark's text (LockFileEx locks ranges, and a
// locked range cannot be read or written through other handles): one byte at 2^62.
constexpr DWORD kLockOffsetHigh = 0x40000000;

class Win32BookmarkFile final : public SpoolBookmarkFile {
public:
    explicit Win32BookmarkFile(HANDLE file) : m_file(file) {}
    ~Win32BookmarkFile() override { CloseHandle(m_file); }  // the lock goes with the handle
    Win32BookmarkFile(const Win32BookmarkFile&) = delete;
    Win32BookmarkFile& operator=(const Win32BookmarkFile&) = delete;

    bool TryLock() override {
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        return LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                          &at) != 0;
    }
    void Unlock() override {
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        UnlockFileEx(m_file, 0, 1, 0, &at);
    }
    std::string Read() override {
        std::string text;
        char buffer[4096];
        for (std::int64_t at = 0;;) {
            const std::int64_t n = ReadAtOffset(m_file, at, buffer, sizeof buffer);
            if (n <= 0 || text.size() > (1u << 20)) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    bool Write(std::string_view text) override {
        OVERLAPPED at = At(0);
        DWORD written = 0;
        if (!WriteFile(m_file, text.data(), static_cast<DWORD>(text.size()), &written, &at) ||
            written != text.size()) {
            return false;
        }
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(text.size());
        return SetFilePointerEx(m_file, end, nullptr, FILE_BEGIN) && SetEndOfFile(m_file);
    }

private:
    HANDLE m_file;
};

}  // namespace

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
    // No access asked: only the file's identity is read. Folders need the backup flag.
    const HANDLE file = CreateFileW(PathFromUtf8(path).c_str(), 0, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    FileIdentity identity;
    const bool known = IdentityOfHandle(file, identity);
    CloseHandle(file);
    return known ? std::optional<FileIdentity>(identity) : std::nullopt;
}

bool MakePrivateFolders(const std::string& folder, std::string& error) {
    // The folders take the access of the folder above them: under %LOCALAPPDATA% that is the
    // user's alone.
    for (std::size_t at = 0; at != std::string::npos;) {
        at = folder.find_first_of("\\/", at + 1);
        const std::string part = folder.substr(0, at);
        if (part.empty() || part.back() == ':' || part.back() == '\\' || part.back() == '/') {
            continue;
        }
        const std::filesystem::path wide = PathFromUtf8(part);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = "cannot create the folder " + part + ": " + Reason();
            return false;
        }
    }
    return true;
}

std::unique_ptr<SpoolReader> SpoolReader::Open(const std::string& path, std::string& error) {
    const HANDLE file = CreateFileW(PathFromUtf8(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    FileIdentity identity;
    if (file == INVALID_HANDLE_VALUE || !IdentityOfHandle(file, identity)) {
        error = "cannot read " + path + ": " + Reason();
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        return nullptr;
    }
    return std::make_unique<Win32SpoolReader>(file, identity);
}

std::unique_ptr<SpoolBookmarkFile> SpoolBookmarkFile::Open(const std::string& path,
                                                           std::string& error) {
    const HANDLE file =
        CreateFileW(PathFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path + ": " + Reason();
        return nullptr;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        error = path + ": not a regular file";
        CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<Win32BookmarkFile>(file);
}

std::string SpoolFolder() {
    // The environment's UTF-16 value: the C library's narrow copy of it is in the ANSI code
    // page, which cannot hold every user name.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0') {
        return {};
    }
    return Utf8FromPath(std::filesystem::path(local)) + "\\Tamberlow\\spool\\";
}

const char* const kNoSpoolFolder = "LOCALAPPDATA is not set";

}  // namespace tamberlow::records
