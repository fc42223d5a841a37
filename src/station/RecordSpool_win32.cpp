#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "serial/ComPort_win32.h"
#include "station/AppendFile.h"
#include "station/RecordSpool.h"

// Paths are UTF-8: the programs run with UTF-8 as their code page (their manifests), so the
// ANSI calls (CreateFileA, CreateDirectoryA, MoveFileExA) take them as they are. The reads go
// through a handle of their own, kept as a C runtime descriptor in m_fd.

namespace tamberlow::station {
namespace {

constexpr std::string_view kBookmarkHeader = "tamberlow-spool 1";

HANDLE Handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Bytes at `offset`: how many were read, -1 on failure.
long long ReadAt(int fd, char* buffer, std::size_t size, std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(Handle(fd), buffer, static_cast<DWORD>(size), &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

bool SizeOf(int fd, std::int64_t& size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(Handle(fd), &value)) {
        return false;
    }
    size = value.QuadPart;
    return true;
}

// Creates `folder` and the folders above it that are missing.
bool CreateFolders(const std::string& folder, std::string& error) {
    for (std::size_t at = 0; at != std::string::npos;) {
        at = folder.find_first_of("\\/", at + 1);
        const std::string part = folder.substr(0, at);
        if (part.empty() || part.back() == ':' || GetFileAttributesA(part.c_str()) !=
                                                      INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = "cannot create the folder " + part + ": " +
                    tamberlow::SystemErrorText(GetLastError());
            return false;
        }
    }
    return true;
}

}  // namespace

RecordSpool::RecordSpool(std::string path, std::string destination)
    : m_path(std::move(path)), m_destination(std::move(destination)) {}

RecordSpool::~RecordSpool() {
    if (m_fd >= 0) {
        _close(m_fd);
    }
}

bool RecordSpool::Open(std::string& error) {
    const std::size_t slash = m_path.find_last_of("\\/");
    if (slash != std::string::npos && slash > 0 &&
        !CreateFolders(m_path.substr(0, slash), error)) {
        return false;
    }
    // Appends go through the record file's durable append; reads through a handle of their
    // own.
    m_file = AppendFile::Open(m_path, error);
    if (!m_file) {
        error = "cannot open " + m_path + ": " + error;
        return false;
    }
    if (!m_file->EmptyOrEndsWith('\n') && !m_file->AppendDurably("\n", error)) {
        return false;  // a torn last line that cannot be ended
    }
    const HANDLE reader =
        CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) {
        error = "cannot read " + m_path + ": " + tamberlow::SystemErrorText(GetLastError());
        return false;
    }
    m_fd = _open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY);
    if (m_fd < 0) {
        CloseHandle(reader);
        error = "cannot read " + m_path;
        return false;
    }
    std::int64_t size = 0;
    if (!SizeOf(m_fd, size)) {
        error = "cannot read " + m_path + ": " + tamberlow::SystemErrorText(GetLastError());
        return false;
    }
    m_end = size;

    // The bookmark, when it is this spool's and this server's.
    m_offset = 0;
    std::ifstream bookmark(BookmarkPath());
    std::string header, offsetText, destination;
    if (std::getline(bookmark, header) && header == kBookmarkHeader &&
        std::getline(bookmark, offsetText) && std::getline(bookmark, destination) &&
        destination == m_destination) {
        char* end = nullptr;
        const long long offset = std::strtoll(offsetText.c_str(), &end, 10);
        char before = 0;
        if (end != offsetText.c_str() && *end == '\0' && offset > 0 && offset <= size &&
            ReadAt(m_fd, &before, 1, offset - 1) == 1 && before == '\n') {
            m_offset = offset;
        }
    }

    // Count the lines waiting.
    std::size_t waiting = 0;
    char buffer[65536];
    for (std::int64_t at = m_offset; at < size;) {
        const long long n = ReadAt(m_fd, buffer, sizeof buffer, at);
        if (n <= 0) {
            break;
        }
        waiting += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        at += n;
    }
    std::lock_guard lock(m_mutex);
    m_waiting = waiting;
    return true;
}

bool RecordSpool::Append(const std::string& line, std::string& error) {
    std::lock_guard lock(m_mutex);
    if (!m_file) {
        error = "the spool " + m_path + " is not open";
        return false;
    }
    // One WriteFile per line, flushed (FlushFileBuffers) before this returns. After a failed
    // append the file may end in a torn line: end it first, so that this record starts a
    // line of its own, and take the file's true end.
    if (m_torn) {
        if (!m_file->EmptyOrEndsWith('\n') && !m_file->AppendDurably("\n", error)) {
            return false;
        }
        std::int64_t size = 0;
        if (!SizeOf(m_fd, size)) {
            error = "cannot read " + m_path + ": " + tamberlow::SystemErrorText(GetLastError());
            return false;
        }
        m_waiting += m_end < size ? 1 : 0;  // the torn line, read as no record
        m_end = size;
        m_torn = false;
    }
    if (!m_file->AppendDurably(line + "\n", error)) {
        m_torn = true;
        return false;
    }
    m_end += static_cast<std::int64_t>(line.size()) + 1;
    ++m_waiting;
    return true;
}

SpoolBatch RecordSpool::ReadWaiting(std::size_t maxLines) {
    SpoolBatch batch;
    batch.endOffset = m_offset;
    std::int64_t end = 0;
    {
        std::lock_guard lock(m_mutex);
        end = m_end;
    }
    std::string pending;
    char buffer[65536];
    for (std::int64_t at = m_offset; at < end && batch.lines < maxLines;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, end - at));
        const long long n = ReadAt(m_fd, buffer, want, at);
        if (n <= 0) {
            break;
        }
        at += n;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf; batch.lines < maxLines &&
                             (lf = pending.find('\n', start)) != std::string::npos;
             start = lf + 1) {
            const std::string_view line(pending.data() + start, lf - start);
            ++batch.lines;
            batch.endOffset += static_cast<std::int64_t>(line.size()) + 1;
            if (std::optional<AttemptRecord> record = ParseJsonLine(line)) {
                batch.records.push_back(std::move(*record));
            } else {
                ++batch.unreadable;
            }
        }
        pending.erase(0, start);
    }
    return batch;
}

void RecordSpool::Confirm(const SpoolBatch& batch) {
    if (batch.lines == 0) {
        return;
    }
    m_offset = batch.endOffset;
    {
        std::lock_guard lock(m_mutex);
        m_waiting -= std::min(m_waiting, batch.lines);
    }
    WriteBookmark();
}

std::size_t RecordSpool::Waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

void RecordSpool::WriteBookmark() {
    // Written beside and moved over the old one, so a reader finds one whole bookmark. Not
    // flushed: a bookmark lost in a power cut only makes the forwarder send again what the
    // server already keeps, which the server ignores.
    const std::string temporary = BookmarkPath() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc | std::ios::binary);
        out << kBookmarkHeader << '\n' << m_offset << '\n' << m_destination << '\n';
        if (!out) {
            return;
        }
    }
    MoveFileExA(temporary.c_str(), BookmarkPath().c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string DefaultSpoolPath() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && local[0] != '\0') {
        return std::string(local) + "\\Tamberlow\\record.jsonl";
    }
    return {};
}

}  // namespace tamberlow::station
