// What the integration tests share: a bare pseudo-terminal for driving the port byte by
// byte, flash images with recognisable contents, and a stopwatch.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamberlow::testing {

using Bytes = std::vector<std::uint8_t>;

// A pseudo-terminal whose master side the test holds: what the test writes to Master()
// arrives on the port, what the port writes can be read from Master().
class PseudoTerminal {
public:
    PseudoTerminal() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
            char path[128];
            if (ptsname_r(m_master, path, sizeof path) == 0) {
                m_slavePath = path;
            }
        }
    }
    ~PseudoTerminal() { CloseMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Ok() const { return m_master >= 0 && !m_slavePath.empty(); }
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }

    void Write(const std::string& text) const {
        [[maybe_unused]] const ssize_t put = write(m_master, text.data(), text.size());
    }
    // Hangs up the slave side, as unplugging an adapter does.
    void CloseMaster() {
        if (m_master >= 0) {
            close(m_master);
            m_master = -1;
        }
    }

private:
    int m_master = -1;
    std::string m_slavePath;
};

// One block for each payload size, header included. Every payload byte depends on its
// block and place, so a block out of order or resent wrongly shows.
inline std::vector<Bytes> MakeBlocks(const std::vector<int>& payloadSizes) {
    std::vector<Bytes> blocks;
    for (std::size_t b = 0; b < payloadSizes.size(); ++b) {
        const int size = payloadSizes[b];
        Bytes block{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size & 0xFF)};
        for (int i = 0; i < size; ++i) {
            block.push_back(static_cast<std::uint8_t>(b * 37 + i * 11 + (i >> 8)));
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

inline Bytes Concat(const std::vector<Bytes>& blocks) {
    Bytes all;
    for (const Bytes& block : blocks) {
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

// Writes the blocks as a flash update file (hex values, one block a line) and removes it
// again at the end of the test.
class FlashFile {
public:
    explicit FlashFile(const std::vector<Bytes>& blocks) {
        m_path =
            std::filesystem::temp_directory_path() / ("tamberlow-it-" + std::to_string(getpid()) +
                                                      "-" + std::to_string(s_counter++) + ".hex");
        std::ofstream out(m_path);
        static constexpr char kHex[] = "0123456789abcdef";
        for (const Bytes& block : blocks) {
            for (const std::uint8_t byte : block) {
                out << kHex[byte >> 4] << kHex[byte & 0x0F] << ' ';
            }
            out << '\n';
        }
    }
    ~FlashFile() {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;

    std::string Path() const { return m_path.string(); }

private:
    static inline int s_counter = 0;
    std::filesystem::path m_path;
};

class Stopwatch {
public:
    double Ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
            .count();
    }
    void Restart() { m_start = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace tamberlow::testing
