// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "os/SystemRandom.h"

namespace tamberlow::os {

// The null handle goes with BCRYPT_USE_SYSTEM_PREFERRED_RNG, so no provider has to be opened. A
// size beyond 32 bits is refused before the cast could shorten it.
bool FillSystemRandom(std::uint8_t* out, std::size_t size) {
    return size <= 0xFFFFFFFFu && BCryptGenRandom(nullptr, out, static_cast<ULONG>(size),
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace tamberlow::os
