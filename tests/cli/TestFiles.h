// TestFiles: flash update files for the command-line tests, in a temporary directory that
// is removed again.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamberlow::test {

class TempDir {
public:
    TempDir() {
        static int counter = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("tamberlow_cli_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `text` to the file `name` in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& text) const {
        const std::filesystem::path file = m_path / name;
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
    std::string Path(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// An image of blocks with these payload lengths; payload byte i of block b is (b * 31 + i).
inline std::vector<std::uint8_t> ImageOfBlocks(const std::vector<int>& payloadLengths) {
    std::vector<std::uint8_t> image;
    for (std::size_t b = 0; b < payloadLengths.size(); ++b) {
        const int length = payloadLengths[b];
        image.push_back(static_cast<std::uint8_t>(length >> 8));
        image.push_back(static_cast<std::uint8_t>(length & 0xFF));
        for (int i = 0; i < length; ++i) {
            image.push_back(static_cast<std::uint8_t>(b * 31 + static_cast<std::size_t>(i)));
        }
    }
    return image;
}

// `bytes` as a flash update file: two-digit values, 16 a line.
inline std::string HexText(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char value[4];
        std::snprintf(value, sizeof value, "%02X", bytes[i]);
        text += value;
        text += (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ';
    }
    return text;
}

// A program that runs ours with read number `readNumber` (1-based) of `file` failing with
// EIO, as a failing disk or network share makes it fail: strace's fault injection, for the
// reads of that file alone. For ProcessOptions::runner. LeakSanitizer cannot run under
// ptrace, so a sanitizer build traced this way checks everything but leaks.
inline std::vector<std::string> ReadOfFileFails(const std::string& file, int readNumber) {
    const std::string inject = "inject=read:error=EIO:when=" + std::to_string(readNumber);
    return {"env",  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
            "strace", "-f", "-qq",        "-o", "/dev/null", "-P",
            file,     "-e", "trace=read", "-e", inject,      "--"};
}

// The same for every `call` (a system call: "write", "fsync") on `file`, failing with
// `error` ("ENOSPC", "EIO"): a full disk, a disk that fails to flush.
inline std::vector<std::string> CallOnFileFails(const std::string& file, const std::string& call,
                                                const std::string& error) {
    return {"env",  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
            "strace", "-f", "-qq", "-o", "/dev/null", "-P", file, "-e", "trace=" + call,
            "-e", "inject=" + call + ":error=" + error, "--"};
}

// Why strace cannot inject read errors here ("" when it can): not installed, or tracing is
// not allowed in this container.
inline std::string StraceUnusable() {
    const int status = std::system("strace -qq -o /dev/null -e trace=read true >/dev/null 2>&1");
    return status == 0 ? std::string() : "strace is missing or may not trace here";
}

}  // namespace tamberlow::test
