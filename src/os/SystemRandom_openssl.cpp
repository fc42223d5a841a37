// Random bytes through libcrypto, loaded when first asked for (Libcrypto.h).
#include <climits>
#include <string>

#include "os/Libcrypto.h"
#include "os/SystemRandom.h"

namespace tamberlow::os {

bool FillSystemRandom(std::uint8_t* out, std::size_t size) {
    std::string error;
    return LoadLibcrypto(error) && size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace tamberlow::os
