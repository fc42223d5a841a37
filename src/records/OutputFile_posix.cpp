#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "records/OutputFile.h"

namespace tamberlow::records {
namespace {

namespace fs = std::filesystem;

bool WriteAll(int fd, std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "nothing could be written";
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The folder that holds `path`.
fs::path Folder(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// ".<8 hex digits>.part": the name of a temporary file beside the target.
std::string TemporarySuffix(std::random_device& random) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", random());
    return suffix;
}

// A device or a pipe, written straight to and never removed.
class StraightOutput final : public OutputFile {
public:
    explicit StraightOutput(int fd) : m_fd(fd) {}
    ~StraightOutput() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    StraightOutput(const StraightOutput&) = delete;
    StraightOutput& operator=(const StraightOutput&) = delete;

    bool Write(std::string_view bytes, std::string& error) override {
        return WriteAll(m_fd, bytes, error);
    }
    bool Commit(std::string& error) override {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    int m_fd;
};

// A temporary file beside the target, renamed over it by Commit().
class ReplacingOutput final : public OutputFile {
public:
    ReplacingOutput(int fd, fs::path temporary, fs::path target)
        : m_fd(fd), m_temporary(std::move(temporary)), m_target(std::move(target)) {}
    ~ReplacingOutput() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_committed) {
            ::unlink(m_temporary.c_str());
        }
    }
    ReplacingOutput(const ReplacingOutput&) = delete;
    ReplacingOutput& operator=(const ReplacingOutput&) = delete;

    bool Write(std::string_view bytes, std::string& error) override {
        return WriteAll(m_fd, bytes, error);
    }
    bool Commit(std::string& error) override {
        const int fd = m_fd;
        m_fd = -1;
        // On the disk before it takes the target's place: a power cut then leaves the old
        // file or the whole new one, never an empty one.
        const bool synced = ::fsync(fd) == 0;
        const int syncError = errno;
        const bool closed = ::close(fd) == 0 || errno == EINTR;
        if (!synced || !closed) {
            error = std::strerror(synced ? errno : syncError);
            return false;
        }
        if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
            error = std::strerror(errno);
            return false;
        }
        m_committed = true;
        return true;
    }

private:
    int m_fd;
    const fs::path m_temporary;
    const fs::path m_target;
    bool m_committed = false;
};

#ifdef O_TMPFILE
// Linux: the report is written into a file with no name in the target's folder, so that a
// write stopped from outside (Ctrl-C, a terminal closed, SIGKILL) leaves nothing behind. It
// is given a temporary name only once complete, and renamed over the target at once.
class UnnamedOutput final : public OutputFile {
public:
    UnnamedOutput(int fd, fs::path target) : m_fd(fd), m_target(std::move(target)) {}
    ~UnnamedOutput() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    UnnamedOutput(const UnnamedOutput&) = delete;
    UnnamedOutput& operator=(const UnnamedOutput&) = delete;

    bool Write(std::string_view bytes, std::string& error) override {
        return WriteAll(m_fd, bytes, error);
    }
    bool Commit(std::string& error) override {
        if (::fsync(m_fd) != 0) {
            error = std::strerror(errno);
            return false;
        }
        // The name through /proc needs no privilege; AT_EMPTY_PATH (no /proc) needs one.
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path temporary = m_target;
            temporary += TemporarySuffix(random);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) !=
                    0 &&
                (errno == EEXIST ||
                 ::linkat(m_fd, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) != 0)) {
                if (errno == EEXIST) {
                    continue;
                }
                error = std::strerror(errno);
                return false;
            }
            const int fd = m_fd;
            m_fd = -1;
            ::close(fd);
            if (::rename(temporary.c_str(), m_target.c_str()) != 0) {
                error = std::strerror(errno);
                ::unlink(temporary.c_str());
                return false;
            }
            return true;
        }
        error = "no name for a temporary file beside it is free";
        return false;
    }

private:
    int m_fd;
    const fs::path m_target;
};
#endif

}  // namespace

std::optional<FileIdentity> FileIdentityOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

std::string ReadFileStart(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK: a pipe with no writer does not hold the check up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

std::string ReadFileEnd(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::uint64_t from = size > limit ? size - limit : 0;
        text.resize(static_cast<std::size_t>(size - from));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n =
                ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return text;
}

std::unique_ptr<OutputFile> OutputFile::Create(const fs::path& target, std::string& error) {
    struct stat info {};
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        error = "it is a folder";
        return nullptr;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<StraightOutput>(fd);
    }
    std::error_code code;
    // The file a link points to is replaced; the link stays.
    const fs::path real =
        fs::is_symlink(target, code) ? fs::weakly_canonical(target, code) : target;
#ifdef O_TMPFILE
    // Named at the end through /proc (without it, only a privileged process could name it).
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(Folder(real).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (exists) {
                (void)::fchmod(fd, info.st_mode & 07777);
            }
            return std::make_unique<UnnamedOutput>(fd, real);
        }
        // A file system that makes no unnamed file (FAT, some network ones): a named one.
    }
#endif
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path temporary = real;
        temporary += TemporarySuffix(random);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            error = std::strerror(errno);
            if (errno == EACCES || errno == EPERM) {
                // The file itself may be writable: say what stands in the way.
                error += ": its folder " + PathText(Folder(real)) +
                         " takes no new file (the new text is written there first, then takes "
                         "the file's place)";
            }
            return nullptr;
        }
        if (exists) {
            // A report that was readable by others stays so; one that was private, private.
            (void)::fchmod(fd, info.st_mode & 07777);
        }
        return std::make_unique<ReplacingOutput>(fd, std::move(temporary), real);
    }
    error = "no name for a temporary file beside it is free";
    return nullptr;
}

}  // namespace tamberlow::records
