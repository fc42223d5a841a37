/*
 * Carries out the spool's file work on POSIX descriptors. Each Open opens the path, asks fstat
 * about that descriptor, and hands it to an object that closes it when destroyed. Reads and writes
 * name their offset, so no call depends on a file position left by another. Identities come from a
 * path or from an open descriptor in the same form, so comparing them shows whether the path still
 * names the opened file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "records/SpoolFile.h"

namespace tamberlow::records {
namespace {

// The widths of these two fields differ between systems; both are widened to the 64 bits the
// bookmark stores.
FileIdentity IdentityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

class PosixSpoolReader final : public SpoolReader {
public:
    // Takes over `fd`. The identity is the one read at opening, and stays true of the descriptor
    // even if the path is renamed or replaced.
    PosixSpoolReader(int fd, FileIdentity identity) : m_fd(fd), m_identity(identity) {}
    ~PosixSpoolReader() override { ::close(m_fd); }
    // A copy would close the same descriptor a second time.
    PosixSpoolReader(const PosixSpoolReader&) = delete;
    PosixSpoolReader& operator=(const PosixSpoolReader&) = delete;

    FileIdentity Identity() const override { return m_identity; }
    std::int64_t Size() override {
        struct stat info {};
        return ::fstat(m_fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
    }
    std::int64_t ReadAt(std::int64_t offset, char* buffer, std::size_t size) override {
        ssize_t n = 0;
        // A signal that arrives before a byte is read is no error, so the read is repeated. A
        // short count is returned as it is.
        do {
            n = ::pread(m_fd, buffer, size, offset);
        } while (n < 0 && errno == EINTR);
        return n;
    }

private:
    int m_fd;
    FileIdentity m_identity;
};

class PosixBookmarkFile final : public SpoolBookmarkFile {
public:
    explicit PosixBookmarkFile(int fd) : m_fd(fd) {}
    ~PosixBookmarkFile() override { ::close(m_fd); }  // the lock goes with the descriptor
    PosixBookmarkFile(const PosixBookmarkFile&) = delete;
    PosixBookmarkFile& operator=(const PosixBookmarkFile&) = delete;

    bool TryLock() override {
        int locked = 0;
        do {
            // A lock held elsewhere fails at once with an errno other than EINTR, which ends the
            // loop and gives false.
            locked = ::flock(m_fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        return locked == 0;
    }
    void Unlock() override { ::flock(m_fd, LOCK_UN); }
    std::string Read() override {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The size is tested before the append: 256 full buffers make exactly 1 MiB, which is
            // not over, so a 257th is still added and the next round stops.
            if (n <= 0 || text.size() > (1u << 20)) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    bool Write(std::string_view text) override {
        // The new text goes in before the cut: when 180 bytes replace 200, ftruncate removes the
        // last 20 of the old text. A short or failed write returns false without cutting.
        const ssize_t written = ::pwrite(m_fd, text.data(), text.size(), 0);
        return written == static_cast<ssize_t>(text.size()) &&
               ::ftruncate(m_fd, static_cast<off_t>(text.size())) == 0;
    }

private:
    int m_fd;
};

}  // namespace

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so the identity is that of the file a link leads to.
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return IdentityOf(info);
}

bool MakePrivateFolders(const std::string& folder, std::string& error) {
    std::filesystem::path path(folder);
    std::error_code ec;
    if (path.empty() || std::filesystem::is_directory(path, ec)) {
        return true;
    }
    // Parents are made first. The recursion ends at a folder that exists, at a relative name
    // without a parent, or at the root, which is its own parent.
    if (path.has_parent_path() && path.parent_path() != path &&
        !MakePrivateFolders(path.parent_path().string(), error)) {
        return false;
    }
    // EEXIST is accepted because another process may have just made the folder, and because a path
    // ending in "/" has itself, without the slash, as its parent and was made by the inner call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<SpoolReader> SpoolReader::Open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        // The text is built before close, which could change errno.
        error = "cannot read " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    return std::make_unique<PosixSpoolReader>(fd, IdentityOf(info));
}

std::unique_ptr<SpoolBookmarkFile> SpoolBookmarkFile::Open(const std::string& path,
                                                           std::string& error) {
    // O_CLOEXEC also guards the lock: a program started from here would otherwise inherit the
    // descriptor and could keep the flock held after this process closes its own. O_NOFOLLOW makes
    // the open fail when the path's last part is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    // Asked of the descriptor, so the answer concerns the file actually opened, whatever the path
    // names by now.
    if (!S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        ::close(fd);
        return nullptr;
    }
    // An older bookmark may have been made readable by all; it names the server.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        error = "cannot make " + path + " private: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // From here the object owns the descriptor; the returns above had to close it themselves.
    return std::make_unique<PosixBookmarkFile>(fd);
}

std::string SpoolFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A relative or empty XDG_STATE_HOME is passed over in favour of HOME, so the folder does not
    // depend on the working directory through it.
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/tamberlow/spool/";
    }
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/tamberlow/spool/";
    }
    return {};
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this source.
const char* const kNoSpoolFolder = "neither XDG_STATE_HOME nor HOME is set";

}  // namespace tamberlow::records
