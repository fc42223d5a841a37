// FuzzSupport: what every fuzz target shares.
//
// A failed check prints "<target> fuzz: <what>" and aborts, so that libFuzzer keeps the
// input as a crash artifact and the line says which promise it broke. Each target defines
// kFuzzTarget, its name in that line.
//
// The engine reads flash update files by path, so an input's text goes through a scratch
// file: in /dev/shm where there is one (no disk for each input), named for the target and
// the process, removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlow::fuzz {

extern const char* const kFuzzTarget;

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "%s fuzz: %s\n", kFuzzTarget, what);
    std::abort();
}

inline void Expect(bool holds, const char* what) {
    if (!holds) {
        Fail(what);
    }
}

// Whether `n` bytes at `a` and `b` are the same; either may be null when `n` is 0.
inline bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

inline const std::string& ScratchPath() {
    static const std::string path = [] {
        const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                              ? std::filesystem::path("/dev/shm")
                                              : std::filesystem::temp_directory_path();
        return (dir / ("tamberlow_" + std::string(kFuzzTarget) + "_fuzz_" +
                       std::to_string(::getpid()) + ".hex"))
            .string();
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] { std::remove(ScratchPath().c_str()); }) == 0;
    }();
    (void)removedAtExit;
    return path;
}

// Writes `text` to the scratch file and returns its path.
inline const std::string& WriteScratchFile(std::string_view text) {
    const std::string& path = ScratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    Expect(file != nullptr, "cannot open the scratch file");
    Expect(std::fwrite(text.data(), 1, text.size(), file) == text.size(),
           "cannot write the scratch file");
    Expect(std::fclose(file) == 0, "cannot write the scratch file");
    return path;
}

}  // namespace tamberlow::fuzz
