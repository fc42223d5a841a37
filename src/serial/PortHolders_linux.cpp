#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "serial/PortHolders.h"

namespace tamberlow {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

std::vector<PortHolder> FindPortHolders(const std::string& device, const std::string& procRoot) {
    std::vector<PortHolder> holders;
    struct stat target {};
    if (::stat(device.c_str(), &target) != 0) {
        return holders;
    }
    const int self = static_cast<int>(::getpid());
    std::error_code error;
    for (const fs::directory_entry& process : fs::directory_iterator(procRoot, error)) {
        const int pid = ProcessId(process.path().filename().string());
        if (pid < 0 || pid == self) {
            continue;
        }
        std::error_code fdError;
        for (const fs::directory_entry& fd :
             fs::directory_iterator(process.path() / "fd", fdError)) {
            // stat() follows the descriptor's link to the open file itself.
            struct stat opened {};
            if (::stat(fd.path().c_str(), &opened) == 0 && SameFile(opened, target)) {
                holders.push_back({pid, CommandLine(process.path())});
                break;
            }
        }
    }
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

}  // namespace tamberlow
