// Libpq's functions found at run time (RuntimeLibrary.h).
#include <array>
#include <cstddef>

#include "os/Libpq.h"
#include "os/RuntimeLibrary.h"

namespace tamberlow {

#define TAMBERLOW_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_POINTER)
#undef TAMBERLOW_LIBPQ_POINTER

}  // namespace tamberlow

namespace tamberlow::os {

namespace {

#define TAMBERLOW_LIBPQ_NAME(name) #name,
constexpr std::array kNames = {TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_NAME)};
#undef TAMBERLOW_LIBPQ_NAME

using Addresses = std::array<void*, kNames.size()>;
constexpr const char* kWhat = "PostgreSQL's client library";

}  // namespace

bool ProbeLibpq(const char* file, std::string& error) {
    Addresses addresses{};
    void* library = OpenRuntimeLibrary(file, kWhat, kLibpqPackage, kNames.data(), addresses.data(),
                                       kNames.size(), error);
    if (library == nullptr) {
        return false;
    }
    CloseRuntimeLibrary(library);
    return true;
}

bool LoadLibpq(std::string& error) {
    // Made once, under the guard of a static's initialisation: every thread that returns from
    // here sees the pointers filled in. The library stays loaded for the process's life.
    static const std::string failure = [] {
        std::string reason;
        Addresses addresses{};
        if (OpenRuntimeLibrary(kLibpqSoname, kWhat, kLibpqPackage, kNames.data(), addresses.data(),
                               kNames.size(), reason) == nullptr) {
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

}  // namespace tamberlow::os
