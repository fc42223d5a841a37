// SystemRandom: bytes from the operating system's cryptographic random source (libcrypto's
// RAND_bytes on Linux, BCryptGenRandom on Windows), for the ids that must never repeat
// across stations and days. One implementation file per OS, chosen by CMake.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamberlow::os {

// Fills `size` bytes at `out`; false when the source failed (the bytes are then unusable).
bool FillSystemRandom(std::uint8_t* out, std::size_t size);

}  // namespace tamberlow::os
