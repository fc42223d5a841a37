#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/AppendFile.h"

namespace tamberlow::os {
namespace {

class PosixAppendFile final : public AppendFile {
public:
    explicit PosixAppendFile(int fd) : m_fd(fd) {}
    ~PosixAppendFile() override { ::close(m_fd); }
    PosixAppendFile(const PosixAppendFile&) = delete;
    PosixAppendFile& operator=(const PosixAppendFile&) = delete;

    bool EmptyOrEndsWith(char byte) override {
        struct stat status {};
        if (::fstat(m_fd, &status) != 0) {
            return false;
        }
        if (status.st_size == 0) {
            return true;
        }
        char last = 0;
        return ::pread(m_fd, &last, 1, status.st_size - 1) == 1 && last == byte;
    }

    bool AppendDurably(std::string_view bytes, std::string& error) override {
        // One write(): with O_APPEND the line lands whole at the end even when another
        // process appends to the same file. A short write (a full disk) leaves a torn line,
        // which readers skip.
        ssize_t written = 0;
        do {
            written = ::write(m_fd, bytes.data(), bytes.size());
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        if (static_cast<std::size_t>(written) != bytes.size()) {
            error = "cannot write: only " + std::to_string(written) + " of " +
                    std::to_string(bytes.size()) + " bytes were written (is the disk full?)";
            return false;
        }
        int synced = 0;
        do {
            synced = ::fsync(m_fd);
        } while (synced != 0 && errno == EINTR);
        if (synced != 0) {
            error = std::string(kNotConfirmedOnDisk) + " (fsync: " + std::strerror(errno) + ")";
            return false;
        }
        return true;
    }

private:
    int m_fd;
};

}  // namespace

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        // A pipe or a terminal would take the lines but keep none of them.
        error = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    // A new file's name is durable only once its folder is: sync it, so that a power cut
    // right after the first record cannot lose the whole file.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::make_unique<PosixAppendFile>(fd);
}

}  // namespace tamberlow::os
