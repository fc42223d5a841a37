// What the command line asks of Linux beyond POSIX: where the running program lies.
#include <filesystem>
#include <system_error>

#include "os/Process.h"

namespace tamberlow::os {

std::string ExecutableDirectory() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.parent_path().string();
}

}  // namespace tamberlow::os
