#include "station/RecordSpool.h"

#include "station/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tamberlow::station {
namespace {

constexpr std::string_view kBookmarkHeader = "tamberlow-spool 1";

std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

RecordSpool::RecordSpool(std::string path, std::string destination)
    : m_path(std::move(path)), m_destination(std::move(destination)) {}

RecordSpool::~RecordSpool() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool RecordSpool::Open(std::string& error) {
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            error = "cannot create the folder " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    // Appends go through the record file's durable append; reads through a descriptor of
    // their own.
    m_file = AppendFile::Open(m_path, error);
    if (!m_file) {
        return false;
    }
    if (!m_file->EmptyOrEndsWith('\n') && !m_file->AppendDurably("\n", error)) {
        return false;  // a torn last line that cannot be ended
    }
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
        error = ErrnoText("cannot read " + m_path, errno);
        return false;
    }
    const std::int64_t size = info.st_size;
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
            ::pread(m_fd, &before, 1, offset - 1) == 1 && before == '\n') {
            m_offset = offset;
        }
    }

    // Count the lines waiting.
    std::size_t waiting = 0;
    char buffer[65536];
    for (std::int64_t at = m_offset; at < size;) {
        const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, at);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            waiting += buffer[i] == '\n' ? 1 : 0;
        }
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
    // One write per line: a reader (or a power cut) sees the line whole or not at all but
    // for its torn end, which Open and ReadWaiting leave aside.
    // After a failed append the file may end in a torn line: end it first, so that this
    // record starts a line of its own, and take the file's true end.
    if (m_torn) {
        struct stat info {};
        if (!m_file->EmptyOrEndsWith('\n') && !m_file->AppendDurably("\n", error)) {
            return false;
        }
        if (::fstat(m_fd, &info) != 0) {
            error = ErrnoText("cannot read " + m_path, errno);
            return false;
        }
        m_waiting += m_end < info.st_size ? 1 : 0;  // the torn line, read as no record
        m_end = info.st_size;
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
        const ssize_t n = ::pread(m_fd, buffer, want, at);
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
    // Written beside and renamed over the old one, so a reader finds one whole bookmark.
    // Not fsync'ed: a bookmark lost in a power cut only makes the forwarder send again what
    // the server already keeps, which the server ignores.
    const std::string temporary = BookmarkPath() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << kBookmarkHeader << '\n' << m_offset << '\n' << m_destination << '\n';
        if (!out) {
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, BookmarkPath(), ec);
}

std::string DefaultSpoolPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/tamberlow/record.jsonl";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/tamberlow/record.jsonl";
    }
    return {};
}

}  // namespace tamberlow::station
