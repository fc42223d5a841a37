/*
 * Fills a buffer from OpenSSL's generator; sizes above INT_MAX fail before the narrowing cast.
 */
#include <openssl/rand.h>

#include <climits>

#include "station/SystemRandom.h"

namespace tamberlow::station {

bool FillSystemRandom(std::uint8_t* out, std::size_t size) {
    return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace tamberlow::station
