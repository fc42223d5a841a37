// Libcrypto's functions found at run time (RuntimeLibrary.h).
#include <array>
#include <cstddef>

#include "os/Libcrypto.h"
#include "os/RuntimeLibrary.h"

namespace tamberlow::os {

// The type comes from OpenSSL's own declaration; decltype does not evaluate its operand, so this
// needs no link against libcrypto.
#define TAMBERLOW_LIBCRYPTO_POINTER(name) decltype(&::name) name = nullptr;
TAMBERLOW_LIBCRYPTO_FUNCTIONS(TAMBERLOW_LIBCRYPTO_POINTER)
#undef TAMBERLOW_LIBCRYPTO_POINTER

bool LoadLibcrypto(std::string& error) {
    // The initialiser runs once while other threads wait for it, and an empty string stands for
    // success.
    static const std::string failure = [] {
#define TAMBERLOW_LIBCRYPTO_NAME(name) #name,
        constexpr std::array kNames = {TAMBERLOW_LIBCRYPTO_FUNCTIONS(TAMBERLOW_LIBCRYPTO_NAME)};
#undef TAMBERLOW_LIBCRYPTO_NAME
        std::array<void*, kNames.size()> addresses{};
        std::string reason;
        if (OpenRuntimeLibrary(kLibcryptoSoname, "OpenSSL's libcrypto", kLibcryptoPackage,
                               kNames.data(), addresses.data(), kNames.size(), reason) == nullptr) {
            return reason;
        }
        // Names and addresses follow the same list, so the index pairs them: EVP_DigestFinal_ex
        // takes addresses[0], RAND_bytes addresses[6].
        std::size_t i = 0;
#define TAMBERLOW_LIBCRYPTO_SET(name) name = reinterpret_cast<decltype(name)>(addresses[i++]);
        TAMBERLOW_LIBCRYPTO_FUNCTIONS(TAMBERLOW_LIBCRYPTO_SET)
#undef TAMBERLOW_LIBCRYPTO_SET
        return std::string();
    }();
    if (!failure.empty()) {
        error = failure;
        return false;
    }
    return true;
}

}  // namespace tamberlow::os
