// Preloaded (LD_PRELOAD) into our programs by HashLibraryTest.cpp to stand for a PC that has
// no libssl3: the program's own dlopen of libcrypto fails with the loader's reason for a file
// that is not there. Every other library loads as it always does.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
    using Open = void* (*)(const char*, int);
    static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strstr(file, "libcrypto") != nullptr) {
        return real("libcrypto.so.3-hidden-by-the-test", mode);
    }
    return real(file, mode);
}
