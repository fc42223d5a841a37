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

#include "os/Sha256.h"

namespace tamberlow::os {
namespace {

std::string Hex(const unsigned char* digest, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xA7 gives 'a', then '7'.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// NTSTATUS is signed and its error codes have the top bit set, so they are negative; zero and the
// informational codes count as success.
bool Succeeded(NTSTATUS status) {
    return status >= 0;
}

// One SHA-256 computation through BCrypt's algorithm provider.
class Hasher {
public:
    Hasher() {
        // The hash is created only once the provider is open. If creating it fails, m_algorithm is
        // still set and the destructor closes it. The null buffer of size 0 has BCrypt allocate
        // the hash object itself.
        m_ok = Succeeded(BCryptOpenAlgorithmProvider(&m_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                     0)) &&
               Succeeded(BCryptCreateHash(m_algorithm, &m_hash, nullptr, 0, nullptr, 0, 0));
    }
    // The hash goes first, then the provider it was created from.
    ~Hasher() {
        if (m_hash != nullptr) {
            BCryptDestroyHash(m_hash);
        }
        if (m_algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(m_algorithm, 0);
        }
    }
    // A copy would hold the same two handles, and both destructors would release them.
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void Add(const void* data, ULONG size) {
        // BCryptHashData takes a non-const pointer but only reads through it, hence the
        // const_cast.
        m_ok = m_ok && Succeeded(BCryptHashData(
                           m_hash, static_cast<PUCHAR>(const_cast<void*>(data)), size, 0));
    }
    std::optional<std::string> Finish() {
        // BCryptFinishHash wants a buffer of exactly the hash's length: 32 bytes for SHA-256,
        // which Hex turns into 64 digits.
        unsigned char digest[32];
        if (!m_ok || !Succeeded(BCryptFinishHash(m_hash, digest, sizeof digest, 0))) {
            return std::nullopt;
        }
        return Hex(digest, sizeof digest);
    }

private:
    BCRYPT_ALG_HANDLE m_algorithm = nullptr;
    BCRYPT_HASH_HANDLE m_hash = nullptr;
    bool m_ok = false;
};

}  // namespace

std::string Sha256Unavailable() {
    // BCrypt is part of Windows: a provider that will not open is a broken system, said as
    // such rather than as a package to install.
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // Opened only to see whether it can be; each Hasher opens a provider of its own.
    if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return "Windows' BCrypt gives no SHA-256 algorithm";
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return std::string();
}

std::string Sha256Hex(std::string_view bytes) {
    Hasher hasher;
    hasher.Add(bytes.data(), static_cast<ULONG>(bytes.size()));
    return hasher.Finish().value_or(std::string());
}

}  // namespace tamberlow::os
