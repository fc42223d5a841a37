#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "serial/PortHolders.h"

namespace tamberlow {
namespace {

namespace fs = std::filesystem;

// Device numbers of the pseudo-terminals: the slaves (/dev/pts/N) have majors 136 to 143,
// minor N modulo 256; every master is an open of /dev/ptmx (5:2).
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveLastMajor = 143;
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

// The process id a /proc entry stands for, or -1 for the other entries (self, sys, ...).
int ProcessId(const std::string& name) {
    int pid = -1;
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(name.data(), last, pid);
    return error == std::errc() && end == last && pid > 0 ? pid : -1;
}

// The arguments in /proc/PID/cmdline are separated (and ended) by NUL bytes.
std::string CommandLine(const fs::path& process) {
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The index N of a pseudo-terminal slave /dev/pts/N; nothing for any other file.
std::optional<unsigned> PtyIndex(const struct stat& file) {
    if (!S_ISCHR(file.st_mode)) {
        return std::nullopt;
    }
    const unsigned major = ::major(file.st_rdev);
    if (major < kPtySlaveFirstMajor || major > kPtySlaveLastMajor) {
        return std::nullopt;
    }
    return (major - kPtySlaveFirstMajor) * 256 + ::minor(file.st_rdev);
}

bool IsPtyMaster(const struct stat& file) {
    return S_ISCHR(file.st_mode) && ::major(file.st_rdev) == kPtmxMajor &&
           ::minor(file.st_rdev) == kPtmxMinor;
}

// The slave index that a master descriptor serves, from its "tty-index:" line in
// /proc/PID/fdinfo/FD.
std::optional<unsigned> MasterIndex(const fs::path& process, const std::string& fd) {
    std::ifstream in(process / "fdinfo" / fd);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "tty-index:";
        if (line.compare(0, kKey.size(), kKey) == 0) {
            std::size_t from = kKey.size();
            while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) {
                ++from;
            }
            unsigned index = 0;
            const auto [end, error] =
                std::from_chars(line.data() + from, line.data() + line.size(), index);
            if (error == std::errc()) {
                return index;
            }
        }
    }
    return std::nullopt;
}

// The text of a descriptor's link in /proc: the path of the open file as the kernel names it
// ("/dev/ttyUSB0"), or "socket:[4242]", "pipe:[77]", "anon_inode:[eventfd]"; "" when it
// cannot be read (the process ended meanwhile).
std::string LinkText(const fs::path& link) {
    char text[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), text, sizeof text);
    return length > 0 && static_cast<std::size_t>(length) < sizeof text
               ? std::string(text, static_cast<std::size_t>(length))
               : std::string();
}

bool InDev(const std::string& path) {
    return path.rfind("/dev/", 0) == 0;
}

}  // namespace

std::vector<PortHolder> FindPortHolders(const std::string& device, const std::string& procRoot) {
    std::vector<PortHolder> holders;
    struct stat target {};
    if (::stat(device.c_str(), &target) != 0) {
        return holders;
    }
    // The device's own path, as the descriptors' links name it (a link to it resolved).
    char resolved[PATH_MAX];
    const std::string devicePath =
        ::realpath(device.c_str(), resolved) != nullptr ? std::string(resolved) : device;
    const std::optional<unsigned> ptyIndex = PtyIndex(target);
    const int self = static_cast<int>(::getpid());
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator(procRoot, error)) {
        const int pid = ProcessId(process.path().filename().string());
        if (pid < 0 || pid == self) {
            continue;
        }
        bool holdsDevice = false;
        bool isOtherEnd = false;
        std::error_code fdError;
        for (const fs::directory_entry& fd :
             fs::directory_iterator(process.path() / "fd", fdError)) {
            // The link's text first: another process's open file may sit on a network
            // share that does not answer, and a stat() of it would hang. Only device nodes
            // in /dev are stat'ed (stat() follows the descriptor's link to the open file).
            const std::string text = LinkText(fd.path());
            if (text == devicePath) {
                holdsDevice = true;
            } else if (InDev(text)) {
                struct stat opened {};
                if (::stat(fd.path().c_str(), &opened) != 0) {
                    continue;
                }
                if (SameFile(opened, target)) {
                    holdsDevice = true;  // the same node under another name
                } else if (ptyIndex && IsPtyMaster(opened) &&
                           MasterIndex(process.path(), fd.path().filename().string()) ==
                               ptyIndex) {
                    isOtherEnd = true;
                }
            }
            if (holdsDevice && (!ptyIndex || isOtherEnd)) {
                break;
            }
        }
        if (holdsDevice && !isOtherEnd) {
            holders.push_back({pid, CommandLine(process.path())});
        }
    }
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

}  // namespace tamberlow
