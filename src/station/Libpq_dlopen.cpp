// Libpq's functions found at run time with dlopen and dlsym.
#include <dlfcn.h>

#include <array>
#include <cstddef>

#include "station/Libpq.h"

namespace tamberlow::station {

#define TAMBERLOW_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_POINTER)
#undef TAMBERLOW_LIBPQ_POINTER

namespace {

#define TAMBERLOW_LIBPQ_NAME(name) #name,
constexpr std::array kNames = {TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_NAME)};
#undef TAMBERLOW_LIBPQ_NAME

using Addresses = std::array<void*, kNames.size()>;

std::string LoaderReason() {
    const char* reason = ::dlerror();
    return reason != nullptr ? reason : "unknown reason";
}

// Opens `file` and finds every function in it. The library stays loaded only when all were
// found; a process never unloads libpq once its functions are in use.
void* Open(const char* file, Addresses& addresses, std::string& error) {
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = "PostgreSQL's client library cannot be loaded (" + LoaderReason() +
                "): install the package " + kLibpqPackage;
        return nullptr;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        ::dlerror();
        addresses[i] = ::dlsym(library, kNames[i]);
        if (addresses[i] == nullptr) {
            error = std::string(file) + " is not PostgreSQL's client library as " +
                    kLibpqPackage + " gives it: it has no " + kNames[i];
            ::dlclose(library);
            return nullptr;
        }
    }
    return library;
}

}  // namespace

bool ProbeLibpq(const char* file, std::string& error) {
    Addresses addresses{};
    void* library = Open(file, addresses, error);
    if (library == nullptr) {
        return false;
    }
    ::dlclose(library);
    return true;
}

bool LoadLibpq(std::string& error) {
    // Made once, under the guard of a static's initialisation: every thread that returns from
    // here sees the pointers filled in.
    static const std::string failure = [] {
        std::string reason;
        Addresses addresses{};
        if (Open(kLibpqSoname, addresses, reason) == nullptr) {
            return reason;
        }
        std::size_t i = 0;
#define TAMBERLOW_LIBPQ_SET(name) name = reinterpret_cast<decltype(name)>(addresses[i++]);
        TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_SET)
#undef TAMBERLOW_LIBPQ_SET
        return std::string();
    }();
    if (!failure.empty()) {
        error = failure;
        return false;
    }
    return true;
}

}  // namespace tamberlow::station
