// Libcrypto: OpenSSL's libcrypto, for the image's SHA-256 (Sha256_openssl.cpp) and the record
// ids' random source (SystemRandom_openssl.cpp), loaded at run time (dlopen of libcrypto.so.3)
// the first time either is asked for. A flash without --record or --expect-sha256 maps none
// of it: it is the largest library the program would otherwise load at every start.
//
// As in Libpq.h, each function is a pointer of the function's own name and type in namespace
// tamberlow::os (where the hash and the random source call them), null until LoadLibcrypto
// has succeeded. The Debian package depends on libssl3 (which holds libcrypto.so.3) by name,
// since no linked library names it.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#define TAMBERLOW_LIBCRYPTO_FUNCTIONS(X) \
    X(EVP_DigestFinal_ex)                \
    X(EVP_DigestInit_ex)                 \
    X(EVP_DigestUpdate)                  \
    X(EVP_MD_CTX_free)                   \
    X(EVP_MD_CTX_new)                    \
    X(EVP_sha256)                        \
    X(RAND_bytes)

namespace tamberlow::os {

#define TAMBERLOW_LIBCRYPTO_POINTER(name) extern decltype(&::name) name;
TAMBERLOW_LIBCRYPTO_FUNCTIONS(TAMBERLOW_LIBCRYPTO_POINTER)
#undef TAMBERLOW_LIBCRYPTO_POINTER

inline constexpr const char* kLibcryptoSoname = "libcrypto.so.3";
inline constexpr const char* kLibcryptoPackage = "libssl3";

// Loads libcrypto and fills in every pointer, once per process (later calls, from any thread,
// return the first call's outcome). False with `error` when it cannot be loaded or lacks one
// of the functions; no pointer is set then.
bool LoadLibcrypto(std::string& error);

}  // namespace tamberlow::os
