// SHA-256 through libcrypto, loaded when first asked for (Libcrypto.h).
#include <memory>

#include "os/Libcrypto.h"
#include "os/Sha256.h"

namespace tamberlow::os {
namespace {

// Lets unique_ptr release the context through libcrypto's own free function.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string Hex(const unsigned char* digest, unsigned int size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0x3A gives '3', then 'a'.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// One SHA-256 computation: the constructor starts it, Add feeds it and Finish, called once, ends
// it. m_ok carries the first failure forward, so the caller need only look at what Finish returns.
class Hasher {
public:
    Hasher() {
        std::string error;
        // Has to come before the EVP calls. On failure m_ok stays false, which keeps Add and
        // Finish away from the null context.
        if (!LoadLibcrypto(error)) {
            return;
        }
        m_context.reset(EVP_MD_CTX_new());
        m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
    }
    void Add(const void* data, std::size_t size) {
        m_ok = m_ok && EVP_DigestUpdate(m_context.get(), data, size) == 1;
    }
    std::optional<std::string> Finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context.get(), digest, &size) != 1) {
            return std::nullopt;
        }
        return Hex(digest, size);
    }

private:
    std::unique_ptr<EVP_MD_CTX, ContextFree> m_context;
    bool m_ok = false;
};

}  // namespace

std::string Sha256Unavailable() {
    std::string error;
    return LoadLibcrypto(error) ? std::string() : error;
}

std::string Sha256Hex(std::string_view bytes) {
    Hasher hasher;
    hasher.Add(bytes.data(), bytes.size());
    // Empty `bytes` still have a hash of 64 digits; only a failure gives "".
    return hasher.Finish().value_or(std::string());
}

}  // namespace tamberlow::os
