// RuntimeLibrary: a shared library opened when it is first needed (dlopen) rather than linked,
// so that a run that never needs it maps none of it. Libpq.h and Libcrypto.h keep a table of
// the functions each program calls, filled from here.
#pragma once

#include <cstddef>
#include <string>

namespace tamberlow::os {

// Opens `soname` and finds each of the `count` functions named in `names`, in order, into
// `addresses`. Null with `error` when the library cannot be loaded ("`what` cannot be loaded
// (the loader's reason): install the package `package`") or lacks one of the functions; then
// the library is closed again. Otherwise the open library, which the caller keeps for as long
// as it calls the functions.
void* OpenRuntimeLibrary(const char* soname, const char* what, const char* package,
                         const char* const* names, void** addresses, std::size_t count,
                         std::string& error);

// Closes a library OpenRuntimeLibrary gave.
void CloseRuntimeLibrary(void* library);

}  // namespace tamberlow::os
