/*
 * Keeps one Windows handle to a disk file that only grows, and reports each failure as false or
 * null. Open turns away whatever is not a disk file and passes the handle to the object, which
 * closes it when destroyed. AppendDurably writes once, checks the count and then flushes, while
 * EmptyOrEndsWith reads the last byte at an explicit offset, so neither depends on a file position
 * left by the other.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "download/FilePath.h"
#include "os/AppendFile.h"
#include "serial/ComPort_win32.h"

namespace tamberlow::os {
namespace {

class Win32AppendFile final : public AppendFile {
public:
    explicit Win32AppendFile(HANDLE file) : m_file(file) {}
    ~Win32AppendFile() override { CloseHandle(m_file); }
    // A copy would hold the same handle, and the second destructor would close it again.
    Win32AppendFile(const Win32AppendFile&) = delete;
    Win32AppendFile& operator=(const Win32AppendFile&) = delete;

    bool EmptyOrEndsWith(char byte) override {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_file, &size)) {
            return false;
        }
        if (size.QuadPart == 0) {
            return true;
        }
        // For a synchronous handle the OVERLAPPED only carries the 64-bit position, split in two:
        // a size of 0x100000005 puts the last byte at Offset 4, OffsetHigh 1.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        char last = 0;
        DWORD got = 0;
        return ReadFile(m_file, &last, 1, &got, &at) && got == 1 && last == byte;
    }

    bool AppendDurably(std::string_view bytes, std::string& error) override {
        // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the
        // file, as O_APPEND does.
        DWORD written = 0;
        if (!WriteFile(m_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            error = "cannot write: " + tamberlow::SystemErrorText(GetLastError());
            return false;
        }
        if (written != bytes.size()) {
            error = "cannot write: only " + std::to_string(written) + " of " +
                    std::to_string(bytes.size()) + " bytes were written (is the disk full?)";
            return false;
        }
        // Reached only when every byte was written, so the prefix tells a caller that the line is
        // whole but unconfirmed.
        if (!FlushFileBuffers(m_file)) {
            error = std::string(kNotConfirmedOnDisk) +
                    " (FlushFileBuffers: " + tamberlow::SystemErrorText(GetLastError()) + ")";
            return false;
        }
        return true;
    }

private:
    HANDLE m_file;
};

}  // namespace

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string& error) {
    // GENERIC_READ for the look at the last byte; readers and other appenders may share it.
    const HANDLE file = CreateFileW(
        PathFromUtf8(path).c_str(), FILE_APPEND_DATA | GENERIC_READ | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = tamberlow::SystemErrorText(GetLastError());
        return nullptr;
    }
    // A pipe or a device can be opened by name too; no object owns the handle yet, so it is closed
    // here.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        error = "not a regular file";
        CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<Win32AppendFile>(file);
}

}  // namespace tamberlow::os
