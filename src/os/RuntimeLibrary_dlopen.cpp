/*
 * Loads a shared library through the dynamic loader and fills the caller's table of function
 * addresses, all or nothing: a failed open or a missing name ends in null with the reason in
 * `error`.
 */
#include <dlfcn.h>

#include "os/RuntimeLibrary.h"

namespace tamberlow::os {

void* OpenRuntimeLibrary(const char* soname, const char* what, const char* package,
                         const char* const* names, void** addresses, std::size_t count,
                         std::string& error) {
    // RTLD_NOW resolves the library's own undefined functions here, so that a failure shows as
    // null now and not at a later call.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        error = std::string(what) + " cannot be loaded (" +
                (reason != nullptr ? reason : "unknown reason") + "): install the package " +
                package;
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        addresses[i] = ::dlsym(library, names[i]);
        // Entries found before the missing one stay in the table, but must not be called after a
        // null return.
        if (addresses[i] == nullptr) {
            error = std::string(soname) + " is not " + what + " as " + package +
                    " gives it: it has no " + names[i];
            ::dlclose(library);
            return nullptr;
        }
    }
    return library;
}

void CloseRuntimeLibrary(void* library) {
    ::dlclose(library);
}

}  // namespace tamberlow::os
